// Benchmarks of the event core, measured in the same run: selftest=
// events_bench. Prints "gazo-bench:" lines with nanoseconds per event (lower
// is better) and the ratio of ours over the baseline:
// - an event on a key without filters while 10,000 filters sit on other
//   keys, against the same event with those filters deactivated;
// - an event through one filter whose condition tests a path-mask
//   collection of 1,000 masks, against the same match by the collection;
// - the walk over 1, 100 and 1,000 filters of the event's key that all
//   fail their condition, as nanoseconds per filter, against the same event
//   with those filters deactivated.
// Both sides of every pair are measured in alternating runs, so that the
// load of a shared host falls on both alike.
#include "KernelTest.h"
#include "KernelThreads.h"
#include "dexil/ZrDeferredDelete.h"
#include "dexil/collections/EvCollectionRegistry.h"
#include "dexil/events/EvClient.h"
#include "dexil/events/EvEventCore.h"
#include "dexil/events/EvProcessing.h"
#include "dexil/filters/EvActiveFilterTable.h"
#include "dexil/filters/EvConditions.h"
#include "dexil/filters/EvFilter.h"
#include "dexil/filters/EvFilterList.h"
#include "dexil/workqueue/WorkQueue.h"
#include "runtime/Log.h"
#include "runtime/SleepCheck.h"
#include "runtime/Memory.h"

#include <initializer_list>

extern "C" unsigned long long gazo_bench_now_ns(void);

