// The library's work queues and the deferred release inside the kernel.
// "wq": pool sizes, growth and shrink, control handles, deferred release
// with interrupts off, teardown with items pending (at unload).
// "wq_cycle": start, queue slow work and tear down with that work pending;
// the VM suite loads and unloads it many times.
#include "Await.h"
#include "KernelTest.h"
#include "KernelThreads.h"
#include "dexil/ZrDeferredDelete.h"
#include "runtime/NtStatus.h"
#include "dexil/workqueue/WorkQueue.h"
#include "kernel/Dispatcher.h"
#include "kernel/Scheduler.h"
#include "runtime/CpuState.h"
#include "runtime/Memory.h"

namespace {

using ktest::Report;

// Threads each queue must have when idle. Tests compare with it at the start, before growth, after
// shrinking and at the end.
constexpr u32 kMinimum[WQ_QUEUE_COUNT] = {3, 5, 3};

// A snapshot that may be out of date on return, so tests waiting for a change poll it through
// Await.
WQ_QUEUE_STATE State(u32 queue) {
    WQ_QUEUE_STATE state{};
    WqpQueryQueue(queue, &state);
    return state;
}

// Polls every 5 ms until the condition holds or timeoutMs passed.
template <typename Condition>
bool Await(u32 timeoutMs, Condition condition) {
    return ktest::Await(timeoutMs, condition, 5);
}

// --- work items --------------------------------------------------------------

struct Counter {
    u32 ran;
    u32 sleepMs;
    u32 requeue;  // items still to queue from inside routines
    void* handle;
    s32 queueType;
    u32 queued;   // successful queueing calls, from outside and from routines
};

// Declared ahead because the routine and QueueOne call each other.
bool QueueOne(Counter* counter);

// Queues its follow-up while it is still running itself, so the handle has unfinished work at that
// moment and a close can't have completed yet.
void CountingRoutine(WQ_ITEM* item, void* context) {
    Counter* counter = static_cast<Counter*>(context);
    // A routine may queue more work under its handle; once the close has
    // begun that is refused, otherwise the close waits for it too.
    u32 left = __atomic_load_n(&counter->requeue, __ATOMIC_RELAXED);
    // Takes one from requeue without going below zero. A failed exchange loads the current value
    // into left and tries again, until it succeeds or finds 0.
    while (left && !__atomic_compare_exchange_n(&counter->requeue, &left, left - 1, false, __ATOMIC_ACQ_REL,
                                                __ATOMIC_RELAXED)) {
    }
    // left holds the value before the decrement. With requeue at 1 and two routines racing, one
    // gets 1 and queues an item; the other ends with 0 and queues nothing.
    if (left) QueueOne(counter);
    if (counter->sleepMs) ktest::SleepMs(counter->sleepMs);
    // Counted after the sleep, so ran means finished work. The release pairs with the acquire
    // loads in the tests.
    __atomic_add_fetch(&counter->ran, 1, __ATOMIC_RELEASE);
    WqFreeWorkItem(item);
}

// Ownership of the item passes on success: a refused item is freed here, an accepted one by its
// routine.
bool QueueOne(Counter* counter) {
    WQ_ITEM* item = WqAllocateWorkItem();
    if (!item) return false;
    if (WqQueueWorkItem(item, counter->handle, CountingRoutine, counter->queueType, counter) < 0) {
        WqFreeWorkItem(item);
        return false;
    }
    // Runs after the item was queued, so ran can be ahead of queued for a moment. Compare the two
    // after the handle's close, when the routines and their own calls to this function are done.
    __atomic_add_fetch(&counter->queued, 1, __ATOMIC_RELAXED);
    return true;
}

// Stops at the first failure and returns how many items were accepted, so callers compare the
// result with what they asked for.
u32 QueueCounted(Counter* counter, u32 count) {
    u32 queued = 0;
    while (queued < count && QueueOne(counter)) ++queued;
    return queued;
}

// Runs first and last in the wq load, so it also proves that the tests in between left each queue
// at its minimum with nothing pending.
void StartState(Report& report) {
    for (u32 q = 0; q < WQ_QUEUE_COUNT; ++q) {
        WQ_QUEUE_STATE state{};
        const bool known = WqpQueryQueue(q, &state);
        report.Check(known && state.Threads == kMinimum[q] && state.ControlRunning && state.Pending == 0,
                     q == 0 ? "start_queue0" : q == 1 ? "start_queue1" : "start_queue2",
                     "known %d threads %u control %d pending %u", known, state.Threads, state.ControlRunning,
                     state.Pending);
    }
}

// Checks that a missing handle and types outside 0 to 2 are refused with the right status, and
// that the routine doesn't run for them.
void RefusedQueueing(Report& report) {
    struct Case {
        const char* name;
        bool nullHandle;
        s32 queueType;
        NTSTATUS expected;
    };
    static const Case cases[] = {
        {"queue_null_handle", true, 0, STATUS_INVALID_PARAMETER},
        {"queue_type_3", false, 3, STATUS_NOT_SUPPORTED},
        {"queue_type_negative", false, -1, STATUS_NOT_SUPPORTED},
    };
    void* handle = nullptr;
    if (!report.Check(WqCreateCtrlHandle(&handle) == 0, "refused_handle")) return;
    Counter counter{0, 0, 0, handle, 0, 0};
    // A stack item will do just because each case must be refused; if one were accepted,
    // CountingRoutine would pass it to WqFreeWorkItem. A case that succeeds needs an allocated
    // item.
    WQ_ITEM item{};
    for (const Case& c : cases) {
        const NTSTATUS status = WqQueueWorkItem(&item, c.nullHandle ? nullptr : handle, CountingRoutine, c.queueType,
                                                &counter);
        report.Check(status == c.expected, c.name, "status 0x%08x", static_cast<u32>(status));
    }
    // Closed before ran is checked, because the close waits for items that were accepted by
    // mistake.
    WqCloseCtrlHandle(handle);
    report.Check(counter.ran == 0, "refused_items_never_ran", "ran %u", counter.ran);
}

void OneItemDoesNotArmTimer(Report& report) {
    void* handle = nullptr;
    if (!report.Check(WqCreateCtrlHandle(&handle) == 0, "single_item_handle")) return;
    Counter counter{0, 0, 0, handle, 0, 0};
    QueueCounted(&counter, 1);
    // Must be read before the close. One item with idle workers at hand needs no further thread,
    // so the growth timer must stay off.
    const bool armed = State(0).TimerArmed;
    WqCloseCtrlHandle(handle);
    report.Check(!armed && counter.ran == 1, "single_item_no_growth_timer", "armed %d ran %u", armed, counter.ran);
}

void CloseWaitsForItems(Report& report) {
    struct Case {
        const char* name;
        s32 queueType;
        u32 items;
        u32 sleepMs;
        u32 requeue;
    };
    // The columns are queue type, items, sleep in ms and follow-ups. The second case queues 4
    // items that may add up to 12, so between 4 and 16 run, depending on how soon the close
    // begins.
    static const Case cases[] = {
        {"close_waits_queue0", 0, 8, 20, 0},
        {"close_waits_queue1_requeued", 1, 4, 10, 12},
        {"close_waits_queue2_many_requeued", 2, 200, 0, 150},
    };
    for (const Case& c : cases) {
        void* handle = nullptr;
        if (WqCreateCtrlHandle(&handle) != 0) {
            report.Check(false, c.name, "no handle");
            continue;
        }
        Counter counter{0, c.sleepMs, c.requeue, handle, c.queueType, 0};
        const u32 queued = QueueCounted(&counter, c.items);
        WqCloseCtrlHandle(handle);
        const u32 ran = __atomic_load_n(&counter.ran, __ATOMIC_ACQUIRE);
        const u32 total = __atomic_load_n(&counter.queued, __ATOMIC_ACQUIRE);
        // Compares ran with the calls that succeeded and not with items + requeue, since
        // follow-ups tried after the close began are refused.
        report.Check(queued == c.items && ran == total, c.name, "queued %u (%u with routines') ran %u", queued,
                     total, ran);
    }
}

// --- growth and shrink --------------------------------------------------------

struct Blocker {
    EventObject release;
    u32 started;
    u32 finished;
};

void BlockingRoutine(WQ_ITEM* item, void* context) {
    Blocker* blocker = static_cast<Blocker*>(context);
    __atomic_add_fetch(&blocker->started, 1, __ATOMIC_RELEASE);
    // A negative status means the wait was interrupted. Without the loop a stray wake-up would let
    // the item finish early and free its worker, and the thread counts below would be off.
    while (WaitForSingleObject(&blocker->release.Header, kWaitForever, kTaskInterruptible) < 0) {
    }
    __atomic_add_fetch(&blocker->finished, 1, __ATOMIC_RELEASE);
    WqFreeWorkItem(item);
}

// staleTimer: the timer was armed for earlier work that finishes before it
// fires; the blockers queued meanwhile must still get workers.
void GrowAndShrink(Report& report, bool staleTimer) {
    constexpr u32 kQueue = 1;
    // More than queue 1's minimum of 5, so 7 further threads are needed before the last blocker
    // can start.
    constexpr u32 kItems = 12;
    const char* grown = staleTimer ? "grow_after_stale_timer" : "grow_to_pending";
    // A timer still armed by an earlier test would make the checks on TimerArmed below
    // meaningless.
    if (!report.Check(Await(2000, [] { return !State(kQueue).TimerArmed; }), "grow_timer_idle_before")) return;
    void* handle = nullptr;
    if (!report.Check(WqCreateCtrlHandle(&handle) == 0, "grow_handle")) return;
    Counter quick{0, 20, 0, handle, static_cast<s32>(kQueue), 0};
    if (staleTimer) {
        // 8 items of 20 ms for 5 workers leave 3 waiting, which arms the timer. They take about
        // two turns, 40 ms in all.
        QueueCounted(&quick, 8);
        const bool armed = State(kQueue).TimerArmed;
        // The order of the conditions counts: the quick items must be done first, and the timer
        // must still be armed after that. Otherwise it isn't stale and the variant tests nothing.
        report.Check(armed && Await(400, [&] { return __atomic_load_n(&quick.ran, __ATOMIC_ACQUIRE) == 8; }) &&
                         State(kQueue).TimerArmed,
                     "grow_stale_timer_armed", "armed %d ran %u", armed, quick.ran);
    }
    Blocker blocker{};
    // The event must stay set once signalled, as a single SetEvent has to release all 12 blockers.
    InitializeEvent(&blocker.release, false, false);
    u32 queued = 0;
    for (; queued < kItems; ++queued) {
        WQ_ITEM* item = WqAllocateWorkItem();
        if (!item) break;
        if (WqQueueWorkItem(item, handle, BlockingRoutine, kQueue, &blocker) < 0) {
            WqFreeWorkItem(item);
            break;
        }
    }
    report.Check(queued == kItems, "grow_queued", "queued %u", queued);
    // Before the timer: only the minimum serves, the rest waits.
    if (!staleTimer) {
        // Left out in the stale variant, where the timer armed earlier could fire at any moment
        // and add threads during the check.
        const bool minimumBusy =
            Await(2000, [&] { return __atomic_load_n(&blocker.started, __ATOMIC_ACQUIRE) >= kMinimum[kQueue]; });
        // Taken once 5 blockers have started. A sixth start or thread would mean the queue grew
        // without waiting for its timer.
        const WQ_QUEUE_STATE before = State(kQueue);
        report.Check(minimumBusy && before.Threads == kMinimum[kQueue] && before.TimerArmed &&
                         __atomic_load_n(&blocker.started, __ATOMIC_ACQUIRE) == kMinimum[kQueue],
                     "grow_waits_for_timer", "threads %u armed %d started %u", before.Threads, before.TimerArmed,
                     blocker.started);
    }
    // Each blocker holds its worker until the release, so 12 starts need 12 threads at the same
    // time.
    const bool grew = Await(3000, [&] {
        return State(kQueue).Threads == kItems && __atomic_load_n(&blocker.started, __ATOMIC_ACQUIRE) == kItems;
    });
    const WQ_QUEUE_STATE after = State(kQueue);
    report.Check(grew, grown, "threads %u started %u", after.Threads, blocker.started);
    SetEvent(&blocker.release);
    // Released workers beyond the minimum must go by themselves: the handle is still open, so the
    // close has no part in the shrinking.
    const bool shrank = Await(5000, [&] {
        const WQ_QUEUE_STATE s = State(kQueue);
        return s.Pending == 0 && s.Threads == kMinimum[kQueue];
    });
    const WQ_QUEUE_STATE idle = State(kQueue);
    report.Check(shrank, "shrink_to_minimum", "threads %u pending %u", idle.Threads, idle.Pending);
    WqCloseCtrlHandle(handle);
    // A plain read is enough, since the close has waited for the routines.
    report.Check(blocker.finished == kItems, "grow_items_finished", "finished %u", blocker.finished);
}

// Threads woken without cause (the freezer and stray wake-ups do that) must
// go back to waiting: each of queue 0's three workers is woken repeatedly
// while idle, then three blocking items must still find three workers
// before the growth timer could add any. Queue 1's control thread gets the
// same; the growth tests after this one need it.
struct TaskProbe {
    EventObject release;
    u32 started;
    void* tasks[3];
};

void TaskProbeRoutine(WQ_ITEM* item, void* context) {
    TaskProbe* probe = static_cast<TaskProbe*>(context);
    // The returned old value gives each routine a slot of its own: 0, 1 or 2. started can reach 3
    // before the last task is stored, so tasks should be read only after the handle's close.
    const u32 slot = __atomic_fetch_add(&probe->started, 1, __ATOMIC_ACQ_REL);
    if (slot < 3) probe->tasks[slot] = hobix::CurrentTask();
    while (WaitForSingleObject(&probe->release.Header, kWaitForever, kTaskInterruptible) < 0) {
    }
    WqFreeWorkItem(item);
}

// Queues three blocking items on queue 0 and tells whether they all started in time. The caller
// closes the handle afterwards, which ends the routines' use of the probe.
bool RunThreeProbes(void* handle, TaskProbe* probe, u32 startWithinMs) {
    InitializeEvent(&probe->release, false, false);
    probe->started = 0;
    for (u32 i = 0; i < 3; ++i) {
        WQ_ITEM* item = WqAllocateWorkItem();
        if (!item || WqQueueWorkItem(item, handle, TaskProbeRoutine, 0, probe) < 0) {
            if (item) WqFreeWorkItem(item);
            return false;
        }
    }
    const bool started = Await(startWithinMs, [&] { return __atomic_load_n(&probe->started, __ATOMIC_ACQUIRE) == 3; });
    // Also done when the time ran out; otherwise the blocked routines would keep the caller's
    // close waiting forever.
    SetEvent(&probe->release);
    return started;
}

void SpuriousWakeKeepsWorkers(Report& report) {
    void* handle = nullptr;
    if (!report.Check(WqCreateCtrlHandle(&handle) == 0, "spurious_handle")) return;
    TaskProbe first{}, second{};
    const bool probed = RunThreeProbes(handle, &first, 2000);
    // Makes first.tasks complete and sends the three workers back to waiting for work.
    WqCloseCtrlHandle(handle);
    if (!report.Check(probed, "spurious_probe_workers", "started %u", first.started)) return;
    // May be null. The rounds below then skip it, and the spurious_control_task check reports the
    // failure.
    void* control = State(1).ControlTask;
    // Each round wakes the idle threads and waits until all sleep again (a
    // woken task runs until it waits once more).
    auto allAsleep = [&] {
        for (void* task : first.tasks) {
            // State 0 is a running or runnable task, so any other value means that the thread
            // sleeps again.
            if (hobix::TaskState(task) == 0) return false;
        }
        return !control || hobix::TaskState(control) != 0;
    };
    bool asleep = Await(2000, allAsleep);
    // Up to five rounds, ending at the first in which a thread doesn't go back to sleep within 2
    // s.
    for (int round = 0; round < 5 && asleep; ++round) {
        for (void* task : first.tasks) hobix::WakeUpTask(task);
        if (control) hobix::WakeUpTask(control);
        asleep = Await(2000, allAsleep);
    }
    report.Check(asleep, "spurious_wake_threads_wait_again");
    report.Check(control != nullptr && State(1).ControlRunning, "spurious_control_task");
    if (!report.Check(WqCreateCtrlHandle(&handle) == 0, "spurious_handle_again")) return;
    // The short 300 ms limit is the point of the test: a worker lost to a stray wake-up would have
    // to be replaced through the growth timer, too late for it.
    const bool served = RunThreeProbes(handle, &second, 300);
    WqCloseCtrlHandle(handle);
    const WQ_QUEUE_STATE state = State(0);
    report.Check(served && state.Threads == kMinimum[0], "spurious_wake_keeps_workers", "started %u threads %u",
                 second.started, state.Threads);
}

// --- deferred release ---------------------------------------------------------

struct TrackedObject {
    ObjectHeader header;
    void* releasingTask;
    u32* destroyed;
    u32* wrongContext;
};

u32 DestroyTracked(ObjectHeader* object) {
    TrackedObject* tracked = reinterpret_cast<TrackedObject*>(object);
    // Later, elsewhere: on a worker with interrupts on.
    if (hobix::CurrentTask() == tracked->releasingTask || !hobix::InterruptsEnabled()) {
        __atomic_add_fetch(tracked->wrongContext, 1, __ATOMIC_RELAXED);
    }
    // Copied out before the free, since tracked can't be read afterwards. Counting after the free
    // means that a full count also proves the memory went back.
    u32* destroyed = tracked->destroyed;
    hobix::MemFree(tracked);
    __atomic_add_fetch(destroyed, 1, __ATOMIC_RELEASE);
    return 0;
}

// The memory isn't zeroed, so each field is set here. The object starts with one reference, and
// the caller must fill in releasingTask before dropping the last one.
TrackedObject* NewTracked(u32* destroyed, u32* wrongContext) {
    TrackedObject* object = static_cast<TrackedObject*>(hobix::MemAlloc(sizeof(TrackedObject)));
    if (!object) return nullptr;
    object->header = ObjectHeader{0x7A720001, 1, nullptr, DestroyTracked};
    object->releasingTask = nullptr;
    object->destroyed = destroyed;
    object->wrongContext = wrongContext;
    return object;
}

void DeferredReleaseIrqOff(Report& report) {
    constexpr u32 kObjects = 3;
    u32 destroyed = 0, wrongContext = 0;
    TrackedObject* objects[kObjects] = {};
    for (u32 i = 0; i < kObjects; ++i) objects[i] = NewTracked(&destroyed, &wrongContext);
    for (TrackedObject* o : objects) {
        if (!report.Check(o != nullptr, "deferred_alloc")) return;
        // Raises the count to 2, so that the first release below is not the last one.
        ReferenceObject(&o->header);
        o->releasingTask = hobix::CurrentTask();
    }
    u32 previous[kObjects];
    const unsigned long flags = hobix::LocalIrqSave();
    // The first round takes each count from 2 to 1 and must destroy nothing. The second drops the
    // last reference and must return 1, the count before it.
    for (u32 i = 0; i < kObjects; ++i) ZrDereferenceObjectDeferDelete(&objects[i]->header);
    for (u32 i = 0; i < kObjects; ++i) previous[i] = ZrDereferenceObjectDeferDelete(&objects[i]->header);
    hobix::LocalIrqRestore(flags);
    report.Check(previous[0] == 1 && previous[1] == 1 && previous[2] == 1, "deferred_previous_counts",
                 "previous %u %u %u", previous[0], previous[1], previous[2]);
    // The counters are on this stack, so the test waits for the workers here and can't return
    // right after the releases.
    const bool done = Await(3000, [&] { return __atomic_load_n(&destroyed, __ATOMIC_ACQUIRE) == kObjects; });
    report.Check(done && wrongContext == 0, "deferred_destroyed_by_worker", "destroyed %u wrong context %u",
                 destroyed, wrongContext);
}

struct ReleaseStress {
    u32 destroyed;
    u32 wrongContext;
    u32 allocFailures;
};
constexpr u32 kStressThreads = 4;
// 20480 objects per thread, 81920 for four threads. A multiple of the batch size, so the loop
// makes exactly 320 full passes.
constexpr u32 kStressObjects = 320 * 64;
constexpr u32 kStressBatch = 64;

void ReleaseStressThread(void* context, u32) {
    ReleaseStress* stress = static_cast<ReleaseStress*>(context);
    TrackedObject* batch[kStressBatch];
    for (u32 done = 0; done < kStressObjects; done += kStressBatch) {
        for (TrackedObject*& o : batch) {
            o = NewTracked(&stress->destroyed, &stress->wrongContext);
            // A failed allocation leaves a null slot, which the release loop skips and the
            // expected total leaves out.
            if (!o) __atomic_add_fetch(&stress->allocFailures, 1, __ATOMIC_RELAXED);
            else o->releasingTask = hobix::CurrentTask();
        }
        // Allocation happens before this point, so just the releases run with interrupts off, 64
        // in a row from each of the threads.
        const unsigned long flags = hobix::LocalIrqSave();
        for (TrackedObject* o : batch) {
            if (o) ZrDereferenceObjectDeferDelete(&o->header);
        }
        hobix::LocalIrqRestore(flags);
        ktest::Yield();
    }
}

void DeferredReleaseStress(Report& report) {
    ReleaseStress stress{};
    ktest::ThreadGroup group;
    const u32 started = group.Start(kStressThreads, ReleaseStressThread, &stress);
    const bool joined = group.Join(ktest::ThreadGroup::kHungMs);
    // Counts what was really created: started threads x 20480, less the failed allocations. Four
    // threads without failures give 81920.
    const u32 want = started * kStressObjects - stress.allocFailures;
    // The join shows that the references were dropped; the destroying goes on in workers after
    // that, so it is awaited separately.
    const bool done = Await(10000, [&] { return __atomic_load_n(&stress.destroyed, __ATOMIC_ACQUIRE) == want; });
    report.Check(started == kStressThreads && joined && done && stress.wrongContext == 0 &&
                     stress.allocFailures == 0,
                 "deferred_release_stress", "started %u joined %d destroyed %u of %u wrong %u alloc failures %u",
                 started, joined, stress.destroyed, want, stress.wrongContext, stress.allocFailures);
}

// --- teardown -----------------------------------------------------------------

bool gStarted;
// Globals, because the work is queued at load or early in the unload and its routines may still be
// using the counters while the queues are torn down.
void* gTeardownHandle;
Counter gTeardownCounters[WQ_QUEUE_COUNT];
u32 gTeardownQueued;

// Brings up the work queues first and the deferred release second; TearDown goes the opposite way.
// If the second fails, the first is undone here, as gStarted stays false and the unload then does
// nothing.
bool Start(Report& report) {
    const NTSTATUS wq = WqpInitialize();
    if (!report.Check(wq == 0, "wq_initialize", "status 0x%08x", static_cast<u32>(wq))) {
        WqpUninitialize();
        return false;
    }
    const NTSTATUS zr = ZrDeferredDeleteInitialize();
    if (!report.Check(zr == 0, "deferred_initialize", "status 0x%08x", static_cast<u32>(zr))) {
        WqpUninitialize();
        return false;
    }
    gStarted = true;
    return true;
}

// Leaves slow work queued on every queue for the teardown to wait for.
void QueueTeardownWork(Report& report, u32 perQueue, u32 sleepMs) {
    if (!report.Check(WqCreateCtrlHandle(&gTeardownHandle) == 0, "teardown_handle")) return;
    gTeardownQueued = 0;
    for (u32 q = 0; q < WQ_QUEUE_COUNT; ++q) {
        // Must be set before items are queued, because routines start using the counter at once.
        gTeardownCounters[q] = Counter{0, sleepMs, 0, gTeardownHandle, static_cast<s32>(q), 0};
        // The total over three queues: 20 each gives 60 for wq, 10 each gives 30 for wq_cycle.
        gTeardownQueued += QueueCounted(&gTeardownCounters[q], perQueue);
    }
    report.Check(gTeardownQueued == perQueue * WQ_QUEUE_COUNT, "teardown_queued", "queued %u", gTeardownQueued);
}

void TearDown(Report& report) {
    if (!gStarted) return;
    ZrDeferredDeleteUninitialize();
    // Expected to return only after the pending items have run: the count below is taken at once,
    // without polling, and must equal gTeardownQueued.
    WqpUninitialize();
    gStarted = false;
    u32 ran = 0;
    for (const Counter& c : gTeardownCounters) ran += __atomic_load_n(&c.ran, __ATOMIC_ACQUIRE);
    report.Check(ran == gTeardownQueued, "teardown_ran_pending_items", "ran %u of %u", ran, gTeardownQueued);
    // On the stack, which works because the stopped queues must refuse it and so never keep its
    // address.
    WQ_ITEM item{};
    Counter late{0, 0, 0, gTeardownHandle, 0, 0};
    const NTSTATUS status = WqQueueWorkItem(&item, gTeardownHandle, CountingRoutine, 0, &late);
    report.Check(status == STATUS_DELETE_PENDING_SHUTDOWN && late.ran == 0, "queue_after_teardown_refused",
                 "status 0x%08x", static_cast<u32>(status));
    // Closed last, since the late queueing attempt above needs a handle that is still valid to get
    // the shutdown status and not a parameter error.
    WqCloseCtrlHandle(gTeardownHandle);
    gTeardownHandle = nullptr;
    for (Counter& c : gTeardownCounters) c = Counter{};
    gTeardownQueued = 0;
}

// GrowAndShrink follows the stray wake-ups so that it also proves queue 1's control thread still
// works after them.
void WqLoad(Report& report) {
    if (!Start(report)) return;
    StartState(report);
    RefusedQueueing(report);
    OneItemDoesNotArmTimer(report);
    CloseWaitsForItems(report);
    SpuriousWakeKeepsWorkers(report);
    GrowAndShrink(report, false);
    GrowAndShrink(report, true);
    DeferredReleaseIrqOff(report);
    DeferredReleaseStress(report);
    StartState(report);
}

// Queues fresh work right before the teardown, so that items are still pending when it begins.
void WqUnload(Report& report) {
    if (!gStarted) return;
    QueueTeardownWork(report, 20, 5);
    TearDown(report);
}

// Returns without waiting. With 10 items of 20 ms on the 3 workers of queue 0, work lasts about 80
// ms, so an unload soon after still meets it.
void CycleLoad(Report& report) {
    if (!Start(report)) return;
    QueueTeardownWork(report, 10, 20);
}

void CycleUnload(Report& report) {
    if (!gStarted) return;
    TearDown(report);
}

// Both suites start and stop the queues themselves through Start and TearDown.
GAZO_KTEST_SUITE_WITHOUT_LIBRARY("wq", WqLoad, WqUnload);
GAZO_KTEST_SUITE_WITHOUT_LIBRARY("wq_cycle", CycleLoad, CycleUnload);

}  // namespace
