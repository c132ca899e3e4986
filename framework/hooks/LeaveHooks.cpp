// Hooks leaving the shared operations' table at unload, their targets the
// filter at the end.
#include "LeaveHooks.h"

#include "SharedFtraceOps.h"

namespace hobix {

void LeaveHooks(HookHolder* const* holders, u32 count) {
    for (u32 first = 0; first < count; first += kMaxHookBatch) {
        const u32 end = count - first > kMaxHookBatch ? first + kMaxHookBatch : count;
        FtraceHook* inFtrace[kMaxHookBatch];
        FtraceHook* others[kMaxHookBatch];
        u32 n = 0, otherCount = 0;
        {
            LivePatchMutexGuard guard;
            for (u32 i = first; i < end; ++i) {
                if (!holders[i]->installed) continue;
                FtraceHook* hook = &holders[i]->hook;
                if (hook->type == kHookFtrace) inFtrace[n++] = hook;
                else others[otherCount++] = hook;
            }
            LeaveSharedOps(inFtrace, n);
        }
        // Hooks inside live patches (or none at all): removed as by
        // StopHooks; Uninstall takes the mutex itself.
        if (otherCount) FtraceHook::Uninstall(others, otherCount);
    }
    for (u32 i = 0; i < count; ++i) {
        if (!holders[i]->installed) continue;
        WaitForRundown(&holders[i]->rundown);
        holders[i]->installed = 0;
    }
}

void ReleaseLeftHooks() {
    LivePatchMutexGuard guard;
    ReleaseLeftTargets();
}

}  // namespace hobix
