/*
 * Brings the file-system side up in dependency order and takes it down again. Start creates the
 * caches, installs the context hooks, attaches the superblocks already mounted and adds the file
 * hooks last. Stop first drains the running callbacks, then frees the contexts and checks for
 * leaks, and only then removes hooks and caches. The state variables record how far a start got,
 * so that stop can also clean up after one that threw. Both paths test enable_fs_contexts in every
 * step, so the setting has to stay the same between them.
 */
#include "fltmgr/manager/FltMgr.h"

#include "fltmgr/callbacks/InstanceSetup.h"
#include "fltmgr/callbacks/OperationAdapters.h"
#include "fltmgr/contexts/CallbackContext.h"
#include "fltmgr/contexts/FltContext.h"
#include "fltmgr/contexts/InodeContext.h"
#include "fltmgr/contexts/SbContext.h"
#include "fltmgr/hooks/FsHooks.h"
#include "runtime/BugCheck.h"
#include "runtime/CpuState.h"
#include "runtime/Exceptions.h"
#include "runtime/FaultInjection.h"
#include "runtime/Imports.h"
#include "runtime/Log.h"
#include "runtime/ModuleParam.h"

namespace fltmgr {

namespace {

constexpr s32 kErrFltMgrInit = -500;
constexpr u32 kStateCallbackListReady = 0x1;
constexpr u32 kStateFileHooksInstalled = 0x2;

// Set as the last step of a start, so it stays false after one that threw, even though hooks may
// be in place.
bool gInitialized;
u32 gFileHookState;
// True only once both the inode and the callback caches exist; the uninstall routines are told
// this value.
bool gInodeCachesCreated;

u64 CurrentTaskArgument() { return reinterpret_cast<u64>(hobix::CurrentTask()); }

// Gives AttachExistingSuperBlock the two-argument form that iterate_supers calls; the second
// argument is unused.
void AttachExisting(void* superBlock, void*) { AttachExistingSuperBlock(superBlock); }

bool FltContextsInit() {
    if (!enable_fs_contexts) {
        LogWarning("", "fltmgr ctx hook: Skip installing hooks...\n");
        return true;
    }
    CreateSbContextCache();
    // The creation call returns nothing, so success is read from the cache's existence.
    if (!SbContextCacheExists()) return false;
    if (!CreateInodeContextCaches() || !CreateCallbackContextCaches() ||
        hobix::FaultSelected(hobix::Fault::kFltMgrCachesFail))
        return false;
    gInodeCachesCreated = true;
    // Hooks first, walk second: a superblock that appears once the walk has passed is left to the
    // hooks.
    InstallContextHooks();
    if (!SbContextCacheExists()) hobix::BugCheck(hobix::kBugFltMgrNoSbCache, CurrentTaskArgument(), 0);
    hobix::Imported<hobix::kKIterateSupers>()(AttachExisting, nullptr);
    InstallDestroyInodeHook();
    return true;
}

void InitFsHooks() {
    if (!enable_fs_contexts) {
        LogWarning("", "fltmgr hook: Skip installing FS hooks...\n");
        return;
    }
    // Set before the installation, which may throw half-way: DeinitFsHooks tests this bit and must
    // then still remove the hooks that did get in.
    gFileHookState |= kStateCallbackListReady;
    InstallFileHooks();
    gFileHookState |= kStateFileHooksInstalled;
}

// Logged before the clean-up, after it and after the last rundown, so the log shows at which step
// the counts fell.
void LogFilterContextCounters() {
    LogInfo("", "fltmgr ctx: live filter contexts: instance %u, stream %u, stream handle %u\n",
            FltLiveContexts(FLT_INSTANCE_CONTEXT), FltLiveContexts(FLT_STREAM_CONTEXT),
            FltLiveContexts(FLT_STREAMHANDLE_CONTEXT));
}

void FltContextsDeinit() {
    // Draining is announced before the first wait, and both consumer rundowns are over before any
    // context is torn down.
    __atomic_exchange_n(&gFltDraining, 1, __ATOMIC_ACQ_REL);
    SetFileContextsDraining(true);
    LogInfo("", "fltmgr ctx: Waiting for early consumers rundown on deinit...\n");
    WaitForRundown(&gEarlyConsumersRundown);
    LogInfo("", "fltmgr ctx: Waiting for consumers rundown on deinit...\n");
    WaitForRundown(&gConsumersRundown);
    // The rundowns above are waited for even with contexts off; only the clean-up and the leak
    // checks are left out.
    if (!enable_fs_contexts) return;
    LogFilterContextCounters();
    CleanupSbContexts();
    LogFilterContextCounters();
    // The unmount, shutdown and inode hooks hold this rundown and may be tearing down contexts
    // alongside CleanupSbContexts. The counts are final only after this wait, so the leak checks
    // must stay below it.
    WaitForRundown(&gSbTeardownRundown);
    LogInfo("", "CleanupSbContexts(): sbCtxCtrl %u, inodeCtxCtrl: %u, fileCtxCtrl: %u\n", LiveSbContexts(),
            LiveInodeContexts(), LiveInodeFileContexts());
    LogFilterContextCounters();
    LogInfo("", "fltmgr ctx: gFileContextParallelTeardowns %u\n", ParallelFileContextTeardowns());
    const u64 task = CurrentTaskArgument();
    // The checks run from file contexts over inodes out to superblocks, each followed by its
    // filter context kind, so of several leaks the innermost is reported.
    if (LiveInodeFileContexts()) hobix::BugCheck(hobix::kBugLeakInodeFileContexts, task, LiveInodeFileContexts());
    if (FltLiveContexts(FLT_STREAMHANDLE_CONTEXT))
        hobix::BugCheck(hobix::kBugLeakStreamHandleContexts, task, FltLiveContexts(FLT_STREAMHANDLE_CONTEXT));
    if (LiveInodeContexts()) hobix::BugCheck(hobix::kBugLeakInodeContexts, task, LiveInodeContexts());
    if (FltLiveContexts(FLT_STREAM_CONTEXT))
        hobix::BugCheck(hobix::kBugLeakStreamContexts, task, FltLiveContexts(FLT_STREAM_CONTEXT));
    if (LiveSbContexts()) hobix::BugCheck(hobix::kBugLeakSbContexts, task, LiveSbContexts());
    if (FltLiveContexts(FLT_INSTANCE_CONTEXT))
        hobix::BugCheck(hobix::kBugLeakInstanceContexts, task, FltLiveContexts(FLT_INSTANCE_CONTEXT));
}

void DeinitFsHooks() {
    if (!enable_fs_contexts) {
        LogWarning("", "fltmgr hook: Skip deinstalling FS hooks...\n");
        return;
    }
    // The bit is clear when the start failed before InitFsHooks; there are no file hooks to remove
    // then.
    if (!(gFileHookState & kStateCallbackListReady)) return;
    UninstallFileHooks(gInodeCachesCreated, SbContextCacheExists());
    gFileHookState &= ~kStateFileHooksInstalled;
    const FsHookCounters& c = gFsHookCounters;
    LogInfo("", "fltmgr hook: gDoFilpOpen %u gDoDentryOpen %u gVfsCreate %u gSecurityInodeCreate %u\n",
            c.DoFilpOpen, c.DoDentryOpen, c.VfsCreate, c.SecurityInodeCreate);
    LogInfo("", "fltmgr hook: gVfsWrite %u gVfsWriteV %u gDoSpliceDirect %u gVfsCloneFileRange %u "
                "gVfsCopyFileRange %u\n",
            c.VfsWrite, c.VfsWriteV, c.DoSpliceDirect, c.VfsCloneFileRange, c.VfsCopyFileRange);
    LogInfo("", "fltmgr hook: gFilesProcessed %u gFilesChanged %u\n", c.FilesProcessed, c.FilesChanged);
    LogInfo("", "fltmgr hook: gNotFoundCallbackContexts %u gUnusedCallbackContexts %u gOrphanedCallbackContexts %u "
                "gAlreadySetInodes %u\n",
            c.NotFoundCallbackContexts, c.UnusedCallbackContexts, c.OrphanedCallbackContexts, c.AlreadySetInodes);
    // Contexts still registered are reported first, with both counts; the next check catches those
    // that are live without being registered.
    if (RegisteredCallbackContexts())
        hobix::BugCheck(hobix::kBugCallbackContextsListed, LiveCallbackContexts(), RegisteredCallbackContexts());
    if (LiveCallbackContexts()) hobix::BugCheck(hobix::kBugCallbackContextsLive, LiveCallbackContexts(), 0);
    gFileHookState &= ~kStateCallbackListReady;
}

void UninstallContextHooksAtStop() {
    if (!enable_fs_contexts) {
        LogWarning("", "fltmgr ctx: Skip deinstalling hooks...\n");
        return;
    }
    // The hooks must be out before the caches go, because a hook still running could use an object
    // from them.
    UninstallInodeAndContextHooks(gInodeCachesCreated, SbContextCacheExists());
    DestroyCallbackContextCaches();
    DestroyInodeContextCaches();
    // Cleared so that a later start that fails early does not pass on a stale true.
    gInodeCachesCreated = false;
    DestroySbContextCache();
}

}  // namespace

void FltMgrInit() {
    if (gInitialized) hobix::BugCheck(hobix::kBugFltMgrStartedTwice, CurrentTaskArgument(), 0);
    if (!FltContextsInit()) throw hobix::GazoException("fltmgr init failed", kErrFltMgrInit);
    InitFsHooks();
    gInitialized = true;
}

// The order matters: the contexts are torn down while the hooks are still in place, and the caches
// go last. Also undoes a start that threw, since gInitialized is not tested.
void FltMgrDeinit() {
    FltContextsDeinit();
    DeinitFsHooks();
    UninstallContextHooksAtStop();
    // Draining ends only when hooks and caches are gone, leaving the flags ready for another
    // start.
    SetFileContextsDraining(false);
    __atomic_store_n(&gFltDraining, 0, __ATOMIC_RELEASE);
    gInitialized = false;
}

bool FltMgrInitialized() { return gInitialized; }

}  // namespace fltmgr
