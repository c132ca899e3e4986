/*
 * Raises the current task on construction and undoes it on destruction through two imported
 * scheduler functions, with task_ as the flag that there is something to undo.
 */
#include "TeardownPriority.h"

#include "../runtime/CpuState.h"
#include "../runtime/Imports.h"
#include "../runtime/KernelWrappers.h"

namespace hobix {

namespace {
typedef void (*SchedSetFifoLowFn)(void* task);
typedef void (*SchedSetNormalFn)(void* task, int nice);
}  // namespace

TeardownPriority::TeardownPriority() : task_(nullptr), nice_(0) {
    const uptr raise = KernelImportTable[kKSchedSetFifoLow];
    if (!raise || !KernelImportTable[kKSchedSetNormal]) return;
    const int nice = HobixCurrentNormalNice();
    if (nice == GAZO_NOT_NORMAL_POLICY) return;
    task_ = CurrentTask();
    // The nice value was read before the raise, while the task still had its normal policy.
    nice_ = nice;
    reinterpret_cast<SchedSetFifoLowFn>(raise)(task_);
}

TeardownPriority::~TeardownPriority() {
    if (task_) reinterpret_cast<SchedSetNormalFn>(KernelImportTable[kKSchedSetNormal])(task_, nice_);
}

}  // namespace hobix
