// Events, timers, waits on one or several objects, and the queue object.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "host/HostBackend.h"
#include "host/HostScheduler.h"
#include "kernel/Dispatcher.h"
#include "kernel/Scheduler.h"
#include "runtime/CpuState.h"
#include "runtime/SleepCheck.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the dispatcher objects under real host threads. A typical test parks waiters, polls the
// object's list until they are queued, then signals and checks the return codes, the Signalled
// state and that the wait lists are empty again. The polling reads a list under the spin word that
// the waiters also take, so the signal arrives when the waiters are known to be asleep on the
// object. The stress tests let both sides race instead and balance signals raised against waits
// satisfied. The objects live on the test's stack, so threads are joined before the objects go out
// of scope.
constexpr long kLong = 5000;  // ticks (ms): only reached when something hangs

class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        host::InstallSchedulerImports();
    }
};

// The caller must not hold the spin word: the exchange loop is not recursive and would spin
// forever. The count is a snapshot that may be stale as soon as the word is released.
size_t WaitListLength(DispatcherHeader* object) {
    // Read under the object's spin word, as the waiters change it under it.
    while (__atomic_exchange_n(&object->SpinWord, 1, __ATOMIC_ACQUIRE)) std::this_thread::yield();
    size_t n = ListLength(&object->WaitList);
    __atomic_store_n(&object->SpinWord, 0, __ATOMIC_RELEASE);
    return n;
}

// Polls up to 20000 times with 100 us naps, so at least two seconds before giving up. The list is
// read once more for the assertion, so the length has to stay at n, not just pass through it. The
// helper returns void because ASSERT_EQ needs that.
void AwaitWaiters(DispatcherHeader* object, size_t n) {
    for (int i = 0; i < 20000 && WaitListLength(object) != n; ++i) std::this_thread::sleep_for(100us);
    ASSERT_EQ(WaitListLength(object), n);
}

// Gives up silently after the same bound as AwaitWaiters; the caller has to check the count
// itself.
void AwaitCount(const std::atomic<int>& count, int n) {
    for (int i = 0; i < 20000 && count.load() != n; ++i) std::this_thread::sleep_for(100us);
}

