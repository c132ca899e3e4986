// The destructors of global objects, registered at run time in a fixed table
// and replayed in reverse order at unload.
#pragma once
#include "Types.h"

namespace hobix {

constexpr u32 kAtExitCapacity = 128;
typedef void (*AtExitFn)(void* argument);

// 0, or -1 when the table is full (the destructor then never runs).
int RegisterAtExit(AtExitFn function, void* argument, void* dsoHandle);
void RunAtExitHandlers();

}  // namespace hobix
