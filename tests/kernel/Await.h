// Bounded waits of the in-kernel test suites: a test waits for the condition
// it checks instead of sleeping a fixed time and hoping it has come true.
#pragma once
#include "KernelThreads.h"

namespace ktest {

// Polls condition() every pollMs (sleeping between polls) until it holds or
// timeoutMs have passed; returns its last value. Process context only.
template <typename Condition>
bool Await(u32 timeoutMs, Condition condition, u32 pollMs = 1) {
    const u64 deadline = NowMs() + timeoutMs;
    while (!condition()) {
        if (NowMs() > deadline) return condition();
        SleepMs(pollMs);
    }
    return true;
}

}  // namespace ktest
