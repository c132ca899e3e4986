// The channels' kernel-independent parts: the executive resource, the
// process-exit wait map and the time-out conversions, over the host's fake
// scheduler (ticks are milliseconds there). The concurrent cases run here and
// again under TSAN.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <climits>
#include <chrono>
#include <thread>
#include <vector>

#include "fltmgr/channels/ChannelWaits.h"
#include "fltmgr/channels/ExResource.h"
#include "fltmgr/channels/ProcessExitWaitMap.h"
#include "host/HostBackend.h"
#include "host/HostScheduler.h"
#include "kernel/Scheduler.h"
#include "runtime/DebugCounters.h"

// The wrappers the wait map asks: a fake task records whether its process
// has exited.
struct FakeProcess {
    // Atomic because waiter threads read it while the test thread sets it.
    std::atomic<bool> exited{false};
};
// The task pointer handed to the wait map is a FakeProcess here, so the cast holds only for tasks
// made by these tests. The acquire load pairs with the store that a test makes before it reports
// the exit.
extern "C" bool HobixTaskProcessExited(void* task) {
    return static_cast<FakeProcess*>(task)->exited.load(std::memory_order_acquire);
}
// No signal is ever pending, so no wait in these tests is cut short by one.
extern "C" bool HobixFatalSignalPending(void*) { return false; }

namespace {

using namespace std::chrono_literals;
using hobix::ProcessExitWaitMap;

// The map is a member, so it is built before SetUp and destroyed after TearDown. Whatever its
// constructor may allocate is therefore part of the baseline, and TearDown sees the map as the
// test left it: no entries, and no allocation beyond the baseline.
class ChannelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        host::InstallSchedulerImports();
        allocations_ = hobix::DebugCounters::Instance().LiveAllocations();
    }
    void TearDown() override {
        EXPECT_EQ(map_.EntryCount(), 0u);
        EXPECT_EQ(hobix::DebugCounters::Instance().LiveAllocations(), allocations_);
    }
    template <typename Predicate>
    static void AwaitTrue(Predicate p) {
        // Polls up to 20000 times at 100 µs, so a condition that never comes true fails after two
        // seconds or more instead of hanging. The assertion leaves only this helper; the calling
        // test goes on.
        for (int i = 0; i < 20000 && !p(); ++i) std::this_thread::sleep_for(100us);
        ASSERT_TRUE(p());
    }
    ProcessExitWaitMap map_;
    u64 allocations_ = 0;
};

// ---- time-outs ---------------------------------------------------------------

