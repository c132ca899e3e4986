// User-space stand-ins for the kernel's scheduler, timers and per-processor
// state: each thread is a task with a state word in a fake task_struct;
// sleeping waits on a futex over that word, waking clears it.
#pragma once
#include "runtime/Types.h"

namespace host {

// Fills the import slots the kernel objects use (sleep, wake, ticks, timers,
// UUIDs). Safe to call repeatedly.
void InstallSchedulerImports();

// The preemption count and interrupt flag of the calling thread, as the
// emulated objects left them.
u32 PreemptCount();
bool IrqsDisabled();
// Marks the calling thread as if in atomic context (for the sleep checks).
void SetAtomicContext(bool atomic);

// Host ticks are milliseconds.
constexpr u64 kNsPerTick = 1000000;

// How many times a thread has gone to sleep in the fake scheduler.
u64 SleepCount();

// Whether task has set a sleeping state, so that a wake-up from now on ends
// its sleep instead of being lost before it (as a kernel task's state does).
bool TaskPreparedToSleep(void* task);

}  // namespace host
