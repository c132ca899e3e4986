// The hook object: installation through ftrace, removal, the switch between
// ftrace and live-patch mode and the choice of the call-original address.
#include "FtraceHook.h"

#include "LivePatchHelper.h"
#include "LivePatchRoute.h"
#include "LivePatchStructures.h"
#include "SharedFtraceOps.h"
#include "runtime/BugCheck.h"
#include "runtime/CpuState.h"
#include "runtime/Exceptions.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"

namespace hobix {

namespace {


void PublishOriginal(FtraceHook* hook, void* address) { PublishLivePatchRoute(hook, address, nullptr, nullptr); }

void* OriginalBehindCallSite(const FtraceHook* hook) { return static_cast<u8*>(hook->target) + hook->prologueSkip; }

// endbr64, or the four-byte no-operation that replaces a sealed one, comes
// before the five-byte ftrace call site.
u64 PrologueSkip(const void* target) {
    const u8* code = static_cast<const u8*>(target);
    const bool endbr = code[0] == 0xF3 && code[1] == 0x0F && code[2] == 0x1E && code[3] == 0xFA;
    const bool sealedEndbr = code[0] == 0x66 && code[1] == 0x0F && code[2] == 0x1F;
    return endbr || sealedEndbr ? 9 : 5;
}

s32 TranslateHookError(int error) {
    switch (error) {
    case -19: return kErrHookNoDevice;
    case -16: return kErrHookBusy;
    case -2: return kErrHookNoEntry;
    case -22: return kErrHookInvalid;
    case -17: return kErrHookExists;
    default: return error;
    }
}

u64 NameLength(const char* name) {
    u64 n = 0;
    while (name[n]) ++n;
    return n;
}

bool PatchListEmpty() {
    klp::ListHead* head = klp::PatchList();
    return head->next == head;
}

// A hook that follows live patches keeps its target in ftrace beside the
// kernel's live-patch operations. Without it the hook still moves, and calls
// the kernel leaves on the unpatched function go unheard, as they would.
void KeepInFtraceBesideLivePatches(FtraceHook* hook) {
    if (AttachToLivePatchGapOps(hook) != 0)
        LogError("livepatch: ", "Can't keep <%s> in ftrace beside livepatches: unpatched calls are not hooked\n",
                 hook->name);
}

void LeaveFtraceBesideLivePatches(FtraceHook* hook) {
    if (hook->inGapSet) DetachFromLivePatchGapOps(&hook, 1);
}

}  // namespace

const char* HookTypeName(u32 type) {
    switch (type) {
    case kHookInvalid: return "Invalid";
    case kHookFtrace: return "Ftrace";
    case kHookLivePatch: return "LivePatch";
    default: return "Unknown";
    }
}

void LockLivePatchMutex() {
    // mutex_lock or mutex_lock_nested (lock debugging): subclass 0 suits
    // both, the first ignores it.
    typedef void (*MutexLockFn)(void* lock, unsigned subclass);
    if (KCONST(LivePatchVersion) == 0) return;
    KernelFn<MutexLockFn>(kKMutexLock)(reinterpret_cast<void*>(KernelImportTable[kKKlpMutex]), 0);
}

void UnlockLivePatchMutex() {
    typedef void (*MutexFn)(void*);
    if (KCONST(LivePatchVersion) == 0) return;
    KernelFn<MutexFn>(kKMutexUnlock)(reinterpret_cast<void*>(KernelImportTable[kKKlpMutex]));
}

void FtraceHook::Install(FtraceHook* hook, void* target, const HookEntryPoints& entries, const char* name,
                         void** callOriginalSlot, u8 argumentIndex, HookFilterRoutine filter) {
    // The shared ops have a fixed space: a kernel with larger ones cannot be served.
    if (KCONST(FtraceOpsSize) > GAZO_HOOK_OPS_SPACE || KCONST(FtraceOpsFuncOffset) + sizeof(void*) > GAZO_HOOK_OPS_SPACE ||
        KCONST(FtraceOpsFlagsOffset) + sizeof(uptr) > GAZO_HOOK_OPS_SPACE)
        throw GazoException(name, kErrHookInvalid);
    hook->handler = entries.fromFtrace;
    hook->filter = filter;
    hook->argumentIndex = argumentIndex;
    hook->filterKind = NamedPreFilterKind(filter);
    hook->livePatchHandler = entries.fromLivePatch;
    hook->target = target;
    hook->name = name;
    hook->callOriginalSlot = callOriginalSlot;
    hook->prologueSkip = PrologueSkip(target);
    hook->callSite = reinterpret_cast<uptr>(target) + hook->prologueSkip - 5;
    InitializeListHead(&hook->savedData);
    hook->type = kHookInvalid;
    hook->inGapSet = false;

    int result;
    {
        LivePatchMutexGuard guard;
        result = Enable(hook);
    }
    if (result != 0) throw GazoException(name, TranslateHookError(result));
}

int FtraceHook::Enable(FtraceHook* hook) {
    if (hook->type == kHookFtrace) return 0;
    PublishOriginal(hook, OriginalBehindCallSite(hook));

    const u64 length = NameLength(hook->name);
    if (KCONST(LivePatchVersion) != 0 && !PatchListEmpty() && IsFunctionLivePatched(hook->name, length)) {
        if (SetupFunctionInAllLivePatches(&gLivePatchHelper, hook->name, length, hook->livePatchHandler, hook)) {
            // A patch in transition leaves some tasks on the unpatched function.
            KeepInFtraceBesideLivePatches(hook);
            LogInfo("livepatch: ", "Hook for livepatched <%s> is set\n", hook->name);
            return 0;
        }
        if (!HookHasSavedData(hook)) hook->type = kHookInvalid;
        LogError("livepatch: ", "Can't hook <%s> in livepatches\n", hook->name);
        LogError("livepatch: ", "Can't setup livepatch hook <%s>\n", hook->name);
        return -17;
    }

    const int result = AttachToSharedOps(hook);
    if (result != 0) return result;
    hook->type = kHookFtrace;
    return 0;
}

void FtraceHook::Disable(FtraceHook* hook) { DetachFromSharedOps(&hook, 1); }

void FtraceHook::Uninstall(FtraceHook* hook) { Uninstall(&hook, 1); }

void FtraceHook::Uninstall(FtraceHook* const* hooks, u32 count) {
    LivePatchMutexGuard guard;
    FtraceHook* inFtrace[kMaxHookBatch];
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) {
        FtraceHook* hook = hooks[i];
        if (hook->type == kHookFtrace) {
            inFtrace[n++] = hook;
            if (n == kMaxHookBatch) {
                DetachFromSharedOps(inFtrace, n);
                n = 0;
            }
        } else if (hook->type == kHookLivePatch) {
            RemoveHandlerFromAllLivePatches(&gLivePatchHelper, hook->livePatchHandler, hook);
            // A placement the walk could not reach (the helper already stopped)
            // must not leave the handler inside a patch after the module is gone.
            if (HookHasSavedData(hook)) HookCleanupSavedData(hook, nullptr);
            hook->type = kHookInvalid;
        }
    }
    if (n) DetachFromSharedOps(inFtrace, n);
    // Out of the patches first, then out of ftrace: the gap set's last
    // removal waits for the tasks sent to the handler by either.
    DetachFromLivePatchGapOps(hooks, count);
}