TEST_F(ChannelsTest, TimeOutsKeepTheirUnits) {
    // Rows that check a range rather than an exact value put the comparison itself in got and
    // expect 1. With ticks of 1 ms, -20000000 units of 100 ns are 2 s, or 2000 ticks, while -5000
    // units are 0.5 ms and round up to 1. Negative values are relative times; a positive one is
    // absolute and gives 0.
    const struct {
        const char* why;
        long got;
        long want;
    } cases[] = {
        {"a second per get unit", hobix::WaitUnitsToTicks(2), 2000},
        {"0xFFFFFFFF waits without limit", hobix::WaitUnitsToTicks(0xFFFFFFFFu), hobix::kWaitForever},
        {"the largest finite unit count stays finite", hobix::WaitUnitsToTicks(0xFFFFFFFEu) < hobix::kWaitForever, 1},
        {"relative 100-ns units", hobix::RelativeTimeoutToTicks(std::array<s64, 1>{-20000000}.data()), 2000},
        {"no time-out waits without limit", hobix::RelativeTimeoutToTicks(nullptr), hobix::kWaitForever},
        {"zero does not wait", hobix::RelativeTimeoutToTicks(std::array<s64, 1>{0}.data()), 0},
        {"less than a tick waits one", hobix::RelativeTimeoutToTicks(std::array<s64, 1>{-5000}.data()), 1},
        {"one nanosecond waits one tick", hobix::NanosecondsToTicks(1), 1},
        {"no nanoseconds do not wait", hobix::NanosecondsToTicks(0), 0},
        {"an absolute time does not wait", hobix::RelativeTimeoutToTicks(std::array<s64, 1>{5}.data()), 0},
        {"the most negative value saturates, finite",
         hobix::RelativeTimeoutToTicks(std::array<s64, 1>{INT64_MIN}.data()) > 1000000000, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.why;
}

// ---- executive resource --------------------------------------------------------

TEST_F(ChannelsTest, ResourceGrantsWithoutWaiting) {
    // A zeroed resource is ready for use; no initialising call comes first.
    ERESOURCE r = {};
    // Passing false asks for the resource without waiting. Each shared grant counts, even to the
    // same thread, so two grants need two releases.
    EXPECT_TRUE(ExAcquireResourceSharedLite(&r, false));
    EXPECT_TRUE(ExAcquireResourceSharedLite(&r, false));
    EXPECT_EQ(r.activeCount, 2u);
    // Another thread cannot take it exclusive while it is shared.
    bool other = true;
    // The request has to come from another thread, since ownership is per thread. It starts out as
    // true, so the false below must come from the call.
    std::thread([&] { other = ExAcquireResourceExclusiveLite(&r, false); }).join();
    EXPECT_FALSE(other);
    ExReleaseResourceLite(&r);
    ExReleaseResourceLite(&r);
    EXPECT_EQ(r.activeCount, 0u);
    // The exclusive owner may take it again, shared or exclusive.
    EXPECT_TRUE(ExAcquireResourceExclusiveLite(&r, false));
    EXPECT_TRUE(ExAcquireResourceExclusiveLite(&r, false));
    EXPECT_TRUE(ExAcquireResourceSharedLite(&r, false));
    // Exclusive, exclusive and shared requests by the owner all add to the same count, so three
    // releases are needed before the resource is free.
    EXPECT_EQ(r.recursion, 3u);
    std::thread([&] { other = ExAcquireResourceSharedLite(&r, false); }).join();
    EXPECT_FALSE(other);
    for (int i = 0; i < 3; ++i) ExReleaseResourceLite(&r);
    EXPECT_EQ(r.owner, nullptr);
    EXPECT_EQ(r.activeCount, 0u);
    EXPECT_EQ(ExDeleteResourceLite(&r), 0);
}

// The main thread holds the resource so that both others must queue. The reader is started only
// once the writer is seen in the list, which fixes the queue order: writer first, reader second.
TEST_F(ChannelsTest, ResourceWaitersGrantedInOrderAtLastRelease) {
    ERESOURCE r = {};
    ASSERT_TRUE(ExAcquireResourceExclusiveLite(&r, true));
    std::atomic<int> order{0};
    int writerSeen = -1, readerSeen = -1;
    std::thread writer([&] {
        ExAcquireResourceExclusiveLite(&r, true);
        // The ticket is drawn while the resource is still held. Drawn after the release, it could
        // be overtaken by the next holder and the order would prove nothing.
        writerSeen = order++;
        ExReleaseResourceLite(&r);
    });
    // The waiting thread links itself into the list concurrently, so the length is read under the
    // resource's own lock. The guard ends with each poll, which lets the waiter get in between.
    AwaitTrue([&] { hobix::SpinWordGuard g(&r.lock); return ListLength(&r.waiters) == 1; });
    std::thread reader([&] {
        ExAcquireResourceSharedLite(&r, true);
        readerSeen = order++;
        ExReleaseResourceLite(&r);
    });
    AwaitTrue([&] { hobix::SpinWordGuard g(&r.lock); return ListLength(&r.waiters) == 2; });
    EXPECT_EQ(order.load(), 0);
    // This one release lets the writer in, and the reader can follow only after the writer's own
    // release. The tickets are thus 0 and 1.
    ExReleaseResourceLite(&r);
    writer.join();
    reader.join();
    EXPECT_EQ(writerSeen, 0);
    EXPECT_EQ(readerSeen, 1);
    EXPECT_EQ(r.activeCount, 0u);
}

// Six threads make 2000 acquisitions each, a third of them exclusive. Adding t shifts the pattern:
// at i = 0 threads 0 and 3 write while the other four read.
TEST_F(ChannelsTest, ResourceStressKeepsWritersAlone) {
    ERESOURCE r = {};
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> broken{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if ((i + t) % 3 == 0) {
                    ExAcquireResourceExclusiveLite(&r, true);
                    // fetch_add returns the count before this writer, so anything but 0 means that
                    // a second writer is inside.
                    if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
                    writers.fetch_sub(1);
                } else {
                    ExAcquireResourceSharedLite(&r, true);
                    // Readers and writers both count themselves before they look at the other
                    // side. Whichever comes second therefore sees the first, unless that one has
                    // already left.
                    readers.fetch_add(1);
                    if (writers.load() != 0) broken = true;
                    readers.fetch_sub(1);
                }
                ExReleaseResourceLite(&r);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_FALSE(broken.load());
    EXPECT_EQ(r.activeCount, 0u);
}

// ---- process-exit wait map -----------------------------------------------------

TEST_F(ChannelsTest, ExitWaitEndsAtTheExitOrItsTimeOut) {
    FakeProcess alive, gone;
    gone.exited = true;
    const s32 pid = 100;
    // An exited process ends even an unlimited wait at once, with no NotifyExit call. A live one
    // with a zero time-out gives the time-out result, -62.
    EXPECT_EQ(ProcessExitWaitMap::WaitForProcessExit(&map_, &pid, &gone, hobix::kWaitForever), 0);
    EXPECT_EQ(ProcessExitWaitMap::WaitForProcessExit(&map_, &pid, &alive, 0), -62);
    EXPECT_EQ(map_.EntryCount(), 0u);
    // An exit of another pid wakes nobody; this pid's exit wakes both waiters,
    // the one with a time-out and the one without.
    std::atomic<int> done{0};
    // 1 is neither the exit result nor the time-out result, so a slot that was not written shows
    // up.
    long results[2] = {1, 1};
    std::thread a([&] { results[0] = ProcessExitWaitMap::WaitForProcessExit(&map_, &pid, &alive, 60000); ++done; });
    std::thread b([&] { results[1] = ProcessExitWaitMap::WaitForProcessExit(&map_, &pid, &alive, hobix::kWaitForever); ++done; });
    // Waiters for one pid share an entry, so the count is 1 whether one or both have queued.
    AwaitTrue([&] { return map_.EntryCount() == 1; });
    const s32 other = 101;
    ProcessExitWaitMap::NotifyExit(&map_, &other);
    // Gives a wrongly woken waiter time to finish and raise done before it is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(done.load(), 0);
    // The flag must be set before the exit is reported. In the other order a waiter could arrive
    // after the report, still find the process alive and queue with no further report to wake it.
    alive.exited = true;
    ProcessExitWaitMap::NotifyExit(&map_, &pid);
    a.join();
    b.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
}

TEST_F(ChannelsTest, ExitWaitTimingOutLeavesOtherWaitersQueued) {
    FakeProcess alive;
    const s32 pid = 200;
    long shortWait = 1, longWait = 1;
    std::thread a([&] { shortWait = ProcessExitWaitMap::WaitForProcessExit(&map_, &pid, &alive, 30); });
    std::thread b([&] { longWait = ProcessExitWaitMap::WaitForProcessExit(&map_, &pid, &alive, hobix::kWaitForever); });
    a.join();
    EXPECT_EQ(shortWait, -62);
    // The waiter that timed out took away only itself; the entry stays for the unlimited one.
    EXPECT_EQ(map_.EntryCount(), 1u);
    alive.exited = true;
    ProcessExitWaitMap::NotifyExit(&map_, &pid);
    b.join();
    EXPECT_EQ(longWait, 0);
}

// Two waiters share each pid: i = 6 and i = 7 both wait for pid 1003 on process 3. Each writes
// only its own element of results, so the vector needs no lock.
TEST_F(ChannelsTest, ExitWaitStressManyPidsRandomOrder) {
    constexpr int kPids = 64;
    std::vector<FakeProcess> processes(kPids);
    std::vector<long> results(kPids * 2, 1);
    std::vector<std::thread> waiters;
    for (int i = 0; i < kPids * 2; ++i) {
        waiters.emplace_back([&, i] {
            const s32 pid = 1000 + i / 2;
            results[i] = ProcessExitWaitMap::WaitForProcessExit(&map_, &pid, &processes[i / 2], hobix::kWaitForever);
        });
    }
    // Exits race the waiters' arrival: a waiter either queues before the
    // exit is reported or finds the process exited.
    for (int k = 0; k < kPids; ++k) {
        // 37 and 64 have no common factor, so k * 37 % 64 reaches each index once, in scattered
        // order: 0, 37, 10, 47 and so on.
        const int i = (k * 37) % kPids;
        processes[i].exited = true;
        const s32 pid = 1000 + i;
        ProcessExitWaitMap::NotifyExit(&map_, &pid);
    }
    for (auto& t : waiters) t.join();
    for (int i = 0; i < kPids * 2; ++i) EXPECT_EQ(results[i], 0) << "waiter " << i;
}

}  // namespace
