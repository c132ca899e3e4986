// Test-only fault points. The product build compiles them out; the test
// artefact reads the selected fault from its own "fault" parameter.
#pragma once
#include "Types.h"

namespace hobix {

enum class Fault : int {
    kNone = 0,
    kMissingImport = 1,        // a required import that no kernel has
    kLoadGazoException = 2,    // a framework exception from a load step
    kLoadBadAlloc = 3,         // exhausted memory in a load step
    kLoadStdException = 4,     // any other std::exception in a load step
    kAtExitOverflow = 5,       // more destructors than the table holds
    kUserCopyKernelAddress = 6,// a kernel address passed as a user pointer
    kLoadInitFuncError = 7,    // an InitFuncError from a load step
    kLoadResolveNotFound = 8,  // a missing import found only in a load step
    kThrowStress = 9,          // kernel threads throwing at once (no fault)
    kMountOffsetNotFound = 10, // mount-offset discovery finds no mnt_master
    kMissingKlpEnablePatch = 11,  // the live-patch helper finds no klp_enable_patch
    kHookSavedDataNoMemory = 12,  // no memory to place a hook into a live patch
    kHeapWriteOverflow = 13,   // a write one byte past a module allocation (KASAN must report it)
    kLostBlock = 14,           // a kernel block allocated and forgotten (kmemleak must report it)
    kDexilWqpFails = 15,          // the library's work-queue step fails
    kDexilHtbpFails = 16,         // the library's handle-table step fails
    kDexilPstpFails = 17,         // the library's process-tracker step fails
    kDexilEvpFails = 18,          // the library's deferred-release step fails
    kFltMgrCachesFail = 19,           // the filter manager's inode-side caches cannot be created
    kFltMgrContextHookMissing = 20,   // no security_sb_kern_mount (two context hooks in)
    kFltMgrDestroyInodeMissing = 21,  // no __destroy_inode (existing superblocks attached)
    kFltMgrFileHookMissing = 22,      // no vfs_rename (the other eleven file hooks in)
    kFltMgrReleaseHookMissing = 23,   // no file-release target (every other hook in)
    kFltMgrCreateContextMissed = 24,  // do_dentry_open misses the create's context (a retried open's)
    kDexilEventProcessingFails = 25,  // the library's event-processing step fails at its fifth sub-step
    kLivePatchGapAttach = 26,         // a hook following a live patch cannot join the live-patch gap set
};

#ifdef GAZO_FAULT_INJECTION
extern "C" int gazo_test_fault;
inline bool FaultSelected(Fault fault) { return gazo_test_fault == static_cast<int>(fault); }
// Runs the load-step faults; called at the end of the load sequence.
void InjectLoadFaults();
// Stands in for the constructors' own allocations; called after them.
void InjectConstructorFaults();
#else
constexpr bool FaultSelected(Fault) { return false; }
inline void InjectLoadFaults() {}
inline void InjectConstructorFaults() {}
#endif

}  // namespace hobix
