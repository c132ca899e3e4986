// The shared ftrace operations: their filter, their registration and the
// table through which the per-kernel callback finds a hook.
#include "SharedFtraceOps.h"

#include "runtime/FaultInjection.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"

namespace hobix {

namespace {

typedef int (*SetFilterIpFn)(void* ops, uptr ip, int remove, int reset);
typedef int (*SetFilterIpsFn)(void* ops, uptr* ips, unsigned int count, int remove, int reset);
typedef int (*FtraceOpsFn)(void* ops);

struct SharedOps {
    alignas(8) u8 ops[GAZO_HOOK_OPS_SPACE];
    GazoHookTable table;  // right behind the ops: the callback's view
    u32 attached;         // targets in the filter, left ones included
    bool registered;
    bool prepared;
    // Targets of hooks that left the table but not yet the filter
    // (LeaveSharedOps); their calls pass on unchanged.
    u32 left;
    uptr leftTargets[GAZO_HOOK_TABLE_SLOTS];
    uptr leftCallSites[GAZO_HOOK_TABLE_SLOTS];
};
static_assert(__builtin_offsetof(SharedOps, table) == GAZO_HOOK_OPS_SPACE, "the callback finds the table behind the ops");

SharedOps gSharedOps[2];  // without and with the kernel's recursion protection
// Not IP-modifying, so it can share a function with the kernel's live-patch
// operations; its callback redirects only calls nobody else redirected.
SharedOps gLivePatchGapOps;

// Where the callback guards the pre-filter itself the flags are the same, and
// every hook is in the first set: one unregistration, one wait, at unload.
SharedOps& OpsOf(const FtraceHook* hook) {
    const bool ownSet = hook->filter && KCONST(FtraceOpsFlagsFiltered) != KCONST(FtraceOpsFlags);
    return gSharedOps[ownSet ? 1 : 0];
}

void Prepare(SharedOps& shared, void* callback, uptr flags) {
    if (shared.prepared) return;
    __builtin_memset(shared.ops, 0, sizeof(shared.ops));
    *reinterpret_cast<void**>(shared.ops + KCONST(FtraceOpsFuncOffset)) = callback;
    *reinterpret_cast<uptr*>(shared.ops + KCONST(FtraceOpsFlagsOffset)) = flags;
    shared.prepared = true;
}

void PrepareHookSet(SharedOps& shared, bool filtered) {
    Prepare(shared, reinterpret_cast<void*>(&HobixFtraceSetHook),
            filtered ? KCONST(FtraceOpsFlagsFiltered) : KCONST(FtraceOpsFlags));
}

void* Slot(SharedOps& shared, u32 index) { return __atomic_load_n(&shared.table.hooks[index], __ATOMIC_RELAXED); }

bool HasCallSite(SharedOps& shared, uptr callSite) {
    u32 index = GazoHookSlot(callSite);
    for (u32 probes = 0; probes < GAZO_HOOK_TABLE_SLOTS; ++probes) {
        void* entry = Slot(shared, index);
        if (!entry) return false;
        if (entry != GAZO_HOOK_SLOT_REMOVED && static_cast<FtraceHook*>(entry)->callSite == callSite) return true;
        index = (index + 1) & (GAZO_HOOK_TABLE_SLOTS - 1);
    }
    return false;
}

// The hook becomes visible to the callback before its target is traced.
bool InsertHook(SharedOps& shared, FtraceHook* hook) {
    u32 index = GazoHookSlot(hook->callSite);
    for (u32 probes = 0; probes < GAZO_HOOK_TABLE_SLOTS; ++probes) {
        void* entry = Slot(shared, index);
        if (!entry || entry == GAZO_HOOK_SLOT_REMOVED) {
            __atomic_store_n(&shared.table.hooks[index], static_cast<void*>(hook), __ATOMIC_RELEASE);
            return true;
        }
        index = (index + 1) & (GAZO_HOOK_TABLE_SLOTS - 1);
    }
    return false;
}

// A callback already on its way may still read the slot: it is marked, not
// emptied, until no callback can run (ClearTable).
void RemoveHook(SharedOps& shared, FtraceHook* hook) {
    for (u32 index = 0; index < GAZO_HOOK_TABLE_SLOTS; ++index)
        if (Slot(shared, index) == hook)
            __atomic_store_n(&shared.table.hooks[index], GAZO_HOOK_SLOT_REMOVED, __ATOMIC_RELEASE);
}

void ClearTable(SharedOps& shared) {
    for (u32 index = 0; index < GAZO_HOOK_TABLE_SLOTS; ++index)
        __atomic_store_n(&shared.table.hooks[index], nullptr, __ATOMIC_RELAXED);
}

int SetFilterIp(SharedOps& shared, const FtraceHook* hook, int remove) {
    return KernelFn<SetFilterIpFn>(kKFtraceSetFilterIp)(shared.ops, reinterpret_cast<uptr>(hook->target), remove, 0);
}

// One change of the filter for all of them where the kernel has the call.
int RemoveTargets(SharedOps& shared, FtraceHook* const* hooks, u32 count) {
    const uptr setIps = KernelImportTable[kKFtraceSetFilterIps];
    if (setIps) {
        uptr ips[kMaxHookBatch];
        for (u32 i = 0; i < count; ++i) ips[i] = reinterpret_cast<uptr>(hooks[i]->target);
        return reinterpret_cast<SetFilterIpsFn>(setIps)(shared.ops, ips, count, 1, 0);
    }
    int result = 0;
    for (u32 i = 0; i < count; ++i) {
        const int one = SetFilterIp(shared, hooks[i], 1);
        if (one != 0) result = one;
    }
    return result;
}

// A left target whose hook comes back: it takes the filter entry over (the
// kernel would keep a second entry for the same address). False when the
// target was not left.
bool ReclaimLeftTarget(SharedOps& shared, uptr callSite) {
    for (u32 i = 0; i < shared.left; ++i) {
        if (shared.leftCallSites[i] != callSite) continue;
        --shared.left;
        shared.leftTargets[i] = shared.leftTargets[shared.left];
        shared.leftCallSites[i] = shared.leftCallSites[shared.left];
        return true;
    }
    return false;
}

// The left targets out of the filter. With the operations unregistered this
// changes no code; registered, it is one filter change.
void RemoveLeftTargets(SharedOps& shared) {
    if (shared.left == 0) return;
    const uptr setIps = KernelImportTable[kKFtraceSetFilterIps];
    int result = 0;
    if (setIps) {
        result = reinterpret_cast<SetFilterIpsFn>(setIps)(shared.ops, shared.leftTargets, shared.left, 1, 0);
    } else {
        for (u32 i = 0; i < shared.left; ++i) {
            const int one = KernelFn<SetFilterIpFn>(kKFtraceSetFilterIp)(shared.ops, shared.leftTargets[i], 1, 0);
            if (one != 0) result = one;
        }
    }
    if (result != 0)
        LogError("livepatch: ", "Can't remove %u left ftrace targets with result 0x%x\n", shared.left, result);
    shared.attached -= shared.left;
    shared.left = 0;
}

void LogUnregisterFailed(FtraceHook* const* hooks, u32 count, int result) {
    for (u32 i = 0; i < count; ++i)
        LogError("livepatch: ", "Can't unregister ftrace for hook <%s> with result 0x%x\n", hooks[i]->name, result);
}

// Hooks of one set, at most kMaxHookBatch. False when the operations could
// not be unregistered. A hook set's hooks become Invalid; the gap set's keep
// their type and lose their mark.
bool DetachBatch(SharedOps& shared, FtraceHook* const* hooks, u32 count, bool unregister) {
    if (unregister) {
        const int result = KernelFn<FtraceOpsFn>(kKUnregisterFtrace)(shared.ops);
        if (result != 0) {
            // Still registered: emptying the filter now would trace every function.
            LogUnregisterFailed(hooks, count, result);
            return false;
        }
        shared.registered = false;
        RemoveLeftTargets(shared);
    }
    const int result = RemoveTargets(shared, hooks, count);
    if (result != 0) {
        LogUnregisterFailed(hooks, count, result);
        return true;
    }
    for (u32 i = 0; i < count; ++i) {
        RemoveHook(shared, hooks[i]);
        if (&shared == &gLivePatchGapOps) hooks[i]->inGapSet = false;
        else hooks[i]->type = kHookInvalid;
    }
    shared.attached -= count;
    if (shared.attached == 0 && !shared.registered) ClearTable(shared);
    return true;
}

// Puts the hook's target into the set (prepared): 0 or the failed step's error (logged).
int Attach(SharedOps& shared, FtraceHook* hook) {
    if (HasCallSite(shared, hook->callSite)) {
        LogError("", "Can't set ftrace filter ip for hook <%s> with result 0x%x\n", hook->name, -16);
        return -16;
    }
    if (!InsertHook(shared, hook)) {
        LogError("", "Can't set ftrace filter ip for hook <%s> with result 0x%x\n", hook->name, -12);
        return -12;
    }
    // A target left by an earlier hook is still in the filter (and counted).
    if (!ReclaimLeftTarget(shared, hook->callSite)) {
        const int added = SetFilterIp(shared, hook, 0);
        if (added != 0) {
            RemoveHook(shared, hook);
            LogError("", "Can't set ftrace filter ip for hook <%s> with result 0x%x\n", hook->name, added);
            return added;
        }
        ++shared.attached;
    }
    int result = 0;
    if (!shared.registered) {
        result = KernelFn<FtraceOpsFn>(kKRegisterFtrace)(shared.ops);
        if (result != 0) {
            SetFilterIp(shared, hook, 1);
            --shared.attached;
            RemoveHook(shared, hook);
            LogError("", "Can't register ftrace for hook <%s> with result 0x%x\n", hook->name, result);
            return result;
        }
        shared.registered = true;
    }
    return 0;
}

// The hooks of the list that belong to the set (inSet), in batches.
template <typename InSet>
void DetachFromSet(SharedOps& shared, FtraceHook* const* hooks, u32 count, InSet inSet) {
    FtraceHook* batch[kMaxHookBatch];
    u32 total = 0;
    for (u32 i = 0; i < count; ++i)
        if (inSet(hooks[i])) ++total;
    if (total == 0) return;
    // The set's last targets: unregister before the filter empties
    // (an empty filter traces every function). Left targets go with them.
    bool unregister = shared.registered && total + shared.left >= shared.attached;
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) {
        if (!inSet(hooks[i])) continue;
        batch[n++] = hooks[i];
        if (n == kMaxHookBatch) {
            if (!DetachBatch(shared, batch, n, unregister)) return;
            unregister = false;
            n = 0;
        }
    }
    if (n) DetachBatch(shared, batch, n, unregister);
}

}  // namespace

