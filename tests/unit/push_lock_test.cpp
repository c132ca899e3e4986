// Push locks and rundown protection: exact value-word states, the order in
// which waiters are granted, the consistency stops, and a contended stress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host/HostBackend.h"
#include "host/HostScheduler.h"
#include "kernel/PushLock.h"
#include "runtime/BugCheck.h"
#include "kernel/Rundown.h"
#include "runtime/SleepCheck.h"

namespace {

using namespace std::chrono_literals;

class PushLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        host::InstallSchedulerImports();
        PushLockInitialize(&lock);
    }
    // Other threads change the word while the tests look at it, so it is read atomically.
    u64 Value() const { return __atomic_load_n(&lock.Value, __ATOMIC_ACQUIRE); }
    // Waits until n wait blocks sit in the lock's queue.
    void AwaitQueued(size_t n) {
        // Polls for at least two seconds in total, so a waiter that never queues gives a failure
        // instead of a hang.
        for (int i = 0; i < 20000; ++i) {
            if (Queued() == n) return;
            std::this_thread::sleep_for(100us);
        }
        // FAIL returns from this helper only; the calling test carries on after it.
        FAIL() << "waiters never queued: " << Queued() << " of " << n;
    }
    size_t Queued() {
        // Read the queue under the list lock, as the lock's own code does.
        for (;;) {
            u64 v = Value();
            // Someone else holds the list lock, so spin and read the word afresh.
            if (v & kPushLockListLocked) continue;
            if (__atomic_compare_exchange_n(&lock.Value, &v, v | kPushLockListLocked, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE))
                break;
        }
        size_t n = ListLength(&lock.Waiters);
        // Clears just the list-lock bit with an atomic AND. Storing the old value back would lose
        // changes other threads made to the remaining bits during the walk.
        __atomic_fetch_and(&lock.Value, ~kPushLockListLocked, __ATOMIC_RELEASE);
        return n;
    }
    PushLock lock;
};

TEST_F(PushLockTest, ValueWordStates) {
    EXPECT_TRUE(PushLockAcquireShared(&lock, false));
    EXPECT_TRUE(PushLockAcquireShared(&lock, false));
    // Each share adds 0x10 and the locked bit is 0x1, so two shares give 0x21 and one gives 0x11.
    // An exclusive hold is the locked bit alone, with no share count.
    EXPECT_EQ(Value(), 0x21u);
    PushLockRelease(&lock);
    EXPECT_EQ(Value(), 0x11u);
    PushLockRelease(&lock);
    EXPECT_EQ(Value(), 0u);

    EXPECT_TRUE(PushLockAcquireExclusive(&lock, false));
    EXPECT_EQ(Value(), 0x1u);
    EXPECT_FALSE(PushLockAcquireExclusive(&lock, false));
    EXPECT_FALSE(PushLockAcquireShared(&lock, false));
    EXPECT_EQ(Value(), 0x1u) << "a refused try must leave the word alone";
    PushLockRelease(&lock);
    EXPECT_EQ(Value(), 0u);

    // A share refuses an exclusive try without changing the word.
    EXPECT_TRUE(PushLockAcquireShared(&lock, false));
    EXPECT_FALSE(PushLockAcquireExclusive(&lock, false));
    EXPECT_EQ(Value(), 0x11u);
    PushLockRelease(&lock);
}

// One waiting thread per role; each records the order in which it got in.
struct Waiter {
    std::thread thread;
    std::atomic<bool> acquired{false};
    std::atomic<bool> release{false};
    // The thread keeps a pointer to this object, so the Waiter must stay in place until Finish has
    // joined it.
    void Start(PushLock* lock, bool exclusive) {
        thread = std::thread([this, lock, exclusive] {
            if (exclusive)
                PushLockAcquireExclusive(lock, true);
            else
                PushLockAcquireShared(lock, true);
            // Set only once the lock is held, so a test that sees false knows the thread has not
            // got in.
            acquired = true;
            while (!release) std::this_thread::sleep_for(50us);
            PushLockRelease(lock);
        });
    }
    // Must run before the Waiter is destroyed, because destroying a std::thread that is still
    // joinable ends the process.
    void Finish() {
        release = true;
        thread.join();
    }
};

