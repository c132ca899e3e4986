// Benchmarks of the push lock and rundown protection against the kernel's
// own primitives, measured in the same run: selftest=kmodel_bench. Prints
// "gazo-bench:" lines; the ratios are ours over the baseline's.
#include "BenchReport.h"
#include "KernelTest.h"
#include "KernelThreads.h"
#include "kernel/PushLock.h"
#include "kernel/Rundown.h"
#include "runtime/DebugCounters.h"
#include "runtime/SleepCheck.h"

extern "C" {
void gazo_bench_down_read(void);
void gazo_bench_up_read(void);
void gazo_bench_down_write(void);
void gazo_bench_up_write(void);
unsigned long long gazo_bench_now_ns(void);
}

namespace {

using ktest::Report;

constexpr u32 kUncontended = 500000;
constexpr u32 kThreads = 8;
constexpr u32 kContendedPerThread = 200000;

// One lock serves the uncontended and the contended push lock runs, so it has to be back at rest
// after each of them; Load checks that at the end.
PushLock gLock;

// Picoseconds per operation, the best of three runs after a warm-up run.
template <typename Body>
u64 TimePerOp(u32 rounds, Body body) {
    u64 best = ~0ull;
    for (int run = 0; run < 4; ++run) {
        const u64 start = gazo_bench_now_ns();
        for (u32 i = 0; i < rounds; ++i) {
            // The yield lies inside the timed stretch, but both sides of a ratio pay for it alike:
            // at 500000 rounds it runs 123 times per run, at i = 0, 4096, 8192 and so on.
            if (i % 4096 == 0) ktest::Yield();
            body();
        }
        // Scaled to picoseconds before the division, because whole nanoseconds would be too coarse
        // for a short pair: 12340000 ns over 500000 rounds gives 24680 ps, not 24 ns.
        const u64 ps = (gazo_bench_now_ns() - start) * 1000 / rounds;
        if (run > 0 && ps < best) best = ps;
    }
    return best;
}

struct Contended {
    bool pushLock;
    u64 shared;  // read under the shared hold, written under the exclusive one
};

void ContendedThread(void* context, u32 index) {
    Contended* c = static_cast<Contended*>(context);
    // The seed depends on the index alone, so a thread draws the same sequence of shared and
    // exclusive holds in the push lock run and in the baseline run.
    u32 seed = 0x9E3779B9u * (index + 1);
    u64 sink = 0;
    for (u32 i = 0; i < kContendedPerThread; ++i) {
        if (i % 256 == 0) ktest::Yield();
        seed = seed * 1103515245u + 12345u;
        // Takes the draw from the upper bits, since the low bits of such a generator repeat after
        // short periods. One remainder in ten means exclusive, which gives the 90 to 10 mix.
        const bool exclusive = (seed >> 16) % 10 == 0;
        if (c->pushLock) {
            if (exclusive) {
                PushLockAcquireExclusive(&gLock, true);
                ++c->shared;
            } else {
                PushLockAcquireShared(&gLock, true);
                sink += __atomic_load_n(&c->shared, __ATOMIC_RELAXED);
            }
            PushLockRelease(&gLock);
        } else {
            if (exclusive) {
                gazo_bench_down_write();
                ++c->shared;
                gazo_bench_up_write();
            } else {
                gazo_bench_down_read();
                sink += __atomic_load_n(&c->shared, __ATOMIC_RELAXED);
                gazo_bench_up_read();
            }
        }
    }
    // Makes the sum count as used, so the compiler cannot drop it together with the additions in
    // the loop.
    asm volatile("" ::"r"(sink));
}

u64 ContendedNs(bool pushLock) {
    Contended c{pushLock, 0};
    ktest::ThreadGroup group;
    // The measured time runs from before the first thread starts until the join returns, so thread
    // creation and exit are part of it for both locks.
    const u64 start = gazo_bench_now_ns();
    group.Start(kThreads, ContendedThread, &c);
    group.Join(600000);
    return gazo_bench_now_ns() - start;
}

void Load(Report& report) {
    PushLockInitialize(&gLock);
    hobix::DebugCounters::Instance().CountPushLock(&gLock);
    // The product has no sleep checks; measure what it runs.
    hobix::EnableSleepChecks(false);

    const u64 exclusive = TimePerOp(kUncontended, [] {
        PushLockAcquireExclusive(&gLock, true);
        PushLockRelease(&gLock);
    });
    const u64 rwsemWrite = TimePerOp(kUncontended, [] {
        gazo_bench_down_write();
        gazo_bench_up_write();
    });
    ktest::PrintBenchRatio("uncontended_exclusive_pair", exclusive, rwsemWrite, "ps");
    const u64 shared = TimePerOp(kUncontended, [] {
        PushLockAcquireShared(&gLock, true);
        PushLockRelease(&gLock);
    });
    const u64 rwsemRead = TimePerOp(kUncontended, [] {
        gazo_bench_down_read();
        gazo_bench_up_read();
    });
    ktest::PrintBenchRatio("uncontended_shared_pair", shared, rwsemRead, "ps");

    // Alternate the two a few times so neither gets a warmer machine.
    u64 oursTotal = 0, baseTotal = 0;
    for (int round = 0; round < 3; ++round) {
        oursTotal += ContendedNs(true);
        baseTotal += ContendedNs(false);
    }
    // Each total covers three runs: dividing by 3 gives the mean in nanoseconds, by 1000 the
    // microseconds that are printed.
    ktest::PrintBenchRatio("contended_8_threads_90_10", oursTotal / 3 / 1000, baseTotal / 3 / 1000, "us");

    // Static storage lets the captureless lambdas below reach both objects, and starts them at
    // zero.
    static RundownRef ref;
    static u32 plain;
    const u64 rundown = TimePerOp(kUncontended, [] {
        if (AcquireRundown(&ref)) ReleaseRundown(&ref, 1);
    });
    const u64 atomics = TimePerOp(kUncontended, [] {
        // The baseline is the bare cost of entering and leaving: two atomic operations with
        // acquire and release order, with no test for a refusal.
        __atomic_add_fetch(&plain, 2, __ATOMIC_ACQUIRE);
        __atomic_sub_fetch(&plain, 2, __ATOMIC_RELEASE);
    });
    ktest::PrintBenchRatio("rundown_acquire_release", rundown, atomics, "ps");

    hobix::EnableSleepChecks(true);
    report.Check(gLock.Value == 0, "bench_lock_idle_after");
    ListHeadCheckEmpty(&gLock);
    hobix::DebugCounters::Instance().UncountPushLock(&gLock);
}

}  // namespace

GAZO_KTEST_SUITE("kmodel_bench", Load, nullptr);
