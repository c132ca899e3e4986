#include "Rundown.h"

#include "../runtime/BugCheck.h"
#include "../runtime/CpuState.h"
#include "../runtime/SleepCheck.h"
#include "Scheduler.h"

void ReleaseRundown(RundownRef* r, u32 n) {
    const u32 drop = 2 * n;
    const u32 count = __atomic_fetch_sub(&r->Count, drop, __ATOMIC_RELEASE);
    if (count < drop) hobix::BugCheck(hobix::kBugRundownOverRelease, reinterpret_cast<u64>(r), count);
    if (count != drop + 1) return;
    // The last references of a drain: hand over to the waiter, which reads
    // the task word only under the spin word and may free r right after.
    hobix::SpinWordGuard guard(&r->SpinWord);
    void* task = r->Task;
    r->Task = RUNDOWN_DRAINED;
    if (task && task != RUNDOWN_DRAINED) hobix::WakeUpTask(task);
}

void WaitForRundown(RundownRef* r) {
    hobix::AssertMaySleep(hobix::SleepSite::kRundownWait);
    const u32 old = __atomic_fetch_or(&r->Count, 1, __ATOMIC_ACQ_REL);
    if (old <= 1) return;
    unsigned long flags = hobix::SpinWordAcquire(&r->SpinWord);
    if (r->Task != RUNDOWN_DRAINED) {
        r->Task = hobix::CurrentTask();
        while (r->Task != RUNDOWN_DRAINED) {
            hobix::SetCurrentTaskState(hobix::PrepareSleepState(hobix::IdleSleepState()));
            hobix::SpinWordRelease(&r->SpinWord, flags);
            hobix::ScheduleTimeout(0x7FFFFFFFFFFFFFFFl);
            flags = hobix::SpinWordAcquire(&r->SpinWord);
        }
        hobix::SetCurrentTaskState(0);
    }
    hobix::SpinWordRelease(&r->SpinWord, flags);
}