bool Eventually(const std::atomic<bool>& flag) {
    // Waits at least two seconds before giving up, then returns the flag's latest value so that
    // the caller can assert on it.
    for (int i = 0; i < 20000 && !flag; ++i) std::this_thread::sleep_for(100us);
    return flag;
}

TEST_F(PushLockTest, ExclusiveWaiterFirstIsWokenAloneThenSharesTogether) {
    PushLockLockExclusive(&lock);
    Waiter x, s1, s2;
    x.Start(&lock, true);
    // Waiting for each thread to queue before starting the next fixes the queue order as x, s1,
    // s2. Without it the scheduler would decide the order.
    AwaitQueued(1);
    s1.Start(&lock, false);
    AwaitQueued(2);
    s2.Start(&lock, false);
    AwaitQueued(3);
    // The mask drops the share count, which sits above the low four bits, and leaves only flags to
    // compare.
    EXPECT_EQ(Value() & 0xF, kPushLockLocked | kPushLockWaiters);

    PushLockUnlock(&lock);
    ASSERT_TRUE(Eventually(x.acquired));
    // Nothing signals that a thread was not woken, so the pause gives a wrongly granted share time
    // to show itself before the checks.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(s1.acquired);
    EXPECT_FALSE(s2.acquired);
    EXPECT_EQ(Queued(), 2u);

    x.Finish();
    ASSERT_TRUE(Eventually(s1.acquired));
    ASSERT_TRUE(Eventually(s2.acquired));
    // An exact match also proves that the waiters bit, 0x2, was cleared when the last queued share
    // was granted.
    EXPECT_EQ(Value(), 0x21u) << "both shares granted, no waiters left";
    s1.Finish();
    s2.Finish();
    EXPECT_EQ(Value(), 0u);
}

TEST_F(PushLockTest, SharesAroundABlockedExclusiveWaiterAreGrantedInOneWalk) {
    PushLockLockExclusive(&lock);
    Waiter s1, x, s2;
    // Here the exclusive waiter sits between two shares. The release must grant s1, step over x
    // and reach s2 in the same walk.
    s1.Start(&lock, false);
    AwaitQueued(1);
    x.Start(&lock, true);
    AwaitQueued(2);
    s2.Start(&lock, false);
    AwaitQueued(3);

    PushLockUnlock(&lock);
    ASSERT_TRUE(Eventually(s1.acquired));
    ASSERT_TRUE(Eventually(s2.acquired));
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(x.acquired);
    // 0x20 for the two shares, 0x2 for the waiters bit and 0x1 for the locked bit.
    EXPECT_EQ(Value(), 0x23u) << "two shares, the exclusive waiter still queued";

    s1.Finish();
    // s2 still holds its share, so one release is not enough to let x in. Only the last share's
    // release may grant it.
    EXPECT_FALSE(x.acquired);
    s2.Finish();
    ASSERT_TRUE(Eventually(x.acquired));
    EXPECT_EQ(Value(), 0x1u);
    x.Finish();
    EXPECT_EQ(Value(), 0u);
}

