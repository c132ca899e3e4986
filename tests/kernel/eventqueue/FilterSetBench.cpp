// Benchmark of dynamic filter sets, measured in the same run: selftest=
// filterset_bench. Prints a "gazo-bench:" line with nanoseconds per
// selection (lower is better): a dynamic filter set with 100 cached filters
// of one key evaluated for a process, against asking the active filter table
// for the same key and pre-evaluating the same 100 filters on the same known
// value every time (what a caller without the cache does). Both hand the
// caller a list of its own, one new reference item per filter; a second line
// measures that list alone (the same 100 filters appended and freed) and
// compares what either path costs beyond it; a third the items alone.
#include "BenchReport.h"
#include "KernelTest.h"
#include "KernelThreads.h"
#include "dexil/ZrDeferredDelete.h"
#include "dexil/events/EvClient.h"
#include "dexil/events/EvEventCore.h"
#include "dexil/filters/EvActiveFilterTable.h"
#include "dexil/filters/EvDynamicFilterSet.h"
#include "dexil/workqueue/WorkQueue.h"

extern "C" unsigned long long gazo_bench_now_ns(void);

namespace {

using ktest::Report;

constexpr u32 kFilters = 100;
constexpr u32 kRounds = 2000;
constexpr u32 kVolume = 500;
const u32 kKey = EvComputeEventKey(6, 9, 0, 0);

template <typename Selection>
u64 BestNsPerRound(Selection select) {
    u64 best = ~0ull;
    for (int run = 0; run < 3; ++run) {
        u64 start = gazo_bench_now_ns();
        for (u32 i = 0; i < kRounds; ++i) select();
        u64 ns = (gazo_bench_now_ns() - start) / kRounds;
        if (ns < best) best = ns;
        ktest::Yield();
    }
    return best;
}

void Load(Report& report) {
    if (!report.Check(WqpInitialize() == 0 && ZrDeferredDeleteInitialize() == 0 && EvpInitEventCore() == 0,
                      "bench_start"))
        return;
    EV_CLIENT* client = nullptr;
    bool ready = EvCreateBasicClient(0, 0, &client) == 0;
    struct __attribute__((packed)) {
        EV_CONDITION_RECORD header;
        char value[4];
    } condition = {{kVolume, 0, 2, 4}, {'v', 'o', 'l', '1'}};
    for (u32 i = 0; ready && i < kFilters; ++i) {
        EV_FILTER* f = nullptr;
        ready = EvCreateFilter(client, kKey, EV_FILTER_NOTIFY, 0, i, &f) == 0;
        if (!ready) break;
        ready = EvSetFilterConditions(f, 1, &condition, sizeof(condition)) == 0 && EvRegisterFilterClient(client, f) == 0;
        if (ready) EvEnableFilterClient(client, f);
        EvDereferenceFilter(f);
    }
    char volume[4] = {'v', 'o', 'l', '1'};
    EV_KNOWN_PARAMETER entry = {kVolume, 4, volume};
    EV_DYNAMIC_FILTER_SET* set = nullptr;
    ready = ready && EvCreateDynamicFilterSet(kKey, &entry, 1, &set) == 0;
    EV_FILTER* filters[kFilters] = {};
    u32 listed = 0;
    if (ready) {
        LIST_ENTRY list;
        InitializeListHead(&list);
        EvGetFiltersByKey(kKey, &list);
        for (LIST_ENTRY* e = list.Flink; e != &list && listed < kFilters; e = e->Flink) {
            filters[listed] = EvpFilterRefOf(e)->Filter;
            EvReferenceFilter(filters[listed++]);
        }
        EvFreeFilterList(&list);
    }
    u32 counts[2] = {0, 0};
    if (report.Check(ready, "bench_setup")) {
        struct {
            EV_KNOWN_PARAMETERS block;
        } known = {{EV_KNOWN_PARAMETERS_KIND, 1, {}, {entry}}};
        u64 cached = BestNsPerRound([&] {
            LIST_ENTRY list;
            InitializeListHead(&list);
            EvEvaluateDynamicFilterSet(set, 1234, nullptr, &list);
            counts[0] = 0;
            for (LIST_ENTRY* e = list.Flink; e != &list; e = e->Flink) counts[0]++;
            EvFreeFilterList(&list);
        });
        u64 uncached = BestNsPerRound([&] {
            LIST_ENTRY list;
            InitializeListHead(&list);
            EvGetFiltersByKey(kKey, &list);
            EvFilterListByParameters(&list, &known.block);
            counts[1] = 0;
            for (LIST_ENTRY* e = list.Flink; e != &list; e = e->Flink) counts[1]++;
            EvFreeFilterList(&list);
        });
        u64 listOnly = BestNsPerRound([&] {
            LIST_ENTRY list;
            InitializeListHead(&list);
            for (u32 i = 0; i < listed; ++i) EvAppendFilterList(&list, filters[i]);
            EvFreeFilterList(&list);
        });
        // The items alone, without filters: the reference cache's share.
        u64 itemsOnly = BestNsPerRound([&] {
            EvFilterRef* items[kFilters];
            for (u32 i = 0; i < kFilters; ++i) items[i] = EvAllocateFilterRef();
            for (u32 i = 0; i < kFilters; ++i)
                if (items[i]) EvFreeFilterRef(items[i]);
        });
        report.Check(counts[0] == kFilters && counts[1] == kFilters && listed == kFilters, "bench_same_selection",
                     "%u and %u filters", counts[0], counts[1]);
        ktest::PrintBenchRatio("dynamic_set_100_filters_vs_table_and_match", cached, uncached, "ns");
        ktest::PrintBenchRatio("list_of_100_references_vs_table_and_match", listOnly, uncached, "ns");
        ktest::PrintBenchRatio("100_reference_items_without_filters_vs_table_and_match", itemsOnly, uncached, "ns");
        auto beyond = [&](u64 ns) { return ns > listOnly ? ns - listOnly : 0; };
        ktest::PrintBenchRatio("dynamic_set_beyond_the_list_vs_table_and_match_beyond_the_list", beyond(cached),
                               beyond(uncached), "ns");
    }
    for (u32 i = 0; i < listed; ++i) EvDereferenceFilter(filters[i]);
    if (set) EvDeleteDynamicFilterSet(set);
    if (client) EvDereferenceClient(client);
}

void Unload(Report&) {
    EvpUninitEventCore();
    ZrDeferredDeleteUninitialize();
    WqpUninitialize();
}

}  // namespace

GAZO_KTEST_SUITE_WITHOUT_LIBRARY("filterset_bench", Load, Unload);
