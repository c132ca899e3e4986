// The event core inside the kernel: filters matched and delivered in
// priority order and passes, the interrupt-safe key query with interrupts
// disabled, and kernel threads raising events against 1,000 filters of 10
// clients while others change filters and close connections, with one sink
// that sleeps like a verdict wait. Unload checks that the rundowns completed
// and that every push lock, block and cache was given back.
#include "KernelTest.h"
#include "EventCoreRun.h"
#include "KernelThreads.h"
#include "dexil/ZrDeferredDelete.h"
#include "runtime/NtStatus.h"
#include "dexil/events/EvClient.h"
#include "dexil/events/EvConnection.h"
#include "dexil/events/EvEventCore.h"
#include "dexil/events/EvProcessing.h"
#include "dexil/filters/EvActiveFilterTable.h"
#include "dexil/filters/EvFilter.h"
#include "dexil/workqueue/WorkQueue.h"
#include "runtime/CpuState.h"
#include "runtime/Memory.h"

namespace {

using ktest::Report;

constexpr u32 kClients = 10;
constexpr u32 kFiltersPerClient = 100;
// The change thread keeps each client between these counts: a filter it adds
// takes a new id, so it must track the ids itself, or the population grows
// for as long as events run and each event costs more than the one before.
constexpr u32 kFewestFilters = kFiltersPerClient - 20;
// Also the length of each client's id array in World, so TrackFilter must not count past it.
constexpr u32 kMostFilters = kFiltersPerClient + 20;
constexpr u32 kKeys = 4;
constexpr u32 kEventThreads = 4;
constexpr u32 kEventsPerThread = 200;
// One event can meet at most 10 x 120 = 1200 tracked filters, so its pairs fit with room to spare.
constexpr u32 kMaxSeen = 4096;

ktest::OwnEventCore gCore;

// Hook 3 and minor 0 must agree with the events raised below, which set HookId to 3 and leave Mi
// zeroed; otherwise no filter would match.
u32 KeyOf(u32 mj) { return EvComputeEventKey(3, mj, 0, 0); }

// Passed to EvCreateConnection as the owner and handed back to the sink. It outlives single
// connections: a reopened connection reuses its client's channel, so the counters add up over the
// whole run. Several event threads may update them at once, hence the atomic adds.
struct Channel {
    u32 closed;
    u64 deliveries;
    u64 afterClose;
    bool sleeps;
};

// One per event thread, handed through as the caller context.
struct Seen {
    // Client id in the upper 32 bits, filter id in the lower: client 3, filter 7 is
    // 0x0000000300000007. The client half is needed because filter ids may repeat between clients.
    u64 pairs[kMaxSeen];
    u32 count;
    u32 duplicates;
    u32 overflow;
};

// Records each indication in the raising thread's Seen and answers it with verdict 0. Seen is
// written without atomics, so the sink calls for one event must not overlap.
NTSTATUS ChannelSink(void* owner, const EV_EVENT*, void* callerContext, EV_EVENT_CONTEXT* context, u32) {
    auto* channel = static_cast<Channel*>(owner);
    auto* seen = static_cast<Seen*>(callerContext);
    if (__atomic_load_n(&channel->closed, __ATOMIC_ACQUIRE)) __atomic_add_fetch(&channel->afterClose, 1, __ATOMIC_RELAXED);
    for (LIST_ENTRY* e = context->Indications.Flink; e != &context->Indications; e = e->Flink) {
        auto* ind = CONTAINING_RECORD(e, EV_FILTER_INDICATION, Links);
        u64 pair = (static_cast<u64>(ind->ClientId) << 32) | ind->FilterId;
        // A mismatch between the indication's id and its filter's id is counted with the
        // duplicates, so one zero check covers both.
        if (EvGetFilterId(ind->Filter) != ind->FilterId) seen->duplicates++;
        // The search spans the sinks of different clients, since Seen is reset per event and not
        // per sink call. A filter indicated again in a later pass is therefore found too.
        for (u32 i = 0; i < seen->count; ++i)
            if (seen->pairs[i] == pair) seen->duplicates++;
        if (seen->count < kMaxSeen) seen->pairs[seen->count++] = pair;
        else seen->overflow++;
        __atomic_add_fetch(&channel->deliveries, 1, __ATOMIC_RELAXED);
        ind->Verdict = 0;
    }
    if (channel->sleeps) ktest::SleepMs(1);  // like a verdict wait
    return 0;
}

struct World {
    Channel channels[kClients];
    EV_CLIENT* clients[kClients];
    EV_CONNECTION* connections[kClients];
    u32 filterIds[kClients][kMostFilters];  // the change thread's alone once it runs
    u32 filterCount[kClients];
    u32 stop;
    u32 events;
    u32 duplicates;
    u32 failedResults;
    u32 changes;
    u32 closes;
};

// Opens a connection for client i and registers it last, once the sink is set. On failure the
// connection is closed and released here and the slot keeps its old value, so a caller replacing a
// connection must clear the slot itself. On success the slot owns one reference, to be dropped
// after closing.
bool Connect(World* w, u32 i) {
    EV_CONNECTION* c = nullptr;
    if (EvCreateConnection(&w->channels[i], &c) != 0) return false;
    EvSetCallbackConnection(c, ChannelSink, 0);
    EvResetSinkConnection(c);
    if (EvRegisterClientConnection(c, w->clients[i]) != 0) {
        EvCloseConnection(c);
        EvDereferenceConnection(c);
        return false;
    }
    w->connections[i] = c;
    return true;
}

// Permanent filters stay while connections come and go (global clients only).
// Returns the registered filter's id, 0 when it was not registered.
u32 AddFilter(EV_CLIENT* client, u32 key, u32 priority, bool permanent = true) {
    EV_FILTER* f = nullptr;
    if (EvCreateFilter(client, key, EV_FILTER_NOTIFY | EV_FILTER_WAITS_FOR_VERDICT, 0, priority, &f) != 0) return 0;
    // Attaching this GUID is what makes a filter permanent here. Delivery leaves it out and
    // expects its filters to disappear with the connection.
    EV_GUID guid = {};
    guid.Bytes[0] = 1;
    if (permanent) EvAttachGuidFilter(f, &guid);
    u32 id = 0;
    if (EvRegisterFilterClient(client, f) == 0) {
        id = EvGetFilterId(f);
        EvEnableFilterClient(client, f);
    }
    EvDereferenceFilter(f);
    return id;
}

// Takes no lock: setup fills the lists before the threads start, and afterwards just the
// filter-changing thread touches them. Id 0, AddFilter's failure value, is ignored.
void TrackFilter(World* w, u32 client, u32 id) {
    if (id && w->filterCount[client] < kMostFilters) w->filterIds[client][w->filterCount[client]++] = id;
}

u32 Random(u32* state) {
    *state = *state * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly, so eight are dropped before callers take a
    // remainder. Seed 7 gives state 3429651764, which returns 13397077; modulo 10 clients that
    // picks client 7.
    return *state >> 8;
}

void EventThread(void* context, u32 index) {
    auto* w = static_cast<World*>(context);
    // Seen holds 4096 pairs of 8 bytes, 32 KB, too much for a kernel stack. Without it the thread
    // raises nothing, and the event total checked at the end falls short.
    auto* seen = static_cast<Seen*>(hobix::MemAlloc(sizeof(Seen)));
    if (!seen) return;
    u8 buffer[sizeof(EV_EVENT)];
    for (u32 n = 0; n < kEventsPerThread; ++n) {
        __builtin_memset(buffer, 0, sizeof(buffer));
        auto* e = reinterpret_cast<EV_EVENT*>(buffer);
        e->HookId = 3;
        // The start is shifted by the thread index so that the threads tend to be on different
        // keys. Over 200 events each thread raises every key 50 times.
        e->Mj = (index + n) % kKeys;
        e->ProcessId = 1234;
        e->ThreadId = 1235;
        // Resetting the counts is enough, as entries at or beyond count are not read.
        seen->count = seen->duplicates = seen->overflow = 0;
        u32 result = EvProcessEventEx2(e, seen, nullptr, EV_PROCESS_ORIGIN_FILLED, nullptr, nullptr);
        if (result & EV_VERDICT_ERROR) __atomic_add_fetch(&w->failedResults, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&w->duplicates, seen->duplicates, __ATOMIC_RELAXED);
        __atomic_add_fetch(&w->events, 1, __ATOMIC_RELAXED);
        ktest::Yield();
    }
    hobix::MemFree(seen);
}

// Index 0 adds, removes, disables, enables and replaces filters; index 1 closes and reopens
// connections. Both run until Concurrency sets stop, except that the second ends early when it
// cannot reconnect.
void ChangeThread(void* context, u32 index) {
    auto* w = static_cast<World*>(context);
    u32 rng = 7 + index;
    if (index == 0) {  // filter changes
        while (!__atomic_load_n(&w->stop, __ATOMIC_ACQUIRE)) {
            u32 c = Random(&rng) % kClients;
            EV_CLIENT* client = w->clients[c];
            u32 slot = w->filterCount[c] ? Random(&rng) % w->filterCount[c] : 0;
            u32 id = w->filterCount[c] ? w->filterIds[c][slot] : 0;
            EV_FILTER* f = nullptr;
            // Opening by id takes a reference that keeps the filter usable through the switch,
            // even after case 1 unregisters it. It is dropped after the switch.
            bool found = id && EvOpenFilterClient(client, id, &f) == 0;
            switch (Random(&rng) % 5) {
            case 0:
                if (w->filterCount[c] < kMostFilters)
                    TrackFilter(w, c, AddFilter(client, KeyOf(Random(&rng) % kKeys), Random(&rng) % 100));
                break;
            case 1:
                if (found && w->filterCount[c] > kFewestFilters) {
                    EvUnregisterFilterClient(client, f);
                    EvEnableFilterClient(client, f);  // must not revive it
                    // The last id fills the gap, as order does not matter: with 100 ids and slot
                    // 4, entry 99 moves to slot 4 and the count becomes 99.
                    w->filterIds[c][slot] = w->filterIds[c][--w->filterCount[c]];
                }
                break;
            case 2:
                if (found) EvDisableFilterClient(client, f);
                break;
            case 3:
                if (found) EvEnableFilterClient(client, f);
                break;
            case 4:
                if (found) {
                    EV_FILTER* clone = nullptr;
                    if (EvCloneFilter(f, &clone) == 0) {
                        // The tracked id stays as it is, so later rounds reach the clone by it
                        // only if the clone carries its original's id.
                        EvReplaceFilterClient(client, clone);
                        EvDereferenceFilter(clone);
                    }
                }
                break;
            }
            if (found) EvDereferenceFilter(f);
            __atomic_add_fetch(&w->changes, 1, __ATOMIC_RELAXED);
            ktest::Yield();
        }
        return;
    }
    // Connections closed while events are in flight, then opened again.
    while (!__atomic_load_n(&w->stop, __ATOMIC_ACQUIRE)) {
        u32 i = Random(&rng) % kClients;
        EV_CONNECTION* c = w->connections[i];
        EvCloseConnection(c);
        // Set after the close has returned, because a sink still running during the close is
        // legitimate. The test thus demands that EvCloseConnection waits for running deliveries;
        // the sleep below gives a late one time to show up.
        __atomic_store_n(&w->channels[i].closed, 1, __ATOMIC_RELEASE);  // no delivery from here on
        EvDereferenceConnection(c);
        ktest::SleepMs(1);
        // Must be cleared before Connect, or the new connection's first deliveries would count as
        // made after the close.
        __atomic_store_n(&w->channels[i].closed, 0, __ATOMIC_RELEASE);
        if (!Connect(w, i)) w->connections[i] = nullptr;
        __atomic_add_fetch(&w->closes, 1, __ATOMIC_RELAXED);
        if (!w->connections[i]) return;
    }
}

void Delivery(Report& report) {
    // One client, filters of priorities 5, 9, 5: one pass in that order.
    World* w = static_cast<World*>(hobix::MemAllocZeroed(sizeof(World)));
    if (!report.Check(w != nullptr, "delivery_memory")) return;
    EV_CLIENT* client = nullptr;
    report.Check(EvCreateBasicClient(0, 0, &client) == 0, "delivery_client");
    w->clients[0] = client;
    report.Check(Connect(w, 0), "delivery_connect");
    AddFilter(client, KeyOf(1), 5, false);
    AddFilter(client, KeyOf(1), 9, false);
    AddFilter(client, KeyOf(1), 5, false);
    auto* seen = static_cast<Seen*>(hobix::MemAllocZeroed(sizeof(Seen)));
    u8 buffer[sizeof(EV_EVENT)] = {};
    auto* e = reinterpret_cast<EV_EVENT*>(buffer);
    e->HookId = 3;
    e->Mj = 1;
    e->ProcessId = 1234;
    e->ThreadId = 1235;
    u32 delivery = 0;
    u32 result = seen ? EvProcessEventEx2(e, seen, nullptr, EV_PROCESS_ORIGIN_FILLED, &delivery, nullptr) : ~0u;
    // Ids follow registration order, so priorities 5, 9, 5 belong to ids 1, 2, 3. The expected
    // order 2, 1, 3 puts the highest priority first and keeps equal ones in registration order.
    // The cast drops the client half of the pair.
    bool order = seen && seen->count == 3 && static_cast<u32>(seen->pairs[0]) == 2 &&
                 static_cast<u32>(seen->pairs[1]) == 1 && static_cast<u32>(seen->pairs[2]) == 3;
    report.Check(result == EV_VERDICT_NONE && delivery == (EV_DELIVERY_SINK_CALLED | EV_DELIVERY_WAITED) && order,
                 "priority_order_one_pass", "result 0x%x delivery 0x%x count %u", result, delivery,
                 seen ? seen->count : 0);
    bool off = false;
    unsigned long flags = hobix::LocalIrqSave();
    bool filtered = EvIsKeyFilteredIrqSafe(KeyOf(1)) && !EvIsKeyFilteredIrqSafe(KeyOf(2));
    // Read after both queries, so it also proves that they did not turn interrupts back on. The
    // result is reported once they are restored.
    off = !hobix::InterruptsEnabled();
    hobix::LocalIrqRestore(flags);
    report.Check(filtered && off, "key_query_with_interrupts_off");
    hobix::MemFree(seen);
    EvCloseConnection(w->connections[0]);
    EvDereferenceConnection(w->connections[0]);
    report.Check(!EvIsKeyFiltered(KeyOf(1)), "transient_filters_leave_with_the_connection");
    EvDereferenceClient(client);
    hobix::MemFree(w);
}

void Concurrency(Report& report) {
    World* w = static_cast<World*>(hobix::MemAllocZeroed(sizeof(World)));
    if (!report.Check(w != nullptr, "concurrency_memory")) return;
    bool ready = true;
    for (u32 i = 0; i < kClients; ++i) {
        // Just client 0's sink sleeps, which keeps events in flight long enough for closes and
        // filter changes to overlap them.
        w->channels[i].sleeps = i == 0;
        ready &= EvCreateBasicClient(0, i, &w->clients[i]) == 0 && EvRegisterClient(w->clients[i], 100 + i) == 0 &&
                 Connect(w, i);
        // Each client gets 25 filters on each of the 4 keys, so an event starts out facing 250
        // filters across 10 clients, with priorities 0 to 99.
        for (u32 j = 0; ready && j < kFiltersPerClient; ++j) TrackFilter(w, i, AddFilter(w->clients[i], KeyOf(j % kKeys), j));
    }
    report.Check(ready, "concurrency_setup");
    if (ready) {
        ktest::ThreadGroup events, changes;
        u32 started = events.Start(kEventThreads, EventThread, w);
        u32 changers = changes.Start(2, ChangeThread, w);
        // The event threads are joined before stop is set, so changes go on for as long as events
        // do. After both joins the counters can be read without atomics.
        bool joined = events.Join(ktest::ThreadGroup::kHungMs);
        __atomic_store_n(&w->stop, 1, __ATOMIC_RELEASE);
        bool changersJoined = changes.Join(ktest::ThreadGroup::kHungMs);
        u64 delivered = 0, afterClose = 0;
        for (const Channel& c : w->channels) {
            delivered += c.deliveries;
            afterClose += c.afterClose;
        }
        report.Check(started == kEventThreads && changers == 2 && joined && changersJoined, "concurrency_threads",
                     "started %u/%u joined %d/%d", started, changers, joined, changersJoined);
        // The full 4 x 200 = 800 events must have been raised, so a thread that gave up early
        // fails here as well.
        report.Check(w->events == kEventThreads * kEventsPerThread && w->duplicates == 0 && w->failedResults == 0,
                     "every_indication_at_most_once", "events %u duplicates %u error results %u", w->events,
                     w->duplicates, w->failedResults);
        // Requiring some deliveries keeps the check from passing merely because nothing was
        // delivered.
        report.Check(afterClose == 0 && delivered > 0, "no_delivery_to_a_closed_connection",
                     "%llu after close, %llu delivered, %u changes, %u closes", afterClose, delivered, w->changes,
                     w->closes);
    }
    // Also runs after a partial setup or a failed reconnect, hence the null checks. Connections go
    // before the clients they are registered with.
    for (u32 i = 0; i < kClients; ++i) {
        if (w->connections[i]) {
            EvCloseConnection(w->connections[i]);
            EvDereferenceConnection(w->connections[i]);
        }
        if (w->clients[i]) {
            EvUnregisterClient(w->clients[i]);
            EvDereferenceClient(w->clients[i]);
        }
    }
    hobix::MemFree(w);
}

void Load(Report& report) {
    if (!gCore.Start(report)) return;
    Delivery(report);
    Concurrency(report);
}

void Unload(Report& report) { gCore.Stop(report); }

}  // namespace

GAZO_KTEST_SUITE_WITHOUT_LIBRARY("events", Load, Unload);
