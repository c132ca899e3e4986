// Offline queues and dynamic filter sets inside the kernel: events queued
// from a timer callback (interrupts off) push out an older event whose copy
// holds sleeping memory, which must then be released later and not under
// the queue's spin word; the depth limit with its drop rules; a lost sink
// switching to offline mode until the time-out, a reconnect cancelling the
// timer; four kernel threads evaluate a dynamic filter set
// while another enables, disables, replaces and deletes the key's filters.
// Unload checks that every push lock, block and cache was given back.
#include "Await.h"
#include "EventCoreRun.h"
#include "KernelTest.h"
#include "KernelThreads.h"
#include "dexil/ZrDeferredDelete.h"
#include "dexil/events/EvClient.h"
#include "dexil/events/EvConnection.h"
#include "dexil/events/EvEventCore.h"
#include "dexil/events/EvEventRecords.h"
#include "dexil/events/EvOfflineClient.h"
#include "dexil/events/EvProcessing.h"
#include "dexil/filters/EvActiveFilterTable.h"
#include "dexil/filters/EvDynamicFilterSet.h"
#include "dexil/workqueue/WorkQueue.h"
#include "kernel/Dispatcher.h"
#include "runtime/CpuState.h"
#include "runtime/Memory.h"
#include "runtime/NtStatus.h"

