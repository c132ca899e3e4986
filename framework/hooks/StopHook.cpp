// Stopping a hook: removal, then the drain of the handlers still running.
#include "FtraceHook.h"

namespace hobix {

void StopHook(HookHolder* holder) {
    if (!holder->installed) return;
    FtraceHook::Uninstall(&holder->hook);
    WaitForRundown(&holder->rundown);
    holder->installed = 0;
}

}  // namespace hobix