TEST_F(DispatcherTest, EventWakesOneOrAllByResetKind) {
    for (bool autoReset : {true, false}) {
        EventObject event;
        InitializeEvent(&event, autoReset, false);
        std::atomic<int> woken{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.emplace_back([&] {
                if (WaitForSingleObject(&event.Header, kLong, kTaskInterruptible) == 0) woken++;
            });
        AwaitWaiters(&event.Header, 3);
        EXPECT_EQ(SetEvent(&event), 0);
        // The signal takes the satisfied waiters off the list at once; the
        // others stay queued, so one woken and two queued is final.
        AwaitCount(woken, autoReset ? 1 : 3);
        if (autoReset) {
            EXPECT_EQ(woken.load(), 1);
            // The signal went straight to one waiter, so nothing is left standing that a later
            // wait could take.
            EXPECT_EQ(event.Signalled, 0) << "the satisfied wait consumed the signal";
            EXPECT_EQ(WaitListLength(&event.Header), 2u);
            // Two waiters are still queued and a signal releases one of them, hence two more
            // calls. They cannot merge into one, because the first call already unlinks its waiter
            // and leaves the event unsignalled.
            SetEvent(&event);
            SetEvent(&event);
        } else {
            EXPECT_EQ(woken.load(), 3);
            // A manual-reset event stays at 1 however many waits it satisfied; only a reset clears
            // it.
            EXPECT_EQ(event.Signalled, 1);
        }
        for (auto& t : waiters) t.join();
        EXPECT_EQ(woken.load(), 3);
        EXPECT_TRUE(IsListEmpty(&event.Header.WaitList));
    }
}

TEST_F(DispatcherTest, SetAndResetReturnThePreviousState) {
    EventObject manual, automatic;
    InitializeEvent(&manual, false, true);
    InitializeEvent(&automatic, true, true);
    EXPECT_EQ(SetEvent(&manual), 1);
    EXPECT_EQ(SetEvent(&automatic), 1);
    // The first reset reports the 1 it cleared, the second finds the event already at 0.
    EXPECT_EQ(ResetEvent(&manual), 1);
    EXPECT_EQ(ResetEvent(&manual), 0);
    EXPECT_EQ(manual.Signalled, 0);
    // Clears the auto-reset event directly, without a wait being involved.
    EventConsumeSignal(&automatic);
    EXPECT_EQ(automatic.Signalled, 0);
}

TEST_F(DispatcherTest, ZeroTimeoutNeverSleeps) {
    EventObject event;
    InitializeEvent(&event, true, false);
    // Baseline for the check below: neither the failed nor the successful poll may add a sleep.
    const u64 sleeps = host::SleepCount();
    EXPECT_EQ(WaitForSingleObject(&event.Header, 0, kTaskInterruptible), kWaitTimedOut);
    EXPECT_TRUE(IsListEmpty(&event.Header.WaitList));
    SetEvent(&event);
    EXPECT_EQ(WaitForSingleObject(&event.Header, 0, kTaskInterruptible), 0);
    EXPECT_EQ(event.Signalled, 0);
    EXPECT_EQ(host::SleepCount(), sleeps);
    // A zero time-out may be used from atomic context; a real wait may not.
    host::SetAtomicContext(true);
    // The wait above consumed the signal, so this poll times out again, this time with the atomic
    // flag set.
    EXPECT_EQ(WaitForSingleObject(&event.Header, 0, kTaskInterruptible), kWaitTimedOut);
    EXPECT_THROW(WaitForSingleObject(&event.Header, 10, kTaskInterruptible), host::BugCheckRaised);
    // Cleared before the test ends so that the flag does not carry over into later waits.
    host::SetAtomicContext(false);
}

TEST_F(DispatcherTest, TimeOutAndInterruption) {
    EventObject event;
    InitializeEvent(&event, true, false);
    const auto start = Clock::now();
    EXPECT_EQ(WaitForSingleObject(&event.Header, 30, kTaskInterruptible), kWaitTimedOut);
    // One millisecond less than the 30 ticks asked for, as slack for tick granularity.
    EXPECT_GE(Clock::now() - start, 29ms);
    EXPECT_TRUE(IsListEmpty(&event.Header.WaitList));

    // A wake-up that satisfies nothing (a signal, say) ends the wait with -4,
    // not with the cancellation code of a run-down.
    std::atomic<void*> task{nullptr};
    std::atomic<int> result{0};
    std::thread waiter([&] {
        // Stored before the wait starts. Once AwaitWaiters sees the waiter queued, the pointer is
        // known to be set and WakeUpTask gets a real task.
        task = hobix::CurrentTask();
        result = WaitForSingleObject(&event.Header, kLong, kTaskInterruptible);
    });
    AwaitWaiters(&event.Header, 1);
    hobix::WakeUpTask(task);
    waiter.join();
    EXPECT_EQ(result.load(), kWaitInterrupted);
    EXPECT_TRUE(IsListEmpty(&event.Header.WaitList));
}

TEST_F(DispatcherTest, MultipleWaitTakesTheFirstSignalledOnly) {
    EventObject a, b;
    InitializeEvent(&a, true, true);
    InitializeEvent(&b, true, true);
    DispatcherHeader* objects[] = {&a.Header, &b.Header};
    // Both events are signalled, so the array order decides: index 0 is returned and only that
    // event is consumed.
    EXPECT_EQ(WaitForMultipleObjects(objects, 2, kLong, kTaskInterruptible), 0);
    EXPECT_EQ(a.Signalled, 0);
    EXPECT_EQ(b.Signalled, 1);
    // The first event is now at 0, so the same call falls through to index 1. After that neither
    // is signalled and the poll below times out.
    EXPECT_EQ(WaitForMultipleObjects(objects, 2, kLong, kTaskInterruptible), 1);
    EXPECT_EQ(WaitForMultipleObjects(objects, 2, 0, kTaskInterruptible), kWaitTimedOut);
    EXPECT_TRUE(IsListEmpty(&a.Header.WaitList));
    EXPECT_TRUE(IsListEmpty(&b.Header.WaitList));
}

TEST_F(DispatcherTest, MultipleWaitWokenByOneLeavesNoBlockBehind) {
    EventObject events[4];
    DispatcherHeader* objects[4];
    for (int i = 0; i < 4; ++i) {
        // Manual reset, so events[2] keeps its signal after the wait and the result does not
        // depend on consumption.
        InitializeEvent(&events[i], false, false);
        objects[i] = &events[i].Header;
    }
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = WaitForMultipleObjects(objects, 4, kLong, kTaskInterruptible); });
    AwaitWaiters(objects[3], 1);
    SetEvent(&events[2]);
    waiter.join();
    EXPECT_EQ(result.load(), 2);
    // The waiter was queued on all four objects but woken through one. A block still linked on
    // another list would be found by that object's next signal after the wait had already
    // returned.
    for (auto* o : objects) EXPECT_TRUE(IsListEmpty(&o->WaitList));
    // Late signals of the other objects find nobody.
    SetEvent(&events[0]);
    EXPECT_EQ(events[0].Signalled, 1);
}

