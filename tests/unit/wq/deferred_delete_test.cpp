// Deferred release: the head-word protocol between any number of releasing
// threads and the draining work item, over a fake one-thread work queue.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "dexil/ZrDeferredDelete.h"
#include "host/HostBackend.h"
#include "host/HostScheduler.h"
#include "wq/FakeWorkQueue.h"

namespace {

// The header has to stay the first member, because the destroy routine casts the header pointer
// back to the whole object. The counter array belongs to the test and must outlive every drain
// that can still destroy an object.
struct TestObject {
    ObjectHeader header;
    u32 id;
    std::atomic<u32>* destroyCounts;
    ObjectHeader* releaseWhenDestroyed;  // released from inside the drain
};

u32 DestroyTestObject(ObjectHeader* object) {
    TestObject* test = reinterpret_cast<TestObject*>(object);
    test->destroyCounts[test->id]++;
    // Copied out before the delete, since the chained release comes after this object's memory is
    // gone.
    ObjectHeader* chained = test->releaseWhenDestroyed;
    delete test;
    if (chained) ZrDereferenceObjectDeferDelete(chained);
    return 0;
}

TestObject* NewObject(u32 id, std::atomic<u32>* counts) {
    // The object starts with one reference, so a single deferred release is enough to have it
    // destroyed.
    return new TestObject{{0x7A720001, 1, nullptr, DestroyTestObject}, id, counts, nullptr};
}

class DeferredDeleteTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        host::InstallSchedulerImports();
        host::StartFakeWorkQueue();
        ASSERT_EQ(ZrDeferredDeleteInitialize(), 0);
    }
    void TearDown() override {
        // Uninitializing waits for a drain that is still queued, so the worker thread has to be
        // alive until it returns.
        ZrDeferredDeleteUninitialize();
        host::StopFakeWorkQueue();
    }
};

TEST_F(DeferredDeleteTest, ThreeReleasesBeforeTheWorkerQueueOnceAndDestroyAll) {
    std::atomic<u32> counts[3] = {};
    // With the worker held, the three releases pile up: the first one queues the work item and the
    // other two only join the list.
    host::HoldFakeWorkQueue(true);
    const u64 queuedBefore = host::FakeQueuedItems();
    // The return value is the count before the release, so dropping the sole reference gives 1,
    // not 0.
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(ZrDereferenceObjectDeferDelete(&NewObject(i, counts)->header), 1u);
    EXPECT_EQ(host::FakeQueuedItems() - queuedBefore, 1u);
    for (auto& c : counts) EXPECT_EQ(c.load(), 0u);
    host::HoldFakeWorkQueue(false);
    host::DrainFakeWorkQueue();
    for (auto& c : counts) EXPECT_EQ(c.load(), 1u);
}

TEST_F(DeferredDeleteTest, ReferenceLeftKeepsTheObject) {
    std::atomic<u32> counts[1] = {};
    TestObject* object = NewObject(0, counts);
    ReferenceObject(&object->header);
    // The count goes from 2 to 1 here, so nothing is handed to the drain and the object can still
    // be used below.
    EXPECT_EQ(ZrDereferenceObjectDeferDelete(&object->header), 2u);
    host::DrainFakeWorkQueue();
    EXPECT_EQ(counts[0].load(), 0u);
    EXPECT_EQ(ZrDereferenceObjectDeferDelete(&object->header), 1u);
    host::DrainFakeWorkQueue();
    EXPECT_EQ(counts[0].load(), 1u);
}

TEST_F(DeferredDeleteTest, ObjectReleasedDuringTheDrainIsDestroyedBySameDrain) {
    std::atomic<u32> counts[2] = {};
    TestObject* second = NewObject(1, counts);
    TestObject* first = NewObject(0, counts);
    // The test never releases the second object itself; its only reference is dropped by the first
    // one's destroy routine, on the worker thread.
    first->releaseWhenDestroyed = &second->header;
    const u64 queuedBefore = host::FakeQueuedItems();
    ZrDereferenceObjectDeferDelete(&first->header);
    host::DrainFakeWorkQueue();
    EXPECT_EQ(counts[0].load(), 1u);
    EXPECT_EQ(counts[1].load(), 1u);
    // A total of one shows that the release made inside the drain was picked up by it rather than
    // queueing the work item again.
    EXPECT_EQ(host::FakeQueuedItems() - queuedBefore, 1u);
}

