// The module's entry and exit: guarded start and stop, the load and unload
// sequences and the runner of the static constructors.
#pragma once
#include "Types.h"

namespace hobix {
int ModuleEnter();
void ModuleExit();
int ModuleLoad();
void ModuleUnload();
void RunStaticConstructors();
}  // namespace hobix

extern "C" {
int init_module(void);
void cleanup_module(void);
}
