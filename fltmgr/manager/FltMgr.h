// Start and stop of the filter-manager emulation, once each, from the
// module's load and unload sequences (process context, may sleep). With
// gazo.enable_fs_contexts off nothing of the file-system side is installed,
// yet the emulation counts as started for the filter-manager calls.
#pragma once
#include "runtime/Types.h"

namespace fltmgr {

// Throws GazoException ("fltmgr init failed", -500) when the caches cannot
// be created and ResolveNotFound (-511) for a missing hook target; what was
// installed stays for FltMgrDeinit to remove.
void FltMgrInit();
// Drains the hooks, tears every context down, bug-checks on leaks and only
// then removes the hooks.
void FltMgrDeinit();
bool FltMgrInitialized();

}  // namespace fltmgr