// 8 threads, 90% shared and 10% exclusive, very short holds so that waiters
// queue while owners leave: a waiter queuing on a lock that has just become
// free would sleep forever and the test would time out.
TEST_F(PushLockTest, StressSharedExclusiveMix) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::atomic<int> readers{0}, writers{0}, violations{0};
    std::atomic<u64> exclusiveCount{0};
    u64 guarded = 0;  // written only under the exclusive hold
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A different seed for each thread keeps them from running the same sequence of
            // operations.
            unsigned seed = 0x9E3779B9u * (t + 1);
            for (int i = 0; i < kRounds; ++i) {
                seed = seed * 1103515245u + 12345u;
                // Uses the higher bits, since the low bits of a linear congruential generator
                // repeat after short periods.
                const bool exclusive = (seed >> 16) % 10 == 0;
                const bool tryOnly = (seed >> 8) % 16 == 0;
                if (exclusive) {
                    // A refused try holds nothing, so it must skip the release at the end of the
                    // loop.
                    if (!PushLockAcquireExclusive(&lock, !tryOnly)) continue;
                    // Each side counts itself in before looking at the other's counter, so an
                    // overlap is noticed by whichever comes second. A non-zero old writer count
                    // means two exclusive holders.
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) violations++;
                    // A plain increment on purpose: if two exclusive holds overlapped, an update
                    // could be lost and the total would fall behind the atomic count checked at
                    // the end.
                    ++guarded;
                    exclusiveCount++;
                    // Counted out before the release; done afterwards, the next owner could see a
                    // stale writer and report a false violation.
                    writers.fetch_sub(1);
                } else {
                    if (!PushLockAcquireShared(&lock, !tryOnly)) continue;
                    readers.fetch_add(1);
                    if (writers.load() != 0) violations++;
                    readers.fetch_sub(1);
                }
                PushLockRelease(&lock);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(guarded, exclusiveCount.load());
    EXPECT_EQ(Value(), 0u);
    EXPECT_TRUE(IsListEmpty(&lock.Waiters));
}

TEST_F(PushLockTest, ConsistencyStops) {
    struct Case {
        const char* name;
        void (*corrupt)(PushLock*);
        void (*run)(PushLock*);
        u32 code;
    } cases[] = {
        {"wake with a dead lock", [](PushLock* l) { l->Magic = 0; },
         [](PushLock* l) { PushLockWakeWaiters(l, kPushLockWaking | kPushLockListLocked); }, hobix::kBugPushLockMagic},
        {"destroy a dead lock", [](PushLock* l) { l->Magic = 1; }, [](PushLock* l) { ListHeadCheckEmpty(l); },
         hobix::kBugPushLockWakeBlockMagic},
        {"destroy with a waiter left",
         [](PushLock* l) {
             static LIST_ENTRY stale;
             InsertTailList(&l->Waiters, &stale);
         },
         [](PushLock* l) { ListHeadCheckEmpty(l); }, hobix::kBugListNotEmpty},
    };
    // Each case damages its own new lock, so neither the damage nor a stop halfway through affects
    // the next case or the fixture's lock.
    for (const Case& c : cases) {
        PushLock l;
        PushLockInitialize(&l);
        c.corrupt(&l);
        try {
            c.run(&l);
            // ADD_FAILURE rather than FAIL, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no stop";
        } catch (const host::BugCheckRaised& stop) {
            EXPECT_EQ(stop.code, c.code) << c.name;
        }
    }
    PushLock clean;
    PushLockInitialize(&clean);
    ListHeadCheckEmpty(&clean);
    // A successful check also clears the magic, which marks the lock as dead for later use.
    EXPECT_EQ(clean.Magic, 0u);
}

TEST_F(PushLockTest, WakingABlockWithoutMagicStops) {
    PushLockWaitBlock block{};
    block.Magic = 0x1234;
    try {
        PushLockWakeWaitBlock(&block);
        FAIL() << "no stop";
    } catch (const host::BugCheckRaised& stop) {
        EXPECT_EQ(stop.code, hobix::kBugPushLockWakeBlockMagic);
        // The stop reports the magic it found, so a crash report shows what overwrote the block.
        EXPECT_EQ(stop.arg2, 0x1234u);
    }
}

