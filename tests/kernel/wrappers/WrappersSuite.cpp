// The per-kernel wrappers against the kernel's own state: the preemption
// wrappers must change and report the count the kernel itself keeps.
#include "KernelTest.h"
#include "native/PreemptCountProbe.h"
#include "runtime/KernelWrappers.h"

namespace {

using ktest::Report;

void PreemptCount(Report& report) {
    uptr at = gazo_test_preempt_count_address();
    if (!report.Check(at != 0, "preempt_count_found", "the kernel's preemption count has no symbol")) return;
    // The first disable keeps the task on this processor for the readings.
    HobixPreemptDisable();
    u32 outer = gazo_test_read_preempt_count(at);
    HobixPreemptDisable();
    u32 inner = gazo_test_read_preempt_count(at);
    u32 reported = HobixPreemptCount();
    HobixPreemptEnable();
    u32 restored = gazo_test_read_preempt_count(at);
    HobixPreemptEnable();
    // Without a preemption count (5.10's voluntary preemption) a disable is
    // only a compiler barrier, and the count must stay as it is.
    const u32 step = gazo_test_kernel_counts_preemption() ? 1 : 0;
    report.Check(outer >= step, "preempt_disable_counts", "kernel count %u after a disable", outer);
    report.Check(inner == outer + step, "preempt_disable_raises_kernel_count", "kernel count %u, then %u", outer,
                 inner);
    report.Check(reported == inner, "preempt_count_is_kernel_count", "wrapper reports %u, kernel has %u", reported,
                 inner);
    report.Check(restored == outer, "preempt_enable_lowers_kernel_count", "kernel count %u, then %u after enable",
                 inner, restored);
}

void Load(Report& report) { PreemptCount(report); }

}  // namespace

GAZO_KTEST_SUITE("wrappers", Load, nullptr);