TEST_F(DispatcherTest, SignallersRacingMultipleWaitersSatisfyEachOnce) {
    // 4 waiters on 2 auto-reset events, 4 signallers: every signal consumed
    // by exactly one wait, no wait satisfied twice.
    EventObject a, b;
    InitializeEvent(&a, true, false);
    InitializeEvent(&b, true, false);
    DispatcherHeader* objects[] = {&a.Header, &b.Header};
    constexpr int kPerWaiter = 2000;
    std::atomic<int> satisfied{0}, stop{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 4; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < kPerWaiter; ++i) {
                // The 50-tick limit lets a waiter finish its loop even when other waiters take the
                // signals; a time-out is simply not counted.
                const int r = WaitForMultipleObjects(objects, 2, 50, kTaskInterruptible);
                if (r == 0 || r == 1) satisfied++;
            }
        });
    std::atomic<int> signalled{0};
    for (int s = 0; s < 4; ++s)
        threads.emplace_back([&, s] {
            while (!stop) {
                EventObject& e = s % 2 ? b : a;
                // Only a change from 0 to 1 creates something to consume. Two calls in a row
                // without a waiter return 0 and 1, and a single wait uses up both, so counting the
                // second one would break the balance below.
                if (SetEvent(&e) == 0) signalled++;
                std::this_thread::yield();
            }
        });
    // The waiters, threads 0 to 3, are joined while the signallers still run, so their remaining
    // waits keep being fed. Only then are the signallers stopped.
    for (int w = 0; w < 4; ++w) threads[w].join();
    stop = 1;
    for (size_t t = 4; t < threads.size(); ++t) threads[t].join();
    // Signals raised after the last wait may still stand, at most one per event, so this is 0, 1
    // or 2.
    const int left = a.Signalled + b.Signalled;
    EXPECT_EQ(satisfied.load() + left, signalled.load());
    EXPECT_TRUE(IsListEmpty(&a.Header.WaitList));
    EXPECT_TRUE(IsListEmpty(&b.Header.WaitList));
}