// Sleeping acquires from atomic context stop at once in test builds, even
// when the lock is free; tries are allowed anywhere.
TEST_F(PushLockTest, SleepingAcquireInAtomicContextStops) {
    for (bool exclusive : {false, true}) {
        host::SetAtomicContext(true);
        // The try runs first to show that the atomic context alone is no reason to stop.
        EXPECT_TRUE(exclusive ? PushLockAcquireExclusive(&lock, false) : PushLockAcquireShared(&lock, false));
        PushLockRelease(&lock);
        try {
            exclusive ? PushLockAcquireExclusive(&lock, true) : PushLockAcquireShared(&lock, true);
            ADD_FAILURE() << "no stop";
        } catch (const host::BugCheckRaised& stop) {
            EXPECT_EQ(stop.code, hobix::kBugSleepInAtomic);
        }
        // The setting lives outside the fixture, so it has to be put back before the next round
        // and the next test.
        host::SetAtomicContext(false);
    }
    // Zero shows that the stop came before the sleeping acquire touched the word.
    EXPECT_EQ(Value(), 0u);
}

class RundownTest : public ::testing::Test {
protected:
    void SetUp() override { host::InstallSchedulerImports(); }
    RundownRef ref{};
};

TEST_F(RundownTest, NoReferencesReturnsAtOnceAndRefusesLaterAcquires) {
    WaitForRundown(&ref);
    EXPECT_FALSE(AcquireRundown(&ref));
    // Bit 0 marks that a rundown has begun. With no references left, it is all that remains, and
    // it makes later acquires fail.
    EXPECT_EQ(ref.Count, 1u);
}

TEST_F(RundownTest, LastReleaseWakesTheWaiter) {
    ASSERT_TRUE(AcquireRundown(&ref));
    ASSERT_TRUE(AcquireRundown(&ref));
    ASSERT_TRUE(AcquireRundown(&ref));
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        WaitForRundown(&ref);
        done = true;
    });
    while (!(__atomic_load_n(&ref.Count, __ATOMIC_ACQUIRE) & 1)) std::this_thread::yield();
    EXPECT_FALSE(AcquireRundown(&ref));
    // Drops two of the three references in one call; the waiter must sleep on until the third is
    // gone.
    ReleaseRundown(&ref, 2);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(done);
    ReleaseRundown(&ref, 1);
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(ref.Task, RUNDOWN_DRAINED);
}

TEST_F(RundownTest, OverReleaseStops) {
    ASSERT_TRUE(AcquireRundown(&ref));
    try {
        ReleaseRundown(&ref, 2);
        FAIL() << "no stop";
    } catch (const host::BugCheckRaised& stop) {
        EXPECT_EQ(stop.code, hobix::kBugRundownOverRelease);
        // One reference counts as 2 because bit 0 is taken by the rundown mark.
        EXPECT_EQ(stop.arg2, 2u) << "the count before the release";
    }
}

TEST_F(RundownTest, DrainUnderLoad) {
    for (int round = 0; round < 50; ++round) {
        // A rundown is final for its reference, so each round needs a new one.
        RundownRef r{};
        std::atomic<bool> stop{false};
        std::atomic<int> inside{0}, lateEntries{0};
        std::atomic<bool> drained{false};
        std::vector<std::thread> users;
        for (int t = 0; t < 6; ++t) {
            users.emplace_back([&] {
                while (!stop) {
                    // After the rundown this fails each time, and the thread keeps trying until
                    // `stop` is set.
                    if (!AcquireRundown(&r)) continue;
                    inside++;
                    // `drained` is set only after the wait has returned, so seeing it while
                    // holding a reference means an acquire got through too late.
                    if (drained) lateEntries++;
                    inside--;
                    ReleaseRundown(&r, 1);
                }
            });
        }
        std::this_thread::sleep_for(1ms);
        WaitForRundown(&r);
        drained = true;
        EXPECT_EQ(inside.load(), 0);
        // Set after the drain, so the threads go on attempting acquires against a finished rundown
        // for a while.
        stop = true;
        for (auto& u : users) u.join();
        EXPECT_EQ(lateEntries.load(), 0);
        EXPECT_EQ(r.Count, 1u);
    }
}

}  // namespace
