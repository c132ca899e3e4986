// The module's fatal stop: every inconsistency treated as fatal ends here.
#pragma once
#include "Types.h"

namespace hobix {

enum BugCheckCode : u32 {
    kBugZeroedAllocIrqOff = 0xBADA10C0,
    kBugAllocIrqOff = 0xBADA10C1,
    kBugNoWaitTooLarge = 0xBADA10C2,
    kBugLeakAtUnload = 0xDEADBEEF,
    kBugCxxRuntime = 0xBADC0DE0,
};

GAZO_NORETURN void BugCheck(u32 code, u64 arg1, u64 arg2);

}  // namespace hobix
