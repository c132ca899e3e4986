/*
 * Runs a test routine on several kernel threads and gives suites a tick-based clock and sleep.
 * Start creates the threads before waking any; each runs the routine in Entry, counts itself in
 * finished_ and idles until told to stop. Join polls that count, then stops the threads. They use
 * the group's slots and counter throughout, so the destructor joins a group nobody joined.
 */
#include "KernelThreads.h"

#include "kernel/Dispatcher.h"
#include "kernel/Scheduler.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "runtime/cxxrt/CxxRuntime.h"

namespace ktest {

namespace {
typedef void* (*CreateFn)(int (*)(void*), void*, int, const char*, ...);
typedef int (*StopFn)(void*);
typedef bool (*ShouldStopFn)();

// The kernel returns errors as pointers in the top 4095 addresses: -12 becomes 0xFFFFFFFFFFFFFFF4.
bool IsError(void* p) { return reinterpret_cast<uptr>(p) >= static_cast<uptr>(-4095l); }
}  // namespace

u64 NowMs() { return hobix::Jiffies() * (KCONST(NsecPerTick) ? KCONST(NsecPerTick) : 1) / 1000000; }

void SleepMs(u32 ms) {
    // At least one tick: a short sleep must still give the processor away.
    long ticks = hobix::NsecsToJiffies(static_cast<u64>(ms) * 1000000);
    if (ticks < 1) ticks = 1;
    while (ticks > 0) {
        // Set anew before each wait, because ScheduleTimeout does not sleep in the running state;
        // after an early wake-up the loop sleeps the ticks left.
        hobix::SetCurrentTaskState(kTaskInterruptible);
        ticks = hobix::ScheduleTimeout(ticks);
    }
}

void Yield() {
    typedef void (*YieldFn)();
    hobix::BaseFn<YieldFn>(hobix::kBaseYield)();
}

int ThreadGroup::Entry(void* argument) {
    Slot* slot = static_cast<Slot*>(argument);
    ThreadGroup* group = slot->group;
    {
        hobix::CxxEntryScope scope;
        try {
            group->routine_(group->context_, slot->index);
        } catch (...) {
            // A test routine that throws has failed its own checks already.
        }
    }
    // Pairs with the acquire load in Join, which then sees all the routine wrote.
    __atomic_add_fetch(&group->finished_, 1, __ATOMIC_RELEASE);
    // A kernel thread may not return before kthread_stop() is called for it.
    while (!hobix::KernelFn<ShouldStopFn>(hobix::kKKthreadShouldStop)()) {
        hobix::SetCurrentTaskState(kTaskInterruptible);
        // Tested again after the state change, so a stop request arriving in between is not slept
        // through.
        if (!hobix::KernelFn<ShouldStopFn>(hobix::kKKthreadShouldStop)()) hobix::ScheduleTimeout(10);
        hobix::SetCurrentTaskState(0);
    }
    return 0;
}

u32 ThreadGroup::Start(u32 count, ThreadRoutine routine, void* context) {
    routine_ = routine;
    context_ = context;
    if (count > kMaxThreads) count = kMaxThreads;
    for (u32 i = 0; i < count; ++i) {
        slots_[i] = Slot{this, i};
        void* task = hobix::KernelFn<CreateFn>(hobix::kKKthreadCreate)(Entry, &slots_[i], -1, "gazo_kt%u", i);
        if (IsError(task)) break;
        tasks_[started_++] = task;
    }
    for (u32 i = 0; i < started_; ++i) hobix::WakeUpTask(tasks_[i]);
    return started_;
}

bool ThreadGroup::Join(u32 timeoutMs) {
    const u64 deadline = NowMs() + timeoutMs;
    bool inTime = true;
    while (__atomic_load_n(&finished_, __ATOMIC_ACQUIRE) < started_) {
        // Lateness only changes the result; the loop still waits for every routine.
        if (inTime && NowMs() > deadline) inTime = false;
        SleepMs(1);
    }
    for (u32 i = 0; i < started_; ++i) hobix::KernelFn<StopFn>(hobix::kKKthreadStop)(tasks_[i]);
    joined_ = true;
    return inTime;
}

ThreadGroup::~ThreadGroup() {
    if (!joined_ && started_) Join(0);
}

}  // namespace ktest