void FtraceHook::Leave(FtraceHook* const* hooks, u32 count) {
    for (u32 first = 0; first < count; first += kMaxHookBatch) {
        const u32 end = count - first > kMaxHookBatch ? first + kMaxHookBatch : count;
        FtraceHook* inFtrace[kMaxHookBatch];
        FtraceHook* others[kMaxHookBatch];
        u32 n = 0, otherCount = 0;
        {
            LivePatchMutexGuard guard;
            for (u32 i = first; i < end; ++i) {
                if (hooks[i]->type == kHookFtrace) inFtrace[n++] = hooks[i];
                else others[otherCount++] = hooks[i];
            }
            LeaveSharedOps(inFtrace, n);
        }
        // Hooks inside live patches (or none at all); Uninstall takes the mutex itself.
        if (otherCount) Uninstall(others, otherCount);
    }
}

bool FtraceHook::SwitchType(FtraceHook* hook, u32 newType) {
    const u32 current = hook->type;
    if (newType == current) {
        LogError("livepatch: ", "Hook type is already <%s>\n", HookTypeName(current));
        return false;
    }
    if (newType == kHookInvalid) {
        LogError("livepatch: ", "New hook type <Invalid> isn't valid\n");
        return false;
    }
    if (current == kHookInvalid) {
        LogError("livepatch: ", "switch on inlvalid state\n");
        return false;
    }
    if (current == kHookFtrace && newType == kHookLivePatch) {
        // In the gap set before the hook's own set lets the target go, so no
        // call between the two (and none until the kernel's live-patch
        // operations are in place) passes unhooked.
        KeepInFtraceBesideLivePatches(hook);
        Disable(hook);
        hook->type = kHookLivePatch;
        LogInfo("livepatch: ", "Hook type has been switched from <%s> to <%s>\n", HookTypeName(current),
                HookTypeName(newType));
        return true;
    }
    if (current == kHookLivePatch && newType == kHookFtrace) {
        RemoveHandlerFromAllLivePatches(&gLivePatchHelper, hook->livePatchHandler, hook);
        hook->type = kHookInvalid;
        if (Enable(hook) == 0 && hook->type == kHookFtrace) {
            // Back on the hook's own set, which now redirects every call.
            LeaveFtraceBesideLivePatches(hook);
            LogInfo("livepatch: ", "Hook type has been switched from <%s> to <%s>\n", HookTypeName(current),
                    HookTypeName(newType));
            return true;
        }
        LogError("livepatch: ", "Can't switch hook type from <%s> to <%s>\n", HookTypeName(current), "Ftrace");
        return false;
    }
    LogError("livepatch: ", "Unsupported hook type <%s>\n", HookTypeName(newType > kHookLivePatch ? newType : current));
    return false;
}

void FtraceHook::UpdateOriginal(FtraceHook* hook) {
    if (hook->type == kHookFtrace || (hook->type == kHookLivePatch && !HookHasSavedData(hook))) {
        PublishOriginal(hook, OriginalBehindCallSite(hook));
        return;
    }
    if (hook->type != kHookLivePatch) return;
    HookSavedData* newest = CONTAINING_RECORD(hook->savedData.Blink, HookSavedData, link);
    if (newest->savedNewFunc == hook->livePatchHandler || newest->savedNewFunc == hook->handler)
        BugCheck(kBugHandlerIsOriginal, reinterpret_cast<uptr>(CurrentTask()), reinterpret_cast<uptr>(hook));
    // The newest placement's code runs for the tasks the kernel sends to its
    // patch; the others (before the patch is enabled, in its transition, or
    // when enabling fails) run what lies beneath, as the kernel runs for them.
    void* below = OriginalBehindCallSite(hook);
    if (newest->link.Blink != &hook->savedData)
        below = CONTAINING_RECORD(newest->link.Blink, HookSavedData, link)->savedNewFunc;
    PublishLivePatchRoute(hook, newest->savedNewFunc, newest->func, below);
}

}  // namespace hobix