namespace {

using ktest::Report;

// Id of the record that carries an event's number; the optional large record uses the next id,
// 601.
constexpr u32 kParam = 600;
// Id under which the filter conditions and the dynamic set's known parameter meet.
constexpr u32 kVolume = 500;
// Past the small-block limit: the copy of such an event, made with
// interrupts on, lives in virtual memory, which is never freed with
// interrupts off.
constexpr u32 kLargeRecord = 6000;
// Four threads with 300 passes each: the final check expects exactly 1200 evaluations.
constexpr u32 kEvaluators = 4;
constexpr u32 kEvaluations = 300;

// Started by Load and stopped by Unload; the tests between them need it running.
ktest::OwnEventCore gCore;

// The 6 must agree with the HookId that NewEvent sets, or no filter would see the events. The
// tests use different mj values, 1 to 4, so that one test's filters do not catch another's events.
u32 KeyOf(u32 mj) { return EvComputeEventKey(6, mj, 0, 0); }

// An event with one record {kParam: number} and optionally a large one.
EV_EVENT* NewEvent(u32 mj, u32 number, u32 extra) {
    // One allocation holds the event and its records back to back, each a header followed by its
    // payload, without padding in between.
    u64 size = sizeof(EV_EVENT) + EV_PARAMETER_HEADER + 4 + (extra ? EV_PARAMETER_HEADER + extra : 0);
    auto* e = static_cast<EV_EVENT*>(hobix::MemAllocZeroed(size));
    if (!e) return nullptr;
    e->HookId = 6;
    e->Mj = mj;
    e->ProcessId = 1234;
    e->ThreadId = 1235;
    u8* at = reinterpret_cast<u8*>(e + 1);
    // The record gives the payload size first and then the id. It is written with memcpy, so its
    // position needs no alignment.
    EV_PARAMETER_RECORD r = {4, kParam, 0};
    __builtin_memcpy(at, &r, sizeof(r));
    __builtin_memcpy(at + EV_PARAMETER_HEADER, &number, 4);
    e->RecordCount = 1;
    if (extra) {
        // Steps over the first record: its header and its 4-byte number.
        at += EV_PARAMETER_HEADER + 4;
        EV_PARAMETER_RECORD big = {extra, kParam + 1, 0};
        __builtin_memcpy(at, &big, sizeof(big));
        __builtin_memset(at + EV_PARAMETER_HEADER, 'z', extra);
        e->RecordCount = 2;
    }
    return e;
}

// Returns the number NewEvent stored, or ~0u if the event has no such record; no test uses that
// value as a number. Reading at r + 1 relies on the record structure being as long as
// EV_PARAMETER_HEADER, by which NewEvent places the payload.
u32 NumberOf(const EV_EVENT* event) {
    const EV_PARAMETER_RECORD* r = EvpFindEventRecord(event, kParam);
    u32 n = ~0u;
    if (r) __builtin_memcpy(&n, r + 1, 4);
    return n;
}

// Shared by OfflineFromTimer and its timer callback. The event and the list are filled in before
// the timer is set; result and interruptsWereOff may be read once done is 1.
struct TimerRaise {
    TimerObject timer;
    EV_EVENT* event;
    LIST_ENTRY list;  // collected beforehand: the table's lock may sleep
    u32 result;
    u32 interruptsWereOff;
    u32 done;
};

void RaiseFromTimer(void* context) {
    auto* raise = static_cast<TimerRaise*>(context);
    raise->interruptsWereOff = !hobix::InterruptsEnabled();
    // Works on the list collected beforehand instead of looking the filters up by key.
    raise->result = EvProcessEventOnListEx2(raise->event, nullptr, nullptr, &raise->list,
                                            EV_PROCESS_ORIGIN_FILLED | EV_PROCESS_NO_EXEMPTION, nullptr, nullptr);
    // Must come last: the release store publishes the two results written above to the thread that
    // waits with an acquire load.
    __atomic_store_n(&raise->done, 1, __ATOMIC_RELEASE);
}

// With a queue depth of 1, a large event is queued from process context and a small one then from
// a timer callback. The second has to push out the first, and the batch fetched at the end must
// hold the small event and a drop count of 1.
void OfflineFromTimer(Report& report) {
    EV_CLIENT* client = nullptr;
    if (!report.Check(EvCreateBasicClient(0, 0, &client) == 0, "offline_client")) return;
    EV_FILTER* f = nullptr;
    bool ready = EvCreateFilter(client, KeyOf(1), EV_FILTER_NOTIFY | EV_FILTER_OFFLINE_ROUTE, 0, 1, &f) == 0;
    if (ready) {
        ready = EvRegisterFilterClient(client, f) == 0;
        if (ready) EvEnableFilterClient(client, f);
        // Gives up the local reference; the filter goes on working through its registration with
        // the client.
        EvDereferenceFilter(f);
    }
    // Depth 1 is what forces the callback to make room for its event.
    ready = ready && EvSetMaxQueueDepthClient(client, 1) == 0 && EvStartOfflineLogClient(client, 0) == 0;
    EV_EVENT* large = NewEvent(1, 1, kLargeRecord);
    auto* raise = static_cast<TimerRaise*>(hobix::MemAllocZeroed(sizeof(TimerRaise)));
    ready = ready && large && raise;
    if (report.Check(ready, "offline_setup")) {
        // The first event, in process context: its copy holds sleeping memory.
        u32 first = EvProcessEventEx2(large, nullptr, nullptr, EV_PROCESS_ORIGIN_FILLED, nullptr, nullptr);
        raise->event = NewEvent(1, 2, 0);
        InitializeListHead(&raise->list);
        EvGetFiltersByKey(KeyOf(1), &raise->list);
        InitializeTimer(&raise->timer, false, RaiseFromTimer, raise);
        SetTimer(&raise->timer, 2000000);
        bool fired = ktest::Await(10000, [&] { return __atomic_load_n(&raise->done, __ATOMIC_ACQUIRE) != 0; });
        // The timer object lies inside raise, which is freed below, so the timer is cancelled
        // before that.
        CancelTimer(&raise->timer);
        report.Check(first == EV_VERDICT_NONE && fired && raise->interruptsWereOff &&
                         !(raise->result & EV_VERDICT_ERROR),
                     "queued_from_a_timer_callback", "first 0x%x fired %d irqs off %u result 0x%x", first, fired,
                     raise->interruptsWereOff, fired ? raise->result : 0);
        EV_OFFLINE_BATCH batch;
        EvFetchOfflineQueueClient(client, &batch);
        u32 count = 0, number = 0, flags = ~0u;
        // One item is expected. If there were more, number and flags would describe the last, and
        // count would fail the check.
        for (LIST_ENTRY* e = batch.Items.Flink; e != &batch.Items; e = e->Flink, ++count) {
            EvQueuedFilterIndication* q = EvpQueuedItemOf(e)->Indication;
            number = NumberOf(q->Event);
            flags = q->Flags;
            // The queued event must equal the raised one byte for byte. Sizes are compared first
            // so that memcmp does not run past a shorter copy; a difference turns number into ~0u
            // and so fails the check below.
            if (EvpGetEventSize(q->Event) != EvpGetEventSize(raise->event) ||
                __builtin_memcmp(q->Event, raise->event, EvpGetEventSize(raise->event)) != 0)
                number = ~0u;
        }
        // The oldest (large) copy made room and was released with
        // interrupts still off: through the deferred release.
        report.Check(count == 1 && number == 2 && batch.Dropped == 1 && !(flags & EV_QUEUED_SLEEPING_MEMORY),
                     "timer_event_replaced_the_oldest", "count %u number %u dropped %u flags 0x%x", count, number,
                     batch.Dropped, flags);
        EvFreeQueuedIndicationBatch(&batch);
        EvFreeFilterList(&raise->list);
        hobix::MemFree(raise->event);
    }
    hobix::MemFree(raise);
    hobix::MemFree(large);
    EvDereferenceClient(client);
}

// Raises one small event and frees it at once, so anything still queued afterwards must be a copy.
// The ~0u returned when memory is short has all bits set and thus also counts as EV_VERDICT_ERROR.
u32 Raise(u32 mj, u32 number) {
    EV_EVENT* e = NewEvent(mj, number, 0);
    if (!e) return ~0u;
    u32 result = EvProcessEventEx2(e, nullptr, nullptr, EV_PROCESS_ORIGIN_FILLED, nullptr, nullptr);
    hobix::MemFree(e);
    return result;
}

// A global client with one permanent offline-route filter (it stays when
// the connection goes).
EV_CLIENT* OfflineClient(u32 id, u32 mj) {
    EV_CLIENT* client = nullptr;
    if (EvCreateBasicClient(0, 0, &client) != 0) return nullptr;
    EV_FILTER* f = nullptr;
    EV_GUID guid = {};
    guid.Bytes[0] = 7;
    // Returns the client even if a step from here on fails. Such a client has no enabled filter,
    // so its events are not queued and the caller's checks fail; it still has to be released.
    if (EvRegisterClient(client, id) == 0 &&
        EvCreateFilter(client, KeyOf(mj), EV_FILTER_NOTIFY | EV_FILTER_OFFLINE_ROUTE, 0, 1, &f) == 0) {
        if (EvAttachGuidFilter(f, &guid) == 0 && EvRegisterFilterClient(client, f) == 0) EvEnableFilterClient(client, f);
        EvDereferenceFilter(f);
    }
    return client;
}

// Takes null, so callers can pass on whatever OfflineClient returned.
void ReleaseClient(EV_CLIENT* client) {
    if (!client) return;
    EvUnregisterClient(client);
    EvDereferenceClient(client);
}

// Raises events 1, 2 and 3 for each case. With depth 2 the third pushes out the first and leaves 2
// and 3. With the drop-newest flag the third is itself refused with an error, bit 2 = 0x4, leaving
// 1 and 2. With the maximum as created all three fail, 0x7, and none counts as dropped.
void DepthLimits(Report& report) {
    const struct {
        const char* name;
        u32 maxDepth;  // 0: left as created
        u32 logFlags;
        u32 errors;    // bit n: event n+1 reports an error
        u32 kept[3];   // numbers left, 0-terminated
        u32 dropped;
    } cases[] = {
        {"full_drops_the_oldest", 2, 0, 0, {2, 3, 0}, 1},
        {"full_with_0x8_drops_the_newest", 2, EV_OFFLINE_LOG_DROP_NEWEST, 0x4, {1, 2, 0}, 1},
        {"maximum_0_queues_nothing", 0, 0, 0x7, {0, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        // The id 300 is used again for each case, so the client must be released at the end of
        // every pass.
        EV_CLIENT* client = OfflineClient(300, 3);
        bool ok = client != nullptr;
        if (ok && c.maxDepth) ok = EvSetMaxQueueDepthClient(client, c.maxDepth) == 0;
        ok = ok && EvUpdateOfflineLogFlagsClient(client, c.logFlags, 0) == 0 && EvStartOfflineLogClient(client, 0) == 0;
        u32 errors = 0;
        for (u32 n = 1; ok && n <= 3; ++n)
            if (Raise(3, n) & EV_VERDICT_ERROR) errors |= 1u << (n - 1);
        EV_OFFLINE_BATCH batch;
        // An empty list lets the walk and the release below run even when the setup failed and
        // nothing was fetched. The ~0u in Dropped then matches no case.
        InitializeListHead(&batch.Items);
        batch.Dropped = ~0u;
        if (ok) EvFetchOfflineQueueClient(client, &batch);
        u32 i = 0;
        bool order = true;
        for (LIST_ENTRY* e = batch.Items.Flink; e != &batch.Items; e = e->Flink, ++i)
            order = order && i < 3 && NumberOf(EvpQueuedItemOf(e)->Indication->Event) == c.kept[i];
        // Catches a queue that ended too early: with {2, 3, 0} expected and one item left, i is 1
        // and kept[1] is 3, not the closing 0. If more than three items came, order is already
        // false and kept is not read past its end.
        order = order && (i == 3 || c.kept[i] == 0);
        // Fetching also empties the queue's own counters, so that the next batch counts from 0.
        bool reset = ok && client->Queue.Depth == 0 && client->Queue.Dropped == 0;
        report.Check(ok && errors == c.errors && order && batch.Dropped == c.dropped && reset, c.name,
                     "errors 0x%x, %u kept, dropped %u", errors, i, batch.Dropped);
        EvFreeQueuedIndicationBatch(&batch);
        ReleaseClient(client);
    }
}

// Reports success and does nothing with the event; the tests look at the offline queue and not at
// what a sink receives.
NTSTATUS NoSink(void*, const EV_EVENT*, void*, EV_EVENT_CONTEXT*, u32) { return 0; }

// Sets the callback before the connection is registered with the client. On failure the connection
// is given back here and the caller gets null.
EV_CONNECTION* Connect(EV_CLIENT* client) {
    EV_CONNECTION* c = nullptr;
    if (EvCreateConnection(nullptr, &c) != 0) return nullptr;
    EvSetCallbackConnection(c, NoSink, 0);
    EvResetSinkConnection(c);
    if (EvRegisterClientConnection(c, client) != 0) {
        EvCloseConnection(c);
        EvDereferenceConnection(c);
        return nullptr;
    }
    return c;
}

// Drops the reference that Connect handed out, so the pointer must not be used afterwards. Null is
// accepted.
void Close(EV_CONNECTION* c) {
    if (!c) return;
    EvCloseConnection(c);
    EvDereferenceConnection(c);
}

// Losing the client's connection must switch it to queueing, and the time-out must switch that off
// again. The second half repeats the loss with a long time-out and reconnects before it runs out.
void SinkLossAndTimeout(Report& report) {
    EV_CLIENT* client = OfflineClient(301, 4);
    EV_CONNECTION* c = client ? Connect(client) : nullptr;
    // The time-out counts in units of 100 ns, so 5000000 is 0.5 s. A depth of 8 is more than the
    // events raised here, so the limit plays no part.
    bool ok = c && EvSetMaxQueueDepthClient(client, 8) == 0 && EvSetOfflineQueueTimeoutClient(client, 5000000) == 0;
    if (report.Check(ok, "sink_loss_setup")) {
        Close(c);  // half a second from here
        bool offline = EvGetOfflineLogModeClient(client) == EV_OFFLINE_MODE_QUEUE;
        Raise(4, 1);
        bool queued = client->Queue.Depth == 1;
        bool expired = ktest::Await(5000, [&] { return EvGetOfflineLogModeClient(client) == 0; });
        Raise(4, 2);
        // Depth is still 1: the event queued before the time-out stays, and the one raised after
        // it is not added.
        report.Check(offline && queued && expired && client->Queue.Depth == 1 &&
                         !(client->Queue.TimerState & EV_OFFLINE_TIMER_ARMED),
                     "sink_loss_queues_until_the_timeout", "offline %d queued %d expired %d depth %u", offline, queued,
                     expired, client->Queue.Depth);
        // Long enough not to run out during the next steps, so a cleared armed flag means that the
        // timer was cancelled and not that it expired.
        EvSetOfflineQueueTimeoutClient(client, 100000000);  // 10 s
        c = Connect(client);
        Close(c);
        bool armed = (client->Queue.TimerState & EV_OFFLINE_TIMER_ARMED) != 0;
        c = Connect(client);
        // Reconnecting stops the timer but leaves the client in queue mode.
        report.Check(c && armed && !(client->Queue.TimerState & EV_OFFLINE_TIMER_ARMED) &&
                         EvGetOfflineLogModeClient(client) == EV_OFFLINE_MODE_QUEUE,
                     "reconnect_cancels_the_timer", "armed before %d", armed);
        Close(c);
    }
    ReleaseClient(client);
}

// State shared by the evaluators and the churner. The evaluators add to wrong, failures and
// evaluations atomically. ids and idCount need no lock: the setup fills them before the threads
// start, and after that the single churner alone uses them.
struct Churn {
    EV_CLIENT* client;
    EV_DYNAMIC_FILTER_SET* set;
    u32 stop;
    u32 wrong;
    u32 failures;
    u32 evaluations;
    u32 changes;
    // The churn keeps the key between these counts. A filter it adds takes a
    // new id, so it tracks the ids itself: picking from the first ids only
    // would add filters for as long as the evaluations run.
    static constexpr u32 kFewest = 20, kMost = 40;
    // The first idCount entries are valid, in no particular order.
    u32 ids[kMost];
    u32 idCount;
};

// Returns the new filter's id, 0 when it could not be added.
u32 AddVolumeFilter(EV_CLIENT* client, u32 priority, bool vol1) {
    // Packed, so that the value follows its header directly and sizeof gives exactly the bytes to
    // pass on. The value is "vol1" or "vol2" without a terminator.
    struct __attribute__((packed)) {
        EV_CONDITION_RECORD header;
        char value[4];
    } condition = {{kVolume, 0, 2, 4}, {'v', 'o', 'l', vol1 ? '1' : '2'}};
    EV_FILTER* f = nullptr;
    if (EvCreateFilter(client, KeyOf(2), EV_FILTER_NOTIFY, 0, priority, &f) != 0) return 0;
    u32 id = 0;
    // The conditions are set before the filter is registered and enabled, so an evaluator running
    // at the same time cannot meet it without them.
    if (EvSetFilterConditions(f, 1, &condition, sizeof(condition)) == 0 && EvRegisterFilterClient(client, f) == 0) {
        EvEnableFilterClient(client, f);
        id = EvGetFilterId(f);
    }
    // Needed on both paths: after a failed registration this is what gives the filter back.
    EvDereferenceFilter(f);
    return id;
}

void AddTrackedFilter(Churn* w, u32 priority, bool vol1) {
    // Keeps the array within its bounds and the number of filters at 40 or fewer; the request is
    // then simply skipped.
    if (w->idCount >= Churn::kMost) return;
    const u32 id = AddVolumeFilter(w->client, priority, vol1);
    if (id) w->ids[w->idCount++] = id;
}

u32 Random(u32* state) {
    *state = *state * 1103515245u + 12345u;
    // Drops the low 8 bits, because in a generator modulo 2^32 the lowest bits repeat after very
    // few steps: bit 0 would just alternate, and the callers take small remainders.
    return *state >> 8;
}

// Evaluates the set 300 times and inspects the filters it returns. The churner may be deleting the
// same filters meanwhile, so the list's entries must keep them valid until EvFreeFilterList.
void Evaluator(void* context, u32) {
    auto* w = static_cast<Churn*>(context);
    for (u32 n = 0; n < kEvaluations; ++n) {
        LIST_ENTRY list;
        InitializeListHead(&list);
        if (EvEvaluateDynamicFilterSet(w->set, 1234, nullptr, &list) != 0) __atomic_add_fetch(&w->failures, 1, __ATOMIC_RELAXED);
        for (LIST_ENTRY* e = list.Flink; e != &list; e = e->Flink) {
            EV_FILTER* f = EvpFilterRefOf(e)->Filter;
            // A filter of another key or client in the list would mean that the set returned
            // something that does not belong to it.
            if (EvGetFilterKey(f) != KeyOf(2) || EvGetFilterClient(f) != w->client)
                __atomic_add_fetch(&w->wrong, 1, __ATOMIC_RELAXED);
        }
        EvFreeFilterList(&list);
        __atomic_add_fetch(&w->evaluations, 1, __ATOMIC_RELAXED);
        ktest::Yield();
    }
}

void Churner(void* context, u32) {
    auto* w = static_cast<Churn*>(context);
    u32 rng = 11;
    while (!__atomic_load_n(&w->stop, __ATOMIC_ACQUIRE)) {
        // The test for 0 guards the remainder when no filter is tracked.
        const u32 slot = w->idCount ? Random(&rng) % w->idCount : 0;
        EV_FILTER* f = nullptr;
        bool found = w->idCount && EvOpenFilterClient(w->client, w->ids[slot], &f) == 0;
        switch (Random(&rng) % 5) {
        case 0:
            AddTrackedFilter(w, Random(&rng) % 50, Random(&rng) % 2);
            break;
        case 1:
            // Deletes above 20 filters only; with the limit in AddTrackedFilter this keeps the
            // key's list from running empty or growing without end.
            if (found && w->idCount > Churn::kFewest) {
                EvUnregisterFilterClient(w->client, f);
                // Fills the gap with the last id: with 25 ids and slot 3, ids[24] moves to ids[3]
                // and 24 remain. Order does not matter, as slots are drawn at random.
                w->ids[slot] = w->ids[--w->idCount];
            }
            break;
        case 2:
            if (found) EvDisableFilterClient(w->client, f);
            break;
        case 3:
            if (found) EvEnableFilterClient(w->client, f);
            break;
        case 4:
            if (found) {
                EV_FILTER* clone = nullptr;
                if (EvCloneFilter(f, &clone) == 0) {
                    // Puts a clone in place of a live filter. The tracked id is left as it is,
                    // unlike when a filter is added or deleted.
                    EvReplaceFilterClient(w->client, clone);
                    EvDereferenceFilter(clone);
                }
            }
            break;
        }
        // Ends the reference taken by EvOpenFilterClient, whichever case ran.
        if (found) EvDereferenceFilter(f);
        __atomic_add_fetch(&w->changes, 1, __ATOMIC_RELAXED);
        ktest::Yield();
    }
}

void SetsWhileFiltersChurn(Report& report) {
    auto* w = static_cast<Churn*>(hobix::MemAllocZeroed(sizeof(Churn)));
    if (!report.Check(w != nullptr, "churn_memory")) return;
    char volume[4] = {'v', 'o', 'l', '1'};
    EV_KNOWN_PARAMETER entry = {kVolume, 4, volume};
    bool ready = EvCreateBasicClient(0, 0, &w->client) == 0 && EvCreateDynamicFilterSet(KeyOf(2), &entry, 1, &w->set) == 0;
    // Starts with 30 filters of priority 0 to 29, between the two limits: 20 ask for "vol1", which
    // the set knows, and the 10 with i divisible by 3 ask for "vol2".
    for (u32 i = 0; ready && i < 30; ++i) AddTrackedFilter(w, i, i % 3 != 0);
    if (report.Check(ready, "churn_setup")) {
        ktest::ThreadGroup evaluators, churners;
        u32 started = evaluators.Start(kEvaluators, Evaluator, w);
        u32 churning = churners.Start(1, Churner, w);
        // The evaluators end by themselves, the churner runs until told to stop. Joining them
        // first keeps the filters changing during all evaluations.
        bool joined = evaluators.Join(ktest::ThreadGroup::kHungMs);
        __atomic_store_n(&w->stop, 1, __ATOMIC_RELEASE);
        bool churnJoined = churners.Join(ktest::ThreadGroup::kHungMs);
        report.Check(started == kEvaluators && churning == 1 && joined && churnJoined, "churn_threads",
                     "started %u/%u joined %d/%d", started, churning, joined, churnJoined);
        report.Check(w->evaluations == kEvaluators * kEvaluations && w->wrong == 0 && w->failures == 0 && w->changes > 0,
                     "evaluations_see_only_live_filters_of_the_key", "evaluations %u wrong %u failures %u changes %u",
                     w->evaluations, w->wrong, w->failures, w->changes);
        // Quiet: the set agrees with the table.
        LIST_ENTRY cached, table;
        InitializeListHead(&cached);
        InitializeListHead(&table);
        NTSTATUS status = EvEvaluateDynamicFilterSet(w->set, 1234, nullptr, &cached);
        EvGetFiltersByKey(KeyOf(2), &table);
        struct {
            EV_KNOWN_PARAMETERS block;
        } known = {{EV_KNOWN_PARAMETERS_KIND, 1, {}, {entry}}};
        // Reduces the key's full list by the same known parameter the set was created with, which
        // gives the result the set should have arrived at.
        EvFilterListByParameters(&table, &known.block);
        bool same = status == 0;
        LIST_ENTRY* a = cached.Flink;
        LIST_ENTRY* b = table.Flink;
        // Compares filter pointers pairwise, so the order must agree as well; the check after the
        // loop makes sure that both lists ended together.
        for (; same && a != &cached && b != &table; a = a->Flink, b = b->Flink)
            same = EvpFilterRefOf(a)->Filter == EvpFilterRefOf(b)->Filter;
        same = same && a == &cached && b == &table;
        report.Check(same, "set_agrees_with_the_table_once_quiet", "status 0x%x", status);
        EvFreeFilterList(&cached);
        EvFreeFilterList(&table);
    }
    // The lists are freed by now; the set goes before the client, and the structure holding both
    // goes last.
    if (w->set) EvDeleteDynamicFilterSet(w->set);
    if (w->client) EvDereferenceClient(w->client);
    hobix::MemFree(w);
}

// Without a running core none of the tests can work, so a failed start ends here. Each test makes
// and releases its own client, which keeps them independent.
void Load(Report& report) {
    if (!gCore.Start(report)) return;
    OfflineFromTimer(report);
    DepthLimits(report);
    SinkLossAndTimeout(report);
    SetsWhileFiltersChurn(report);
}

void Unload(Report& report) { gCore.Stop(report); }

}  // namespace

GAZO_KTEST_SUITE_WITHOUT_LIBRARY("eventqueue", Load, Unload);
