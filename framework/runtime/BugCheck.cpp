#include "BugCheck.h"

#include "Imports.h"
#include "Log.h"

namespace hobix {

void BugCheck(u32 code, u64 arg1, u64 arg2) {
    LogBug("bug: ", "Code: 0x%lx, Arg1 = 0x%llx, Arg2 = 0x%llx\n", static_cast<unsigned long>(code), arg1, arg2);
    typedef void (*PanicFn)(const char* format, ...);
    if (PanicFn panic = KernelFn<PanicFn>(kKPanic)) panic("BUG in GAZO!!!");
    // No panic routine yet (imports not resolved): stop this CPU for good.
    for (;;) __builtin_trap();
}

}  // namespace hobix