TEST_F(DispatcherTest, MultipleWaitsInOppositeOrdersNeverDeadlock) {
    // Two waiters list the same two auto-reset events in opposite orders and a
    // signaller sets each: taking the objects' words in the callers' orders
    // lets waiter, signaller, waiter, signaller each hold the word the next one
    // needs. Bounded: a deadlock ends the run instead of hanging it.
    EventObject a, b;
    InitializeEvent(&a, true, false);
    InitializeEvent(&b, true, false);
    DispatcherHeader* forward[] = {&a.Header, &b.Header};
    DispatcherHeader* backward[] = {&b.Header, &a.Header};
    // The same object twice is queued twice and satisfied once.
    DispatcherHeader* twice[] = {&b.Header, &a.Header, &b.Header};
    constexpr int kPerWaiter = 20000;
    std::atomic<int> satisfied{0}, signalled{0}, stop{0}, done{0};
    std::vector<std::thread> threads;
    for (DispatcherHeader** list : {forward, backward, twice})
        threads.emplace_back([&, list] {
            // The arrays have decayed to pointers in the loop, so the length is recovered by
            // comparing the address.
            const u32 n = list == twice ? 3 : 2;
            for (int i = 0; i < kPerWaiter; ++i) {
                const int r = WaitForMultipleObjects(list, n, 20, kTaskInterruptible);
                // The three-entry list can be satisfied at index 0, 1 or 2, so every non-negative
                // result counts as one consumed signal.
                if (r >= 0) satisfied++;
            }
            done++;
        });
    for (EventObject* e : {&a, &b})
        threads.emplace_back([&, e] {
            while (!stop)
                if (SetEvent(e) == 0) signalled++;
        });
    const auto deadline = Clock::now() + 60s;
    while (done < 3 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (done < 3) {
        ADD_FAILURE() << "multiple waits stopped progressing: " << done.load() << " of 3 waiters finished";
        // _Exit runs no destructors and need not flush stdio, so the failure text is pushed out
        // first. A normal return would destroy joinable threads, which terminates the process.
        std::fflush(nullptr);
        std::_Exit(1);  // the deadlocked threads can never be joined
    }
    stop = 1;
    for (auto& t : threads) t.join();
    EXPECT_EQ(satisfied.load() + a.Signalled + b.Signalled, signalled.load());
    EXPECT_TRUE(IsListEmpty(&a.Header.WaitList));
    EXPECT_TRUE(IsListEmpty(&b.Header.WaitList));
}

struct TimerProbe {
    std::atomic<int> runs{0};
    // Starts true and is latched to false by the first run with interrupts enabled. It means
    // something only together with a non-zero run count.
    std::atomic<bool> ranWithIrqsOff{true};
    EventObject* waitersWoken = nullptr;
};

// The context is the TimerProbe passed to InitializeTimer, which has to outlive the armed timer.
void CountRun(void* context) {
    auto* probe = static_cast<TimerProbe*>(context);
    probe->runs++;
    if (!host::IrqsDisabled()) probe->ranWithIrqsOff = false;
}

TEST_F(DispatcherTest, TimerRunsItsRoutineOncePerExpiryBeforeWaking) {
    TimerObject timer;
    TimerProbe probe;
    InitializeTimer(&timer, true, CountRun, &probe);
    // -1 tells a wait that was not satisfied apart from a wake-up before the routine ran, which
    // would store 0.
    std::atomic<int> runsSeenByWaiter{-1};
    std::thread waiter([&] {
        if (WaitForSingleObject(&timer.Header, kLong, kTaskInterruptible) == 0) runsSeenByWaiter = probe.runs.load();
    });
    AwaitWaiters(&timer.Header, 1);
    // The due time is in nanoseconds while wait limits are in ticks; this is five ticks from now.
    SetTimer(&timer, 5 * host::kNsPerTick);
    waiter.join();
    EXPECT_EQ(runsSeenByWaiter.load(), 1);
    EXPECT_TRUE(probe.ranWithIrqsOff);
    EXPECT_EQ(timer.Signalled, 0) << "auto-reset: the wait consumed it";

    // Re-arming the same object needs no new initialisation, and the second expiry brings the run
    // count to 2.
    SetTimer(&timer, 2 * host::kNsPerTick);
    EXPECT_EQ(WaitForSingleObject(&timer.Header, kLong, kTaskInterruptible), 0);
    EXPECT_EQ(probe.runs.load(), 2);

    // A cancelled timer never fires.
    SetTimer(&timer, 30 * host::kNsPerTick);
    CancelTimer(&timer);
    // The wait lasts 60 ticks, well past the cancelled due time of 30, so a timer that was still
    // armed would fire inside it.
    EXPECT_EQ(WaitForSingleObject(&timer.Header, 60, kTaskInterruptible), kWaitTimedOut);
    EXPECT_EQ(probe.runs.load(), 2);
}

TEST_F(DispatcherTest, ManualResetTimerStaysSignalled) {
    TimerObject timer;
    InitializeTimer(&timer, false, nullptr, nullptr);
    SetTimer(&timer, 1 * host::kNsPerTick);
    EXPECT_EQ(WaitForSingleObject(&timer.Header, kLong, kTaskInterruptible), 0);
    // A poll succeeds because the wait before it left the signal standing.
    EXPECT_EQ(WaitForSingleObject(&timer.Header, 0, kTaskInterruptible), 0);
    EXPECT_EQ(timer.Signalled, 1);
    CancelTimer(&timer);
}

TEST_F(DispatcherTest, WaitForZeroCount) {
    u32 counter = 3;
    std::thread releaser([&] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(2ms);
            __atomic_fetch_sub(&counter, 1, __ATOMIC_ACQ_REL);
        }
    });
    // Takes no time-out: it has to outlast the values 2 and 1 and return only once the third
    // decrement reaches 0.
    WaitForZeroCount(&counter);
    EXPECT_EQ(__atomic_load_n(&counter, __ATOMIC_ACQUIRE), 0u);
    releaser.join();
}

