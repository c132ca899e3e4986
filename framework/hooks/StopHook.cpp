// Stopping hooks: removal, then the drain of the handlers still running.
#include "FtraceHook.h"
#include "LivePatchHelper.h"

namespace hobix {

// A holder that is not installed is skipped, so a repeated call returns at once without waiting.
void StopHook(HookHolder* holder) {
    if (!holder->installed) return;
    FtraceHook::Uninstall(&holder->hook);
    // Removal comes first: otherwise new handler calls could start after the wait had ended.
    WaitForRundown(&holder->rundown);
    holder->installed = 0;
}

void StopHooks(HookHolder* const* holders, u32 count, HookRemoval removal) {
    FtraceHook* hooks[kMaxHookBatch];
    for (u32 first = 0; first < count; first += kMaxHookBatch) {
        // With count = kMaxHookBatch + 1 the second batch spans one holder.
        const u32 end = count - first > kMaxHookBatch ? first + kMaxHookBatch : count;
        u32 n = 0;
        for (u32 i = first; i < end; ++i)
            if (holders[i]->installed) hooks[n++] = &holders[i]->hook;
        if (removal == HookRemoval::kLeave) FtraceHook::Leave(hooks, n);
        else FtraceHook::Uninstall(hooks, n);
    }
    if (removal == HookRemoval::kLeave) OnHooksLeft();
    // In this second pass every batch has been through its removal before the first wait.
    for (u32 i = 0; i < count; ++i) {
        if (!holders[i]->installed) continue;
        WaitForRundown(&holders[i]->rundown);
        holders[i]->installed = 0;
    }
}

}  // namespace hobix