TEST_F(DeferredDeleteTest, UnderflowIsABugCheck) {
    std::atomic<u32> counts[1] = {};
    TestObject* object = NewObject(0, counts);
    object->header.ReferenceCount = 0;
    try {
        ZrDereferenceObjectDeferDelete(&object->header);
        ADD_FAILURE() << "no bug check";
    } catch (const host::BugCheckRaised& bug) {
        EXPECT_EQ(bug.code, 0x0BAD0011u);
        EXPECT_EQ(bug.arg1, 19u);
        // The reported address is that of the header, which equals the object's address because
        // the header is at offset 0.
        EXPECT_EQ(bug.arg2, reinterpret_cast<u64>(object));
    }
    // The bug check throws out of the release before the object is destroyed, so the test still
    // owns it.
    delete object;
}

TEST_F(DeferredDeleteTest, UninitializeWaitsForTheQueuedDrain) {
    std::atomic<u32> counts[1] = {};
    host::HoldFakeWorkQueue(true);
    ZrDereferenceObjectDeferDelete(&NewObject(0, counts)->header);
    // Opens the queue only after a delay, while the main thread is normally already inside the
    // uninitialize call. If that call did not wait, the count checked right after it would still
    // be 0.
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        host::HoldFakeWorkQueue(false);
    });
    ZrDeferredDeleteUninitialize();
    EXPECT_EQ(counts[0].load(), 1u);
    release.join();
    // TearDown uninitializes once more, so the initialized state has to be restored first.
    ASSERT_EQ(ZrDeferredDeleteInitialize(), 0);
}

// Many releasing threads against the drain: every object is destroyed
// exactly once (ASan sees a double destroy as a double free), and the
// work item is never queued again while it still waits in the queue.
TEST_F(DeferredDeleteTest, ConcurrentReleasesNeverLoseOrRepeatAnObject) {
    constexpr u32 kThreads = 8;
    // A multiple of 8, so each index skipped below (i % 8 == 6) has a successor in the same thread
    // that creates and releases it.
    constexpr u32 kPerThread = 40000;
    auto counts = std::make_unique<std::atomic<u32>[]>(kThreads * kPerThread);
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::minstd_rand random(t + 1);
            for (u32 i = 0; i < kPerThread; ++i) {
                // Gives each thread its own id range: thread 2 uses 80000 to 119999, so no two
                // objects share a counter.
                const u32 id = t * kPerThread + i;
                // Every eighth object is released from inside the drain, by
                // the destroy routine of the next one.
                if (i % 8 == 6) continue;
                TestObject* object = NewObject(id, counts.get());
                // For i = 7 in thread 0, object 7 carries object 6, which is released when 7 is
                // destroyed.
                if (i % 8 == 7) object->releaseWhenDestroyed = &NewObject(id - 1, counts.get())->header;
                ZrDereferenceObjectDeferDelete(&object->header);
                if (random() % 64 == 0) std::this_thread::yield();
            }
        });
    }
    for (auto& t : threads) t.join();
    // Only after the joins can no new release arrive from outside, so an empty queue then means
    // that all the counters are final.
    host::DrainFakeWorkQueue();
    u32 wrong = 0;
    for (u32 i = 0; i < kThreads * kPerThread; ++i) wrong += counts[i].load() != 1;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(host::FakeDoubleQueued(), 0u);
    // The list is idle again: the next release starts a new drain.
    const u64 queuedBefore = host::FakeQueuedItems();
    std::atomic<u32> last[1] = {};
    ZrDereferenceObjectDeferDelete(&NewObject(0, last)->header);
    host::DrainFakeWorkQueue();
    EXPECT_EQ(host::FakeQueuedItems() - queuedBefore, 1u);
    EXPECT_EQ(last[0].load(), 1u);
}

}  // namespace