namespace {

using ktest::Report;

constexpr u32 kRounds = 20000;
constexpr u32 kRuns = 21;
constexpr u32 kRunRounds = kRounds / 4;
constexpr u32 kPathParam = 500;
constexpr u32 kMasks = 1000;

void PrintRatio(const char* name, u64 ours, u64 baseline, const char* unit) {
    const u64 percent = baseline ? ours * 100 / baseline : 0;
    LogNoLevel("gazo-bench: %s: gazo %llu %s, baseline %llu %s, ratio %llu.%02llu\n", name, ours, unit, baseline, unit,
               percent / 100, percent % 100);
}

struct BenchEvent {
    EV_EVENT header;
    u8 records[512];
};

void MakeEvent(BenchEvent* e, u32 mj, u32 mi, const char* path) {
    __builtin_memset(e, 0, sizeof(*e));
    e->header.HookId = 3;
    e->header.Mj = mj;
    e->header.Mi = mi;
    e->header.ProcessId = 1234;
    e->header.ThreadId = 1235;
    if (!path) return;
    u32 size = static_cast<u32>(__builtin_strlen(path));
    EV_PARAMETER_RECORD record = {size, kPathParam, 0};
    __builtin_memcpy(e->records, &record, sizeof(record));
    __builtin_memcpy(e->records + sizeof(record), path, size);
    e->header.RecordCount = 1;
}

void RaiseEvent(BenchEvent* e) {
    EvProcessEventEx2(&e->header, nullptr, nullptr, EV_PROCESS_ORIGIN_FILLED, nullptr, nullptr);
}

// One run of rounds calls, in nanoseconds per call.
template <typename Work>
u64 TimeRun(Work work, u32 rounds = kRounds) {
    u64 start = gazo_bench_now_ns();
    for (u32 i = 0; i < rounds; ++i) work();
    return (gazo_bench_now_ns() - start) / rounds;
}

// Ours and its baseline in alternating runs, best of kRuns each: on a shared
// host the load changes between runs, and both sides must see the same; many
// short runs give both a chance at the quiet moments.
template <typename Ours, typename Baseline>
void TimeAgainst(Ours ours, Baseline baseline, u64* oursNs, u64* baselineNs) {
    *oursNs = *baselineNs = ~0ull;
    for (u32 run = 0; run < kRuns; ++run) {
        u64 a = TimeRun(ours, kRunRounds);
        u64 b = TimeRun(baseline, kRunRounds);
        if (a < *oursNs) *oursNs = a;
        if (b < *baselineNs) *baselineNs = b;
        ktest::Yield();
    }
}

// An event with the filters of the list active against the same event with
// them deactivated, in alternating runs, best of kRuns each. The filters are
// active before and after.
void TimeActiveAgainstInactive(LIST_ENTRY* filters, BenchEvent* e, u32 rounds, u64* activeNs, u64* inactiveNs) {
    *activeNs = *inactiveNs = ~0ull;
    for (u32 run = 0; run < kRuns; ++run) {
        u64 a = TimeRun([e] { RaiseEvent(e); }, rounds);
        EvpSwitchFilterLists(nullptr, filters);
        u64 b = TimeRun([e] { RaiseEvent(e); }, rounds);
        EvpSwitchFilterLists(filters, nullptr);
        if (a < *activeNs) *activeNs = a;
        if (b < *inactiveNs) *inactiveNs = b;
        ktest::Yield();
    }
}


struct ConditionBytes {
    u8 bytes[64];
    u32 size;
};

EV_FILTER* AddFilter(EV_CLIENT* client, u32 key, const ConditionBytes* condition) {
    EV_FILTER* f = nullptr;
    if (EvCreateFilter(client, key, 0, 0, 0, &f) != 0) return nullptr;
    if (condition) EvSetFilterConditions(f, 1, condition->bytes, condition->size);
    if (EvRegisterFilterClient(client, f) == 0) EvEnableFilterClient(client, f);
    EvDereferenceFilter(f);
    return f;
}

ConditionBytes Condition(u32 op, const void* value, u32 size) {
    ConditionBytes c = {};
    EV_CONDITION_RECORD header = {kPathParam, EV_COND_REQUIRED, op, size};
    __builtin_memcpy(c.bytes, &header, sizeof(header));
    __builtin_memcpy(c.bytes + sizeof(header), value, size);
    c.size = sizeof(header) + size;
    return c;
}

void UnfilteredKey(Report& report, EV_CLIENT* client) {
    BenchEvent e;
    MakeEvent(&e, 0x20, 0x30, nullptr);
    LIST_ENTRY filters;
    InitializeListHead(&filters);
    u32 added = 0;
    for (u32 i = 0; i < 10000; ++i) {
        // Every key but the measured one: major codes 0..15, minor codes from 1.
        EV_FILTER* f = AddFilter(client, EvComputeEventKey(3, i % 16, 1 + i / 16, 0), nullptr);
        if (f && EvAppendFilterList(&filters, f) == 0) ++added;
    }
    u64 loaded, empty;
    TimeActiveAgainstInactive(&filters, &e, kRounds, &loaded, &empty);
    EvFreeFilterList(&filters);
    report.Check(added == 10000, "bench_filters_installed", "%u installed", added);
    PrintRatio("event on an unfiltered key, 10000 filters on other keys vs none", loaded, empty, "ns/event");
    EvUnregisterAllFiltersClient(client);
}

void PathMaskFilter(Report& report, EV_CLIENT* client) {
    EV_COLLECTION* masks = nullptr;
    if (!report.Check(EvCreateCollection(EV_COLLECTION_TYPE_PATH_MASK, 0, &masks) == 0, "bench_mask_collection"))
        return;
    char mask[96];
    u32 added = 0;
    for (u32 i = 0; i < kMasks; ++i) {
        u32 n = 0;
        const char* kinds[] = {"/opt/vendor", "/usr/lib/pkg", "/home/user/app", "/var/log/svc"};
        for (const char* p = kinds[i % 4]; *p;) mask[n++] = *p++;
        for (u32 d = 100000; d > 1; d /= 10) mask[n++] = static_cast<char>('0' + (i % d) / (d / 10));
        for (const char* p = "/**/bin/*"; *p;) mask[n++] = *p++;
        if (EvAddItemCollection(masks, mask, n) == 0) ++added;
    }
    EvAttachCollectionClient(client, masks);
    u32 index = EvGetCollectionIndex(masks);
    ConditionBytes c = Condition(21, &index, 4);
    EV_FILTER* filter = AddFilter(client, EvComputeEventKey(3, 0x21, 0x30, 0), &c);
    const char* path = "/var/log/svc00999/a/b/c/bin/tool";
    BenchEvent e;
    MakeEvent(&e, 0x21, 0x30, path);
    const u32 size = static_cast<u32>(__builtin_strlen(path));
    bool found = true;
    u64 event, best;
    TimeAgainst([&e] { RaiseEvent(&e); }, [&] { found &= EvMatchCollection(masks, path, size); }, &event, &best);
    // The filter's own match (schedule, scope, the condition) outside event
    // processing: what the condition adds to the collection's match.
    u64 filterMatch, againstMatch;
    bool matched = true;
    TimeAgainst([&] { matched &= EvMatchFilter(filter, &e.header); },
                [&] { found &= EvMatchCollection(masks, path, size); }, &filterMatch, &againstMatch);
    LogNoLevel("gazo-bench: the path-mask filter's match alone %llu ns, the collection's match %llu ns\n", filterMatch,
               againstMatch);
    // The same event through one filter without a condition: what the
    // processing itself adds to the match.
    AddFilter(client, EvComputeEventKey(3, 0x23, 0x30, 0), nullptr);
    BenchEvent plain;
    MakeEvent(&plain, 0x23, 0x30, path);
    BenchEvent unfiltered;
    MakeEvent(&unfiltered, 0x24, 0x30, path);
    u64 plainEvent, noFilter;
    TimeAgainst([&plain] { RaiseEvent(&plain); }, [&unfiltered] { RaiseEvent(&unfiltered); }, &plainEvent, &noFilter);
    LogNoLevel("gazo-bench: event through one filter without condition %llu ns/event, with no filter %llu ns/event\n",
               plainEvent, noFilter);
    report.Check(added == kMasks && found && matched, "bench_masks_match", "%u masks, found %d, filter matched %d", added, found, matched);
    PrintRatio("event through one path-mask filter (1000 masks) vs the collection's match", event, best, "ns/event");
    EvUnregisterAllFiltersClient(client);
    EvDetachCollectionClient(client, masks);
    EvDereferenceCollection(masks);
}

void Walk(Report& report, EV_CLIENT* client) {
    const char* none = "never-matches";
    ConditionBytes c = Condition(2, none, static_cast<u32>(__builtin_strlen(none)));
    BenchEvent e;
    MakeEvent(&e, 0x22, 0x30, "/some/path");
    u32 key = EvComputeEventKey(3, 0x22, 0x30, 0);
    LIST_ENTRY filters;
    InitializeListHead(&filters);
    u32 have = 0;
    for (u32 n : {1u, 100u, 1000u}) {
        while (have < n) {
            EV_FILTER* f = AddFilter(client, key, &c);
            if (f && EvAppendFilterList(&filters, f) == 0) ++have;
            else break;
        }
        // About the same time per run whatever the walk's length.
        u32 rounds = n > 10 ? kRunRounds * 10 / n : kRunRounds;
        u64 ns, base;
        TimeActiveAgainstInactive(&filters, &e, rounds, &ns, &base);
        u64 perFilter = ns > base ? (ns - base) / n : 0;
        LogNoLevel("gazo-bench: walk over %u filters of the key, none matching: %llu ns/event, %llu ns per filter "
                   "(the filters deactivated %llu ns)\n",
                   n, ns, perFilter, base);
    }
    EvFreeFilterList(&filters);
    report.Check(have == 1000, "bench_walk_filters");
    EvUnregisterAllFiltersClient(client);
}

void Load(Report& report) {
    LogNoLevel("gazo-bench: events mode: test artefact (fault points built in, sleep checks off as in the product), "
               "every pair best of %u runs of %u rounds (the walk over n filters: %u x 10 / n beyond 10) with its sides "
               "in alternating runs\n",
               kRuns, kRunRounds, kRunRounds);
    if (!report.Check(WqpInitialize() == 0, "bench_wq")) {
        WqpUninitialize();
        return;
    }
    if (!report.Check(ZrDeferredDeleteInitialize() == 0, "bench_deferred")) {
        WqpUninitialize();
        return;
    }
    EV_CLIENT* client = nullptr;
    if (report.Check(EvpInitEventCore() == 0 && EvCreateBasicClient(0, 0, &client) == 0, "bench_client")) {
        // The product build has no sleep checks; here they would add one
        // check per lock and allocation to the event side alone.
        hobix::EnableSleepChecks(false);
        UnfilteredKey(report, client);
        PathMaskFilter(report, client);
        Walk(report, client);
        hobix::EnableSleepChecks(true);
        EvDereferenceClient(client);
    }
    EvpUninitEventCore();
    ZrDeferredDeleteUninitialize();
    WqpUninitialize();
}

}  // namespace

GAZO_KTEST_SUITE_WITHOUT_LIBRARY("events_bench", Load, nullptr);
