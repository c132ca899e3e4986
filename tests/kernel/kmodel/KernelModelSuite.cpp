// The kernel-model objects inside the kernel: push locks, rundown, events,
// timers, waits and the queue object, driven by 8 kernel threads.
#include "Await.h"
#include "KernelTest.h"
#include "KernelThreads.h"
#include "kernel/Dispatcher.h"
#include "kernel/PushLock.h"
#include "kernel/Rundown.h"
#include "kernel/Scheduler.h"
#include "runtime/CpuState.h"
#include "runtime/DebugCounters.h"

namespace {

using hobix::DebugCounters;
using ktest::Report;
using ktest::ThreadGroup;

constexpr u32 kThreads = 8;
constexpr u32 kJoinMs = 60000;
constexpr u32 kAwaitMs = 5000;

// Milliseconds go through nanoseconds to the kernel's ticks: 300 ms becomes 300000000 ns. The
// multiplication is done in 64 bits, as a u32 would overflow above 4294 ms.
long Ticks(u32 ms) { return hobix::NsecsToJiffies(static_cast<u64>(ms) * 1000000); }

// Ties a lock's registration with the debug counters to a scope. The destructor checks for
// leftover waiters before it uncounts the lock, so threads using the lock have to be finished by
// the end of that scope.
struct CountedLock {
    PushLock lock;
    CountedLock() {
        PushLockInitialize(&lock);
        DebugCounters::Instance().CountPushLock(&lock);
    }
    ~CountedLock() {
        ListHeadCheckEmpty(&lock);
        DebugCounters::Instance().UncountPushLock(&lock);
    }
};

// Counts the waiters while holding the lock word's list bit, so that no thread that honours the
// bit changes the list during the walk. It may be called while the push lock itself is held or
// contended.
u32 QueuedWaiters(PushLock* lock) {
    for (;;) {
        u64 v = __atomic_load_n(&lock->Value, __ATOMIC_ACQUIRE);
        // Another thread holds the list bit; read the word again until it is clear. A failed
        // exchange below also comes back here, with a fresh value.
        if (v & kPushLockListLocked) continue;
        if (__atomic_compare_exchange_n(&lock->Value, &v, v | kPushLockListLocked, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            break;
    }
    u32 n = ListLength(&lock->Waiters);
    // Clears the one bit and leaves the rest of the word alone. Storing the old value back would
    // lose changes other threads made to it in the meantime.
    __atomic_fetch_and(&lock->Value, ~kPushLockListLocked, __ATOMIC_RELEASE);
    return n;
}

// Polls until the count equals want exactly, for at most 5 seconds. The tests use it to act once
// their threads are really waiting, not merely started.
bool AwaitCount(u32 (*count)(void*), void* object, u32 want) {
    return ktest::Await(kAwaitMs, [&] { return count(object) == want; });
}

bool Acquired(const u32& flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE) != 0; }

// --- push locks ------------------------------------------------------------

void PushLockStates(Report& report) {
    CountedLock l;
    PushLockAcquireShared(&l.lock, true);
    PushLockAcquireShared(&l.lock, true);
    // Each share adds 0x10 and the low bit marks the lock as held: two shares make 0x20 + 0x1 =
    // 0x21, and one release leaves 0x11. An exclusive hold, checked further down, is the low bit
    // alone.
    report.Check(l.lock.Value == 0x21, "pushlock_two_shares", "value 0x%llx", l.lock.Value);
    PushLockRelease(&l.lock);
    report.Check(l.lock.Value == 0x11, "pushlock_one_share_left", "value 0x%llx", l.lock.Value);
    PushLockRelease(&l.lock);
    PushLockLockExclusive(&l.lock);
    // Passing false means try without waiting. Both tries have to be refused, and neither may
    // leave a trace in the word, which is why the value is compared with 0x1 afterwards.
    const bool refused = !PushLockAcquireExclusive(&l.lock, false) && !PushLockAcquireShared(&l.lock, false);
    report.Check(refused && l.lock.Value == 0x1, "pushlock_try_on_held", "value 0x%llx", l.lock.Value);
    PushLockUnlock(&l.lock);
    report.Check(l.lock.Value == 0, "pushlock_released", "value 0x%llx", l.lock.Value);
}

// The readers and writers fields count the threads inside the lock at the moment. The guarded
// field is raised without atomics under the exclusive hold and exclusive is raised atomically, so
// a difference at the end shows an update lost to overlapping writers.
struct Stress {
    PushLock* lock;
    u32 rounds;
    u32 readers;
    u32 writers;
    u32 violations;
    u64 guarded;
    u64 exclusive;
};

void StressThread(void* context, u32 index) {
    Stress* s = static_cast<Stress*>(context);
    u32 seed = 0x9E3779B9u * (index + 1);
    for (u32 i = 0; i < s->rounds; ++i) {
        if (i % 64 == 0) ktest::Yield();
        seed = seed * 1103515245u + 12345u;
        const bool exclusive = (seed >> 16) % 10 == 0;
        // About one attempt in 16 is a try that does not wait, drawn from other bits than the kind
        // of hold, so tries occur with both kinds.
        const bool tryOnly = (seed >> 8) % 16 == 0;
        if (exclusive) {
            // A refused try holds nothing, so it has to skip both the counters and the release at
            // the end of the loop.
            if (!PushLockAcquireExclusive(s->lock, !tryOnly)) continue;
            // The old value of writers tells whether another writer was already inside. Readers
            // lower their count before they release, so a nonzero count here also means the lock
            // let both in.
            if (__atomic_fetch_add(&s->writers, 1, __ATOMIC_ACQ_REL) != 0 || __atomic_load_n(&s->readers, __ATOMIC_ACQUIRE))
                __atomic_add_fetch(&s->violations, 1, __ATOMIC_RELAXED);
            ++s->guarded;
            __atomic_add_fetch(&s->exclusive, 1, __ATOMIC_RELAXED);
            __atomic_sub_fetch(&s->writers, 1, __ATOMIC_ACQ_REL);
        } else {
            if (!PushLockAcquireShared(s->lock, !tryOnly)) continue;
            __atomic_add_fetch(&s->readers, 1, __ATOMIC_ACQ_REL);
            // Only writers are looked for, since other readers may hold the lock at the same time.
            if (__atomic_load_n(&s->writers, __ATOMIC_ACQUIRE)) __atomic_add_fetch(&s->violations, 1, __ATOMIC_RELAXED);
            __atomic_sub_fetch(&s->readers, 1, __ATOMIC_ACQ_REL);
        }
        PushLockRelease(s->lock);
    }
}

void PushLockStress(Report& report) {
    CountedLock l;
    Stress s{&l.lock, 20000, 0, 0, 0, 0, 0};
    ThreadGroup group;
    const u32 started = group.Start(kThreads, StressThread, &s);
    const bool inTime = group.Join(kJoinMs);
    report.Check(started == kThreads && inTime, "pushlock_stress_finished", "%u threads, in time %d", started, inTime);
    report.Check(s.violations == 0, "pushlock_stress_exclusion", "%u violations", s.violations);
    report.Check(s.guarded == s.exclusive, "pushlock_stress_guarded_count", "%llu vs %llu", s.guarded, s.exclusive);
    report.Check(l.lock.Value == 0 && IsListEmpty(&l.lock.Waiters), "pushlock_stress_idle_after", "value 0x%llx",
                 l.lock.Value);
}

// Per-thread flags, indexed by role. A thread sets its acquired flag once it has the lock and
// keeps the lock until the main thread sets its release flag, so each stage can be inspected while
// it stands still.
struct Order {
    PushLock* lock;
    u32 acquired[3];
    u32 release[3];
};

void OrderThread(void* context, u32 index) {
    Order* o = static_cast<Order*>(context);
    // Thread 0 is the exclusive waiter, 1 and 2 shared; the main thread
    // starts them one at a time so they queue in this order.
    if (index == 0)
        PushLockAcquireExclusive(o->lock, true);
    else
        PushLockAcquireShared(o->lock, true);
    // Published with release order after the lock was taken; the main thread reads it with acquire
    // order through Acquired.
    __atomic_store_n(&o->acquired[index], 1, __ATOMIC_RELEASE);
    while (!__atomic_load_n(&o->release[index], __ATOMIC_ACQUIRE)) ktest::SleepMs(1);
    PushLockRelease(o->lock);
}

// The main thread holds the lock while one exclusive and two shared waiters queue behind it, then
// lets go. The exclusive waiter has to get in alone, and its release has to let both shared
// waiters in together.
void PushLockWakeOrder(Report& report) {
    CountedLock l;
    Order o{&l.lock, {}, {}};
    PushLockLockExclusive(&l.lock);
    ThreadGroup groups[3];
    bool queued = true;
    for (u32 i = 0; i < 3; ++i) {
        // Each group runs one role; the index picks it.
        struct Single {
            Order* order;
            u32 role;
        };
        // Static because the new thread reads its entry through a pointer, possibly after this
        // pass of the loop has ended.
        static Single singles[3];
        singles[i] = Single{&o, i};
        groups[i].Start(1, [](void* c, u32) {
            Single* s = static_cast<Single*>(c);
            OrderThread(s->order, s->role);
        }, &singles[i]);
        // Waits for 1, 2 and then 3 queued waiters before going on. Without this the scheduler
        // would decide the order in which they queue.
        queued = queued && AwaitCount([](void* lock) { return QueuedWaiters(static_cast<PushLock*>(lock)); }, &l.lock, i + 1);
    }
    report.Check(queued, "pushlock_waiters_queued");
    PushLockUnlock(&l.lock);
    // Settled: the exclusive waiter holds the lock and the shared ones are
    // queued again (or, wrongly, one of them got in).
    u32 sharedQueued = 0;
    // Ends early on the expected state or on a shared waiter that got in, so a failure is reported
    // without waiting out the full 5 seconds.
    ktest::Await(kAwaitMs, [&] {
        sharedQueued = QueuedWaiters(&l.lock);
        const bool wronglyShared = Acquired(o.acquired[1]) || Acquired(o.acquired[2]);
        return (Acquired(o.acquired[0]) && sharedQueued == 2) || wronglyShared;
    });
    const bool onlyExclusive = Acquired(o.acquired[0]) && !Acquired(o.acquired[1]) && !Acquired(o.acquired[2]);
    report.Check(onlyExclusive && sharedQueued == 2, "pushlock_exclusive_waiter_woken_alone",
                 "acquired %u %u %u, %u queued", o.acquired[0], o.acquired[1], o.acquired[2], sharedQueued);
    __atomic_store_n(&o.release[0], 1, __ATOMIC_RELEASE);
    groups[0].Join(kJoinMs);
    const bool bothShared = ktest::Await(kAwaitMs, [&] { return Acquired(o.acquired[1]) && Acquired(o.acquired[2]); });
    // Both shared waiters still hold the lock here, as their release flags are not set yet, so the
    // word has to show two shares and no waiters: 0x21.
    report.Check(bothShared && l.lock.Value == 0x21, "pushlock_shared_waiters_woken_together",
                 "acquired %u %u, value 0x%llx", o.acquired[1], o.acquired[2], l.lock.Value);
    __atomic_store_n(&o.release[1], 1, __ATOMIC_RELEASE);
    __atomic_store_n(&o.release[2], 1, __ATOMIC_RELEASE);
    groups[1].Join(kJoinMs);
    groups[2].Join(kJoinMs);
    report.Check(l.lock.Value == 0, "pushlock_order_idle_after", "value 0x%llx", l.lock.Value);
}

// --- rundown -----------------------------------------------------------------

struct RundownLoad {
    RundownRef ref;
    u32 stop;
    u32 drained;
    u32 lateEntries;
    u32 inside;
    u64 entries;
};

void RundownUser(void* context, u32) {
    RundownLoad* r = static_cast<RundownLoad*>(context);
    for (u32 i = 0; !__atomic_load_n(&r->stop, __ATOMIC_ACQUIRE); ++i) {
        if (i % 16 == 0) ktest::Yield();
        // A refusal means the drain has begun. The thread keeps trying, with a sleep in between,
        // until stop is set, so that entries after the drain have a chance to show up.
        if (!AcquireRundown(&r->ref)) {
            ktest::SleepMs(1);
            continue;
        }
        // The inside count is raised after the acquire and lowered before the release. Whenever
        // the rundown reference has no holders, the count is therefore zero as well.
        __atomic_add_fetch(&r->inside, 1, __ATOMIC_ACQ_REL);
        // The drained flag is set after WaitForRundown has returned, so a thread that got in and
        // sees it entered too late.
        if (__atomic_load_n(&r->drained, __ATOMIC_ACQUIRE)) __atomic_add_fetch(&r->lateEntries, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&r->entries, 1, __ATOMIC_RELAXED);
        __atomic_sub_fetch(&r->inside, 1, __ATOMIC_ACQ_REL);
        ReleaseRundown(&r->ref, 1);
    }
}

void RundownDrain(Report& report) {
    // With no user inside, the wait has nothing to wait for and returns at once; from then on the
    // reference has to refuse new users.
    RundownRef idle{};
    WaitForRundown(&idle);
    report.Check(!AcquireRundown(&idle), "rundown_refused_after_drain");

    RundownLoad r{};
    ThreadGroup group;
    group.Start(kThreads, RundownUser, &r);
    // Drain only once the users are entering and leaving.
    const bool underLoad =
        ktest::Await(kAwaitMs, [&] { return __atomic_load_n(&r.entries, __ATOMIC_RELAXED) >= 1000; });
    // The order of these steps carries the test: drained marks the end of the wait, inside is
    // sampled next, and stop comes last because users who had already quit could not reveal a late
    // entry.
    WaitForRundown(&r.ref);
    __atomic_store_n(&r.drained, 1, __ATOMIC_RELEASE);
    const u32 insideAtDrain = __atomic_load_n(&r.inside, __ATOMIC_ACQUIRE);
    __atomic_store_n(&r.stop, 1, __ATOMIC_RELEASE);
    group.Join(kJoinMs);
    // Once drained and left by everyone, the count has to rest at exactly 1. A higher value would
    // mean a share that was never given back.
    report.Check(underLoad && insideAtDrain == 0 && r.lateEntries == 0 && r.ref.Count == 1,
                 "rundown_drain_under_load",
                 "inside %u, late %u, count %u, entries %llu", insideAtDrain, r.lateEntries, r.ref.Count, r.entries);
}

// --- events, timers, waits -----------------------------------------------------

struct EventWaiters {
    EventObject event;
    u32 satisfied;
    u32 timedOut;
    long timeout;
};

// A result other than success or timeout goes into neither counter, so the two would no longer add
// up to the three waiters.
void EventWaiter(void* context, u32) {
    EventWaiters* e = static_cast<EventWaiters*>(context);
    const int r = WaitForSingleObject(&e->event.Header, e->timeout, kTaskInterruptible);
    if (r == 0) __atomic_add_fetch(&e->satisfied, 1, __ATOMIC_RELAXED);
    if (r == kWaitTimedOut) __atomic_add_fetch(&e->timedOut, 1, __ATOMIC_RELAXED);
}

// Holds the header's spin word during the walk, since waiters link and unlink themselves
// concurrently.
u32 WaitListLength(void* object) {
    DispatcherHeader* header = static_cast<DispatcherHeader*>(object);
    hobix::SpinWordGuard guard(&header->SpinWord);
    return ListLength(&header->WaitList);
}

void Events(Report& report) {
    // Runs the auto-reset case first (1), then the manual-reset one (0).
    for (int autoReset = 1; autoReset >= 0; --autoReset) {
        EventWaiters e{};
        InitializeEvent(&e.event, autoReset, false);
        // The timeout has to be long enough for all three threads to be waiting at once, yet it
        // ends the wait of the two that the auto-reset event does not wake.
        e.timeout = Ticks(300);
        ThreadGroup group;
        group.Start(3, EventWaiter, &e);
        const bool queued = AwaitCount(WaitListLength, &e.event.Header, 3);
        SetEvent(&e.event);
        group.Join(kJoinMs);
        // An auto-reset event spends its signal on one waiter, so the other two time out. A
        // manual-reset event satisfies all three and stays signalled afterwards.
        if (autoReset)
            report.Check(queued && e.satisfied == 1 && e.timedOut == 2, "event_auto_reset_wakes_one",
                         "satisfied %u, timed out %u", e.satisfied, e.timedOut);
        else
            report.Check(queued && e.satisfied == 3 && e.event.Signalled, "event_manual_reset_wakes_all",
                         "satisfied %u", e.satisfied);
    }
    EventObject event;
    InitializeEvent(&event, true, false);
    const u64 start = ktest::NowMs();
    const int r = WaitForSingleObject(&event.Header, Ticks(100), kTaskInterruptible);
    const u64 took = ktest::NowMs() - start;
    // The lower bound sits 10 ms under the requested 100 ms to allow for clock granularity; the
    // upper one catches a wait that hardly ends.
    report.Check(r == kWaitTimedOut && took >= 90 && took < 5000, "wait_times_out", "result %d after %llu ms", r, took);
    report.Check(WaitForSingleObject(&event.Header, 0, kTaskInterruptible) == kWaitTimedOut, "wait_zero_timeout");
}

struct TimerProbe {
    u32 runs;
    u32 runsWithIrqsOn;
};

void TimerRoutine(void* context) {
    TimerProbe* p = static_cast<TimerProbe*>(context);
    ++p->runs;
    if (hobix::InterruptsEnabled()) ++p->runsWithIrqsOn;
}

void Timers(Report& report) {
    TimerObject timer;
    TimerProbe probe{};
    InitializeTimer(&timer, true, TimerRoutine, &probe);
    SetTimer(&timer, 20 * 1000000ull);
    const int first = WaitForSingleObject(&timer.Header, Ticks(5000), kTaskInterruptible);
    // Sampled right after the first wake: a value of 1 shows that the routine had already run when
    // the waiter continued.
    const u32 runsAtWake = probe.runs;
    SetTimer(&timer, 5 * 1000000ull);
    const int second = WaitForSingleObject(&timer.Header, Ticks(5000), kTaskInterruptible);
    SetTimer(&timer, 200 * 1000000ull);
    CancelTimer(&timer);
    // The 400 ms wait outlasts the 200 ms timer, so a cancel that failed would end it with
    // success. It also has to time out because the two earlier waits used up the signals of their
    // expiries.
    const int cancelled = WaitForSingleObject(&timer.Header, Ticks(400), kTaskInterruptible);
    // The run count is read after the cancelled timer's time has passed, so an expiry that slipped
    // through would make it 3.
    report.Check(first == 0 && second == 0 && runsAtWake == 1 && probe.runs == 2, "timer_expiries",
                 "results %d %d, runs %u (at first wake %u)", first, second, probe.runs, runsAtWake);
    report.Check(probe.runsWithIrqsOn == 0, "timer_routine_interrupts_off");
    report.Check(cancelled == kWaitTimedOut, "timer_cancelled", "result %d", cancelled);
}

struct MultiWait {
    EventObject events[2];
    u32 stop;
    u32 satisfied;
    u32 signalled;
    u32 bad;
};

void MultiWaiter(void* context, u32 index) {
    MultiWait* m = static_cast<MultiWait*>(context);
    DispatcherHeader* objects[] = {&m->events[0].Header, &m->events[1].Header};
    // Indexes 4 to 7 signal, and the low bit picks the event: 4 and 6 set event 0, 5 and 7 set
    // event 1.
    if (index >= 4) {  // signallers
        while (!__atomic_load_n(&m->stop, __ATOMIC_ACQUIRE)) {
            // A return of 0 means the event was not signalled before. A set on an event still
            // signalled merges with the earlier signal, and counting it would upset the balance
            // checked at the end.
            if (SetEvent(&m->events[index & 1]) == 0) __atomic_add_fetch(&m->signalled, 1, __ATOMIC_RELAXED);
            ktest::SleepMs(1);
        }
        return;
    }
    for (u32 i = 0; i < 300; ++i) {
        // The result is the index of the event that ended the wait, 0 or 1. Anything else but a
        // timeout counts as bad.
        const int r = WaitForMultipleObjects(objects, 2, Ticks(20), kTaskInterruptible);
        if (r == 0 || r == 1)
            __atomic_add_fetch(&m->satisfied, 1, __ATOMIC_RELAXED);
        else if (r != kWaitTimedOut)
            __atomic_add_fetch(&m->bad, 1, __ATOMIC_RELAXED);
    }
}

void MultipleWaits(Report& report) {
    MultiWait m{};
    InitializeEvent(&m.events[0], true, false);
    InitializeEvent(&m.events[1], true, false);
    ThreadGroup waiters, signallers;
    waiters.Start(4, MultiWaiter, &m);
    signallers.Start(4, [](void* c, u32 i) { MultiWaiter(c, i + 4); }, &m);
    // The waiters finish first, while signals still arrive; then the signallers are stopped. Both
    // groups have to be joined before the events are read, or the sums would still be moving.
    waiters.Join(kJoinMs);
    __atomic_store_n(&m.stop, 1, __ATOMIC_RELEASE);
    signallers.Join(kJoinMs);
    const u32 left = m.events[0].Signalled + m.events[1].Signalled;
    // A signal is either consumed by one wait or still pending in its event: with 500 signals and
    // one left, 499 waits must have succeeded. More would mean a signal used twice, fewer a lost
    // one.
    report.Check(m.bad == 0 && m.satisfied + left == m.signalled, "multiple_waits_each_signal_once",
                 "satisfied %u + left %u vs signalled %u, bad %u", m.satisfied, left, m.signalled, m.bad);
    report.Check(IsListEmpty(&m.events[0].Header.WaitList) && IsListEmpty(&m.events[1].Header.WaitList),
                 "multiple_waits_no_block_left");
}

// Two waiters list the same two events in opposite orders, a signaller sets
// each as fast as it can: waits that took the objects' words in the callers'
// orders could end with each of the four holding the word the next needs.
struct OppositeWaits {
    EventObject events[2];
    u32 stop;
    u32 satisfied;
    u32 signalled;
};

void OppositeWaiter(void* context, u32 index) {
    OppositeWaits* m = static_cast<OppositeWaits*>(context);
    if (index >= 2) {  // signallers
        for (u32 n = 0; !__atomic_load_n(&m->stop, __ATOMIC_ACQUIRE); ++n) {
            if (SetEvent(&m->events[index & 1]) == 0) __atomic_add_fetch(&m->signalled, 1, __ATOMIC_RELAXED);
            // A yield instead of a sleep keeps the signals coming fast, which makes it likelier
            // that a set falls into the middle of a wait's setup.
            if (n % 64 == 0) ktest::Yield();
        }
        return;
    }
    // Waiter 0 lists events 0 and 1, waiter 1 lists 1 and 0, so their lists run in opposite
    // orders.
    DispatcherHeader* objects[] = {&m->events[index].Header, &m->events[index ^ 1].Header};
    for (u32 i = 0; i < 3000; ++i)
        if (WaitForMultipleObjects(objects, 2, Ticks(20), kTaskInterruptible) >= 0)
            __atomic_add_fetch(&m->satisfied, 1, __ATOMIC_RELAXED);
}

void MultipleWaitsInOppositeOrders(Report& report) {
    OppositeWaits m{};
    InitializeEvent(&m.events[0], true, false);
    InitializeEvent(&m.events[1], true, false);
    ThreadGroup waiters, signallers;
    waiters.Start(2, OppositeWaiter, &m);
    signallers.Start(2, [](void* c, u32 i) { OppositeWaiter(c, i + 2); }, &m);
    // A deadlock between the waits would show here, as a join that does not finish in time.
    const bool inTime = waiters.Join(kJoinMs);
    __atomic_store_n(&m.stop, 1, __ATOMIC_RELEASE);
    signallers.Join(kJoinMs);
    const u32 left = m.events[0].Signalled + m.events[1].Signalled;
    report.Check(inTime && m.satisfied + left == m.signalled, "multiple_waits_opposite_orders",
                 "in time %d, satisfied %u + left %u vs signalled %u", inTime, m.satisfied, left, m.signalled);
}

// --- the queue object ------------------------------------------------------------

constexpr u32 kItems = 4 * 5000;

// Allocated on the heap by Queues: with 20000 list entries and as many marks it is far too large
// for a kernel stack.
struct QueueLoad {
    QueueObject queue;
    LIST_ENTRY items[kItems];
    u8 seen[kItems];
    u32 taken;
    u32 duplicates;
};

void QueueWorker(void* context, u32 index) {
    QueueLoad* q = static_cast<QueueLoad*>(context);
    if (index < 4) {  // producers
        // The producers' shares do not overlap: producer 1 inserts items 1, 5, 9 and so on, 5000
        // in all. Each list entry is thus linked into the queue once.
        for (u32 i = index; i < kItems; i += 4) {
            if (i % 256 == index) ktest::Yield();
            InsertQueue(&q->queue, &q->items[i]);
        }
        return;
    }
    for (u32 round = 0; __atomic_load_n(&q->taken, __ATOMIC_ACQUIRE) < kItems; ++round) {
        if (round % 64 == 0) ktest::Yield();
        // The short timeout makes an idle consumer look at taken again. Without it, one that found
        // the queue empty after the last item was taken would never leave the loop.
        LIST_ENTRY* e = RemoveQueue(&q->queue, Ticks(10));
        // A status comes back in place of an entry pointer, so it has to be sorted out before the
        // pointer arithmetic below.
        if (IsQueueStatus(e)) continue;
        const u32 n = static_cast<u32>(e - q->items);
        // The exchange returns the old mark, so the second removal of an item is noticed even when
        // two consumers hit it at the same moment.
        if (__atomic_exchange_n(&q->seen[n], 1, __ATOMIC_ACQ_REL)) __atomic_add_fetch(&q->duplicates, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&q->taken, 1, __ATOMIC_ACQ_REL);
    }
}

struct QueueSleepers {
    QueueObject queue;
    u32 interrupted;
};

void QueueSleeper(void* context, u32) {
    QueueSleepers* q = static_cast<QueueSleepers*>(context);
    // The 30 second timeout is far longer than the 5 seconds the test waits for the queue to fill,
    // so the sleepers are still waiting when the rundown comes.
    if (QueueStatus(RemoveQueue(&q->queue, Ticks(30000))) == kWaitCancelled)
        __atomic_add_fetch(&q->interrupted, 1, __ATOMIC_RELAXED);
}

u32 QueueWaiters(void* queue) {
    QueueObject* q = static_cast<QueueObject*>(queue);
    hobix::SpinWordGuard guard(&q->SpinWord);
    return ListLength(&q->Waiters);
}

void Queues(Report& report) {
    QueueLoad* q = new QueueLoad{};
    InitializeQueue(&q->queue);
    report.Check(QueueStatus(RemoveQueue(&q->queue, 0)) == kWaitTimedOut, "queue_empty_zero_timeout");
    ThreadGroup group;
    group.Start(kThreads, QueueWorker, q);
    const bool inTime = group.Join(kJoinMs);
    u32 missing = 0;
    for (u32 i = 0; i < kItems; ++i) missing += q->seen[i] ? 0 : 1;
    report.Check(inTime && missing == 0 && q->duplicates == 0 && IsListEmpty(&q->queue.Entries),
                 "queue_each_entry_once", "missing %u, duplicates %u", missing, q->duplicates);
    delete q;

    QueueSleepers s{};
    InitializeQueue(&s.queue);
    ThreadGroup sleepers;
    sleepers.Start(kThreads, QueueSleeper, &s);
    const bool queued = AwaitCount(QueueWaiters, &s.queue, kThreads);
    // No entry was ever inserted into this queue, so the rundown has to return null, and all eight
    // sleepers have to come back as cancelled.
    LIST_ENTRY* first = RundownQueue(&s.queue);
    sleepers.Join(kJoinMs);
    report.Check(queued && first == nullptr && s.interrupted == kThreads, "queue_rundown_wakes_removers",
                 "interrupted %u", s.interrupted);
}

// Each step builds its own objects, so none relies on state left by an earlier one.
void Load(Report& report) {
    PushLockStates(report);
    PushLockWakeOrder(report);
    PushLockStress(report);
    RundownDrain(report);
    Events(report);
    Timers(report);
    MultipleWaits(report);
    MultipleWaitsInOppositeOrders(report);
    Queues(report);
}

}  // namespace

GAZO_KTEST_SUITE("kmodel", Load, nullptr);
