/*
 * These are spin words, task states and sleeps built on the running kernel, with field offsets
 * from per-kernel constants and functions from import tables. A sleeper sets its state while
 * holding its spin word, releases the word and then calls ScheduleTimeout. A waker that changes
 * the condition under the same word before WakeUpTask therefore cannot slip in between check and
 * sleep unseen.
 */
#include "Scheduler.h"

#include "../runtime/CpuState.h"
#include "../runtime/Imports.h"
#include "../runtime/KernelConstants.h"
#include "../runtime/KernelWrappers.h"
#include "../runtime/Log.h"

namespace hobix {

namespace {
typedef long (*ScheduleTimeoutFn)(long ticks);
typedef int (*WakeUpProcessFn)(void* task);
typedef unsigned long (*NsecsToJiffiesFn)(u64 ns);

u32* StateWord(const void* task) {
    return reinterpret_cast<u32*>(static_cast<char*>(const_cast<void*>(task)) + KCONST(TaskStructState));
}
}  // namespace

unsigned long SpinWordAcquire(u32* word) {
    // Interrupts go off before the word is taken: a handler on this CPU wanting the same word
    // would spin forever against the holder it interrupted.
    const unsigned long flags = LocalIrqSave();
    HobixPreemptDisable();
    // Waiters spin on plain reads, which keeps the cache line shared, and retry the exchange only
    // after seeing 0.
    while (__atomic_exchange_n(word, 1, __ATOMIC_ACQUIRE)) {
        while (__atomic_load_n(word, __ATOMIC_RELAXED)) CpuRelax();
    }
    return flags;
}

void SpinWordRelease(u32* word, unsigned long flags) {
    __atomic_store_n(word, 0, __ATOMIC_RELEASE);
    LocalIrqRestore(flags);
    HobixPreemptEnable();
}

u32 TaskState(const void* task) { return __atomic_load_n(StateWord(task), __ATOMIC_RELAXED); }

void SetCurrentTaskState(u32 state) { __atomic_exchange_n(StateWord(CurrentTask()), state, __ATOMIC_SEQ_CST); }

u32 PrepareSleepState(u32 state) {
    void* task = CurrentTask();
    const u32 current = TaskState(task);
    const void* pid = reinterpret_cast<const void*>(
        static_cast<uptr>(*reinterpret_cast<const s32*>(static_cast<char*>(task) + KCONST(TaskStructPid))));
    if (current != 0) LogWarning("task: ", "Task 0x%px (0x%px) has non-zero state 0x%X!\n", task, pid, current);
    const u32 frozen = static_cast<u32>(KCONST(TaskFrozen));
    if (frozen && (current & frozen)) {
        LogWarning("task: ", "Task 0x%px (0x%px) is frozen!\n", task, pid);
        // The caller's state will replace the whole word, so the frozen bit must be carried over
        // or it would be lost.
        state |= frozen;
    }
    return state;
}

u32 IdleSleepState() { return static_cast<u32>(KCONST(TaskIdle) | KCONST(TaskFreezable)); }

long ScheduleTimeout(long ticks) { return BaseFn<ScheduleTimeoutFn>(kBaseScheduleTimeout)(ticks); }

void WakeUpTask(void* task) { KernelFn<WakeUpProcessFn>(kKWakeUpProcess)(task); }

u64 Jiffies() { return __atomic_load_n(reinterpret_cast<const u64*>(BaseImportTable[kBaseJiffies]), __ATOMIC_RELAXED); }

long NsecsToJiffies(u64 ns) { return static_cast<long>(BaseFn<NsecsToJiffiesFn>(kBaseNsecsToJiffies)(ns)); }

}  // namespace hobix