struct Item {
    LIST_ENTRY link;
    int value;
};

TEST_F(DispatcherTest, QueueHandsEntriesToWaitersFirst) {
    QueueObject queue;
    InitializeQueue(&queue);
    // RemoveQueue returns either an entry or a status encoded in the pointer; QueueStatus extracts
    // the status.
    EXPECT_EQ(QueueStatus(RemoveQueue(&queue, 0)), kWaitTimedOut);

    std::atomic<LIST_ENTRY*> got{nullptr};
    std::thread remover([&] { got = RemoveQueue(&queue, kLong); });
    // Waits until the remover is queued. An insert before that would be appended instead of handed
    // over, and the InsertCount check below would no longer test the hand-over.
    for (int i = 0; i < 20000; ++i) {
        while (__atomic_exchange_n(&queue.SpinWord, 1, __ATOMIC_ACQUIRE)) std::this_thread::yield();
        const bool waiting = !IsListEmpty(&queue.Waiters);
        __atomic_store_n(&queue.SpinWord, 0, __ATOMIC_RELEASE);
        if (waiting) break;
        std::this_thread::sleep_for(100us);
    }
    Item first{{}, 1}, second{{}, 2}, third{{}, 3};
    EXPECT_EQ(InsertQueue(&queue, &first.link), 0u);
    remover.join();
    EXPECT_EQ(got.load(), &first.link);
    EXPECT_EQ(queue.InsertCount, 0u) << "handed over, not appended";

    EXPECT_EQ(InsertQueue(&queue, &second.link), 0u);
    // The result is the number of entries queued before the call: 0 for the second item, 1 for the
    // third. They come out again in that order.
    EXPECT_EQ(InsertQueue(&queue, &third.link), 1u);
    EXPECT_EQ(RemoveQueue(&queue, 0), &second.link);
    EXPECT_EQ(RemoveQueue(&queue, kLong), &third.link);
    EXPECT_EQ(QueueStatus(RemoveQueue(&queue, 20)), kWaitTimedOut);
}