int AttachToSharedOps(FtraceHook* hook) {
    SharedOps& shared = OpsOf(hook);
    PrepareHookSet(shared, hook->filter != nullptr);
    return Attach(shared, hook);
}

void DetachFromSharedOps(FtraceHook* const* hooks, u32 count) {
    for (SharedOps& shared : gSharedOps)
        DetachFromSet(shared, hooks, count, [&](const FtraceHook* hook) { return &OpsOf(hook) == &shared; });
}

int AttachToLivePatchGapOps(FtraceHook* hook) {
    if (hook->inGapSet) return 0;
    if (FaultSelected(Fault::kLivePatchGapAttach)) {
        LogError("", "Can't set ftrace filter ip for hook <%s> with result 0x%x\n", hook->name, -12);
        return -12;
    }
    Prepare(gLivePatchGapOps, reinterpret_cast<void*>(&HobixFtraceLivePatchGap), KCONST(FtraceOpsFlagsLivePatchGap));
    const int result = Attach(gLivePatchGapOps, hook);
    if (result == 0) hook->inGapSet = true;
    return result;
}

void DetachFromLivePatchGapOps(FtraceHook* const* hooks, u32 count) {
    DetachFromSet(gLivePatchGapOps, hooks, count, [](const FtraceHook* hook) { return hook->inGapSet; });
}

