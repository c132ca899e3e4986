// Dynamic filter sets evaluated by several threads while filters of the key
// are enabled, disabled, replaced and deleted: no evaluation hands out a
// freed filter or one of another key, and once the churn stops the cache
// agrees with the table. Observers unregistered while notifications run are
// never called afterwards. Run under ASan/UBSan and again under TSAN.
#include <atomic>
#include <random>
#include <thread>

#include "EventCoreFixture.h"
#include "dexil/filters/EvDynamicFilterSet.h"
#include "dexil/filters/EvFilterStateObservers.h"

namespace {

constexpr u32 kVolume = 500;
const u32 kKey = Key(9, 4, 2);
constexpr int kEvaluators = 4;
constexpr int kEvaluations = 400;

class FilterSetConcurrencyTest : public EventCoreTest {
protected:
    EV_FILTER* NewFilter(EV_CLIENT* client, u32 priority, bool vol1) {
        return AddFilter(client, kKey, EV_FILTER_NOTIFY, priority, [&](EV_FILTER* f) {
            Conditions c;
            c.Add(kVolume, 2, vol1 ? "vol1" : "vol2");
            ASSERT_EQ(EvSetFilterConditions(f, c.count, c.bytes.data(), c.bytes.size()), 0);
        });
    }
};

TEST_F(FilterSetConcurrencyTest, EvaluationsWhileFiltersChurnNeverSeeAFreedFilter) {
    EV_CLIENT* client = NewClient(0);
    // The churn keeps the key between these counts. A filter it adds takes a
    // new id, so it tracks the ids itself: picking from the first ids only
    // would add filters for as long as the evaluations run.
    constexpr size_t kFewest = 10, kMost = 30;
    std::vector<u32> ids;
    for (u32 i = 0; i < 20; ++i) ids.push_back(EvGetFilterId(NewFilter(client, i, i % 3 != 0)));
    std::string volume = "vol1";
    EV_KNOWN_PARAMETER entry = {kVolume, 4, volume.data()};
    EV_DYNAMIC_FILTER_SET* set = nullptr;
    ASSERT_EQ(EvCreateDynamicFilterSet(kKey, &entry, 1, &set), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0}, failures{0};
    std::vector<std::thread> evaluators;
    for (int t = 0; t < kEvaluators; ++t) {
        evaluators.emplace_back([&] {
            for (int n = 0; n < kEvaluations; ++n) {
                LIST_ENTRY list;
                InitializeListHead(&list);
                if (EvEvaluateDynamicFilterSet(set, 1234, nullptr, &list) != 0) failures++;
                for (LIST_ENTRY* e = list.Flink; e != &list; e = e->Flink) {
                    // Reading the filter proves the list's reference keeps it.
                    EV_FILTER* f = EvpFilterRefOf(e)->Filter;
                    if (EvGetFilterKey(f) != kKey || EvGetFilterClientId(f) != client->Value) wrong++;
                }
                EvFreeFilterList(&list);
            }
        });
    }
    std::thread churn([&] {
        std::mt19937 rng(7);
        while (!stop.load()) {
            const size_t slot = ids.empty() ? 0 : rng() % ids.size();
            EV_FILTER* f = nullptr;
            bool found = !ids.empty() && EvOpenFilterClient(client, ids[slot], &f) == 0;
            switch (rng() % 5) {
            case 0:
                if (ids.size() < kMost) ids.push_back(EvGetFilterId(NewFilter(client, rng() % 50, rng() % 2)));
                break;
            case 1:
                if (found && ids.size() > kFewest) {
                    EvUnregisterFilterClient(client, f);
                    ids[slot] = ids.back();
                    ids.pop_back();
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
                        EvReplaceFilterClient(client, clone);
                        EvDereferenceFilter(clone);
                    }
                }
                break;
            }
            if (found) EvDereferenceFilter(f);
            std::this_thread::yield();
        }
    });
    for (auto& t : evaluators) t.join();
    stop = true;
    churn.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failures.load(), 0);

    // Quiet now: the set's answer is the table's own.
    LIST_ENTRY cached, table;
    InitializeListHead(&cached);
    InitializeListHead(&table);
    ASSERT_EQ(EvEvaluateDynamicFilterSet(set, 1234, nullptr, &cached), 0);
    EvGetFiltersByKey(kKey, &table);
    EV_KNOWN_PARAMETERS block = {EV_KNOWN_PARAMETERS_KIND, 1, {}, {entry}};
    EvFilterListByParameters(&table, &block);
    std::vector<EV_FILTER*> a, b;
    for (LIST_ENTRY* e = cached.Flink; e != &cached; e = e->Flink) a.push_back(EvpFilterRefOf(e)->Filter);
    for (LIST_ENTRY* e = table.Flink; e != &table; e = e->Flink) b.push_back(EvpFilterRefOf(e)->Filter);
    EXPECT_EQ(a, b);
    EvFreeFilterList(&cached);
    EvFreeFilterList(&table);
    EvDeleteDynamicFilterSet(set);
}

struct ObserverContext {
    std::atomic<bool> poisoned{false};
    std::atomic<int> calls{0};
};
std::atomic<int> gCallsAfterPoison;

void Observe(void* context, LIST_ENTRY*, LIST_ENTRY*) {
    auto* c = static_cast<ObserverContext*>(context);
    if (c->poisoned.load()) gCallsAfterPoison++;
    c->calls++;
    // Stay a while, so that unregistrations meet calls in progress.
    if (c->calls % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    if (c->poisoned.load()) gCallsAfterPoison++;
}
void ObserveSteady(void* context, LIST_ENTRY* enabled, LIST_ENTRY* disabled) { Observe(context, enabled, disabled); }

TEST_F(FilterSetConcurrencyTest, AnUnregisteredObserverIsNeverCalledAgain) {
    gCallsAfterPoison = 0;
    EV_CLIENT* client = NewClient(0);
    std::vector<EV_FILTER*> filters;
    for (u32 i = 0; i < 4; ++i) filters.push_back(NewFilter(client, i, true));
    // A second observer that stays keeps arrays of more than one in play.
    ObserverContext steady;
    ASSERT_EQ(EvRegisterFilterStateObserver(ObserveSteady, &steady), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> notifiers;
    for (int t = 0; t < 2; ++t) {
        notifiers.emplace_back([&, t] {
            EV_FILTER* f = filters[t];
            while (!stop.load()) {
                EvDisableFilterClient(client, f);
                EvEnableFilterClient(client, f);
            }
        });
    }
    std::vector<std::unique_ptr<ObserverContext>> contexts;
    int observed = 0;
    for (int round = 0; round < 200; ++round) {
        contexts.push_back(std::make_unique<ObserverContext>());
        ObserverContext* c = contexts.back().get();
        ASSERT_EQ(EvRegisterFilterStateObserver(Observe, c), 0);
        while (c->calls.load() == 0 && !HasFailure()) std::this_thread::yield();
        ASSERT_EQ(EvUnregisterFilterStateObserver(Observe), 0);
        c->poisoned = true;
        observed += c->calls.load() > 0;
    }
    stop = true;
    for (auto& t : notifiers) t.join();
    EXPECT_EQ(EvUnregisterFilterStateObserver(ObserveSteady), 0);
    EXPECT_EQ(gCallsAfterPoison.load(), 0);
    EXPECT_EQ(observed, 200);
}

}  // namespace