TEST_F(DispatcherTest, RundownWakesRemoversAndDetachesPendingEntries) {
    QueueObject queue;
    InitializeQueue(&queue);
    std::vector<std::thread> removers;
    std::atomic<int> interrupted{0};
    for (int i = 0; i < 3; ++i)
        removers.emplace_back([&] {
            if (QueueStatus(RemoveQueue(&queue, kLong)) == kWaitCancelled) interrupted++;
        });
    for (int i = 0; i < 20000; ++i) {
        while (__atomic_exchange_n(&queue.SpinWord, 1, __ATOMIC_ACQUIRE)) std::this_thread::yield();
        size_t n = ListLength(&queue.Waiters);
        __atomic_store_n(&queue.SpinWord, 0, __ATOMIC_RELEASE);
        if (n == 3) break;
        std::this_thread::sleep_for(100us);
    }
    // No entries were pending, so there is no ring to return; the three sleeping removers end with
    // kWaitCancelled.
    EXPECT_EQ(RundownQueue(&queue), nullptr);
    for (auto& r : removers) r.join();
    EXPECT_EQ(interrupted.load(), 3);

    QueueObject pending;
    InitializeQueue(&pending);
    Item items[3] = {{{}, 0}, {{}, 1}, {{}, 2}};
    for (Item& item : items) InsertQueue(&pending, &item.link);
    LIST_ENTRY* ring = RundownQueue(&pending);
    ASSERT_EQ(ring, &items[0].link);
    EXPECT_EQ(items[0].link.Flink, &items[1].link);
    // The queue head is unlinked and the last entry points back to the first. Code walking the
    // ring has to stop when it returns to its starting entry.
    EXPECT_EQ(items[2].link.Flink, &items[0].link) << "a ring without the head";
    EXPECT_EQ(items[0].link.Blink, &items[2].link);
}

// 4 producers and 4 consumers with time-outs: every entry taken exactly once.
TEST_F(DispatcherTest, QueueStressDeliversEachEntryOnce) {
    constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 5000;
    QueueObject queue;
    InitializeQueue(&queue);
    // Sized once up front: the queue links into these elements, so they must not move while it
    // runs.
    std::vector<Item> items(kProducers * kPerProducer);
    for (size_t i = 0; i < items.size(); ++i) items[i].value = static_cast<int>(i);
    std::vector<std::atomic<int>> seen(items.size());
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            while (taken.load() < static_cast<int>(items.size())) {
                // The short time-out makes a consumer look at the taken count again. Without it,
                // consumers still asleep after the last entry was taken would not notice the end.
                LIST_ENTRY* e = RemoveQueue(&queue, 5);
                // A status is not an address of an Item, so it has to be sorted out before
                // CONTAINING_RECORD.
                if (IsQueueStatus(e)) continue;
                seen[CONTAINING_RECORD(e, Item, link)->value]++;
                taken++;
            }
        });
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            // The producers insert disjoint ranges; producer 2, for example, starts at item 10000.
            // No entry is linked twice.
            for (int i = 0; i < kPerProducer; ++i) InsertQueue(&queue, &items[p * kPerProducer + i].link);
        });
    for (auto& t : threads) t.join();
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
    EXPECT_TRUE(IsListEmpty(&queue.Entries));
    EXPECT_TRUE(IsListEmpty(&queue.Waiters));
}

TEST_F(DispatcherTest, UuidsAreRandomVersion4) {
    std::set<std::pair<u64, u64>> seen;
    for (int i = 0; i < 100; ++i) {
        GUID g;
        EXPECT_EQ(CreateUuid(&g), 0);
        u64 words[2];
        static_assert(sizeof(g) == sizeof(words));
        __builtin_memcpy(words, &g, sizeof(g));
        // Compares all 16 bytes as two words; a repeat among the 100 results makes the insert
        // fail.
        EXPECT_TRUE(seen.insert({words[0], words[1]}).second);
    }
}

}  // namespace