void* LivePatchGapOps() { return gLivePatchGapOps.ops; }

void LeaveSharedOps(FtraceHook* const* hooks, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        SharedOps& shared = OpsOf(hooks[i]);
        if (shared.left == GAZO_HOOK_TABLE_SLOTS) {
            DetachFromSharedOps(&hooks[i], 1);
            continue;
        }
        RemoveHook(shared, hooks[i]);
        shared.leftTargets[shared.left] = reinterpret_cast<uptr>(hooks[i]->target);
        shared.leftCallSites[shared.left] = hooks[i]->callSite;
        ++shared.left;
        hooks[i]->type = kHookInvalid;
    }
}

void ReleaseLeftTargets() {
    for (SharedOps& shared : gSharedOps) {
        if (shared.left == 0) continue;
        if (shared.left >= shared.attached && shared.registered) {
            const int result = KernelFn<FtraceOpsFn>(kKUnregisterFtrace)(shared.ops);
            if (result != 0) {
                // Still registered: emptying the filter now would trace every function.
                LogError("livepatch: ", "Can't unregister ftrace for %u left targets with result 0x%x\n",
                         shared.left, result);
                continue;
            }
            shared.registered = false;
        }
        RemoveLeftTargets(shared);
        if (shared.attached == 0 && !shared.registered) ClearTable(shared);
    }
}

bool OnlyLeftTargetsRemain() {
    u32 left = 0;
    for (SharedOps& shared : gSharedOps) {
        if (shared.attached != shared.left) return false;
        left += shared.left;
    }
    return left != 0 && gLivePatchGapOps.attached == 0;
}

void* SharedFtraceOpsOf(const FtraceHook* hook) { return OpsOf(hook).ops; }

}  // namespace hobix
