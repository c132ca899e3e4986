// Kernel threads for in-kernel test suites: start n threads running one
// routine, wait for all of them (bounded), stop them.
#pragma once
#include "runtime/Types.h"

namespace ktest {

typedef void (*ThreadRoutine)(void* context, u32 index);

class ThreadGroup {
public:
    static constexpr u32 kMaxThreads = 16;
    // Starts count threads (named gazo_kt<index>); returns how many started.
    u32 Start(u32 count, ThreadRoutine routine, void* context);
    // Waits up to timeoutMs for every started routine to return, then stops
    // the threads; false when some routine did not finish in time (the
    // group then still waits for them, since their code is module code).
    bool Join(u32 timeoutMs);
    // The bound for a load test's threads: past it they are taken as hung.
    // It is no timing goal: the debug kernel on a loaded host takes several
    // times as long for the same work as a plain kernel on an idle one.
    static constexpr u32 kHungMs = 600000;
    ~ThreadGroup();

    struct Slot {
        ThreadGroup* group;
        u32 index;
    };

private:
    static int Entry(void* slot);
    ThreadRoutine routine_ = nullptr;
    void* context_ = nullptr;
    void* tasks_[kMaxThreads] = {};
    Slot slots_[kMaxThreads] = {};
    u32 started_ = 0;
    u32 finished_ = 0;
    bool joined_ = false;
};

// Milliseconds as the kernel's tick counter sees them.
u64 NowMs();
void SleepMs(u32 ms);
// Gives the processor away: Debian's kernels preempt kernel code only at
// voluntary points, so busy test loops must offer them.
void Yield();

}  // namespace ktest
