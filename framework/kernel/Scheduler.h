// What the emulated kernel objects need of the kernel's scheduler: spin words
// taken with interrupts and preemption off, the current task's state, sleep
// with a time-out and task wake-up.
#pragma once
#include "../runtime/Types.h"

namespace hobix {

// Takes a spin word with interrupts and preemption disabled; returns the
// previous interrupt flags for SpinWordRelease.
unsigned long SpinWordAcquire(u32* word);
void SpinWordRelease(u32* word, unsigned long flags);

class SpinWordGuard {
public:
    explicit SpinWordGuard(u32* word) : word_(word), flags_(SpinWordAcquire(word)) {}
    ~SpinWordGuard() { SpinWordRelease(word_, flags_); }
    SpinWordGuard(const SpinWordGuard&) = delete;
    SpinWordGuard& operator=(const SpinWordGuard&) = delete;

private:
    u32* word_;
    unsigned long flags_;
};

u32 TaskState(const void* task);
// Sets the current task's state with a full barrier (as set_current_state).
void SetCurrentTaskState(u32 state);
// Before a sleep: warns about a non-zero state or a frozen task and returns
// state with the current frozen bit kept.
u32 PrepareSleepState(u32 state);
// Idle (no load, not counted as hung) and freezable: the sleep of the locks.
u32 IdleSleepState();

// The kernel's sleep with time-out in ticks; returns the ticks left.
long ScheduleTimeout(long ticks);
// Wakes a task sleeping in one of the sleeps above.
void WakeUpTask(void* task);

u64 Jiffies();
long NsecsToJiffies(u64 ns);

}  // namespace hobix
