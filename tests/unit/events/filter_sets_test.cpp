// Dynamic filter sets (rebuilt only when the key's bucket changed, a change
// between two evaluations seen by the next, the process scope applied per
// call, a list that could not be filled reported), filter-state observers
// and the event-processing interface table.
#include <functional>

#include "EventCoreFixture.h"
#include "dexil/events/EventProcessingApi.h"
#include "dexil/filters/EvDynamicFilterSet.h"
#include "dexil/filters/EvFilterStateObservers.h"
#include "dexil/FakeObjectCache.h"

namespace {

// Changes filters through the client calls and compares what a dynamic filter set, a registered
// observer or the API table then gives back. The fixture holds one set for one key: NewSet creates
// it, Evaluate runs it for a process and returns the selected filters in list order. Tests also
// read the set's Rebuilds counter and its cached list directly, which tells an answer taken from
// the cache from one built anew. The observer tests register callbacks that record the lists they
// are handed, so registration has to come before the changes being watched. The last tests reach
// operations by their position in the table.
constexpr u32 kHook = 7, kMj = 3, kMi = 1;
constexpr u32 kVolume = 500;
const u32 kKey = Key(kHook, kMj, kMi);

// Keeps the list's order, so comparing with an expected vector also checks the order of
// priorities. The pointers carry no reference of their own: once the list is freed they are good
// for comparing, and for reading only while something else holds the filter.
std::vector<EV_FILTER*> FiltersOf(LIST_ENTRY* list) {
    std::vector<EV_FILTER*> out;
    for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink) out.push_back(EvpFilterRefOf(e)->Filter);
    return out;
}

class FilterSetTest : public EventCoreTest {
protected:
    // Tests that never call NewSet leave the pointer null. Deleting here rather than at the end of
    // a test also covers one that an ASSERT left early.
    void TearDown() override {
        if (set_) EvDeleteDynamicFilterSet(set_);
        EventCoreTest::TearDown();
    }
    // An empty volume leaves the filter without conditions, so it is selected whatever the
    // parameters are. A failed ASSERT inside the lambda leaves the lambda only, not this method or
    // the test.
    EV_FILTER* VolumeFilter(EV_CLIENT* client, const std::string& volume, u32 priority, u32 key = kKey) {
        return AddFilter(client, key, EV_FILTER_NOTIFY, priority, [&](EV_FILTER* f) {
            if (volume.empty()) return;
            Conditions c;
            c.Add(kVolume, 2, volume);
            ASSERT_EQ(EvSetFilterConditions(f, c.count, c.bytes.data(), c.bytes.size()), 0);
        });
    }
    // The entry points into the caller's string, which may be a temporary; that works because
    // creation copies the value. Call it once per test, as a second call would overwrite the only
    // pointer to the first set.
    void NewSet(const std::string& volume) {
        EV_KNOWN_PARAMETER entry = {kVolume, static_cast<u32>(volume.size()), volume.data()};
        ASSERT_EQ(EvCreateDynamicFilterSet(kKey, &entry, 1, &set_), 0);
    }
    // The list is freed whatever the status, so references added before a failure are returned
    // too. Tests may compare the result with filters their client still holds, but get no
    // references from it.
    std::vector<EV_FILTER*> Evaluate(u32 pid = 1234, NTSTATUS expected = 0) {
        LIST_ENTRY list;
        InitializeListHead(&list);
        EXPECT_EQ(EvEvaluateDynamicFilterSet(set_, pid, nullptr, &list), expected);
        std::vector<EV_FILTER*> out = FiltersOf(&list);
        for (LIST_ENTRY* e = list.Flink; e != &list; e = e->Flink)
            EXPECT_TRUE(EvpFilterRefOf(e)->Flags & EV_FILTER_REF_SCOPE_CHECKED);
        EvFreeFilterList(&list);
        return out;
    }
    EV_DYNAMIC_FILTER_SET* set_ = nullptr;
};

TEST_F(FilterSetTest, RebuildsOnlyWhenTheKeysBucketChanged) {
    EV_CLIENT* a = NewClient(0);
    EV_FILTER* one = VolumeFilter(a, "vol1", 3);
    VolumeFilter(a, "vol2", 2);
    EV_FILTER* any = VolumeFilter(a, "", 1);
    NewSet("vol1");
    // Priority 3 comes before priority 1. The filter of priority 2 asks for "vol2" and is left
    // out.
    EXPECT_EQ(Evaluate(), (std::vector<EV_FILTER*>{one, any}));
    EXPECT_EQ(set_->Rebuilds, 1u) << "created stale";
    EXPECT_EQ(Evaluate(), (std::vector<EV_FILTER*>{one, any}));
    EXPECT_EQ(set_->Rebuilds, 1u) << "no change, no rebuild";

    // Another key in another bucket leaves the cache alone.
    u32 otherKey = Key(kHook, kMj + 1, kMi);
    // Changes are noticed per bucket, not per key. If both keys fell into one bucket, the filter
    // added below would rightly cause a rebuild and the count of 1 would prove nothing.
    ASSERT_NE(EvpActiveBucketOf(otherKey), EvpActiveBucketOf(kKey));
    VolumeFilter(a, "vol1", 9, otherKey);
    Evaluate();
    EXPECT_EQ(set_->Rebuilds, 1u);

    // A new filter of the key: rebuilt, and in when its conditions hold.
    EV_FILTER* added = VolumeFilter(a, "vol1", 5);
    // Priority 5 goes in front of 3 and 1, and the counter moves from 1 to 2 for this one change.
    EXPECT_EQ(Evaluate(), (std::vector<EV_FILTER*>{added, one, any}));
    EXPECT_EQ(set_->Rebuilds, 2u);
}

TEST_F(FilterSetTest, ChangesBetweenEvaluationsAreSeenByTheNext) {
    EV_CLIENT* a = NewClient(0);
    EV_FILTER* one = VolumeFilter(a, "vol1", 3);
    EV_FILTER* two = VolumeFilter(a, "vol1", 2);
    NewSet("vol1");
    EXPECT_EQ(Evaluate(), (std::vector<EV_FILTER*>{one, two}));

    // Disabled: out of the cached list at once, before any rebuild.
    EvDisableFilterClient(a, one);
    // The cached list is read before the next evaluation, since a rebuild there would hide an
    // entry that the disabling had left behind.
    EXPECT_EQ(FiltersOf(&set_->Filters), std::vector<EV_FILTER*>{two});
    EXPECT_EQ(Evaluate(), std::vector<EV_FILTER*>{two});

    // Replaced: the next evaluation hands out the new filter only.
    EV_FILTER* clone = nullptr;
    ASSERT_EQ(EvCloneFilter(two, &clone), 0);
    ASSERT_EQ(EvReplaceFilterClient(a, clone), 0);
    // The clone brings the "vol1" condition with it and so is selected without being given one,
    // while the first filter is still disabled. The reference from the cloning is dropped only
    // after the comparison, so the address cannot meanwhile belong to another filter.
    EXPECT_EQ(Evaluate(), std::vector<EV_FILTER*>{clone});
    EvDereferenceFilter(clone);
}

TEST_F(FilterSetTest, ProcessScopeIsAppliedPerCallWithoutTouchingTheCache) {
    EV_CLIENT* a = NewClient(0);
    EV_COLLECTION* pids = NewCollection(EV_COLLECTION_TYPE_PID);
    u32 pid = 77;
    ASSERT_EQ(EvAddItemCollection(pids, &pid, 4), 0);
    // This filter has no parameter conditions, so the process alone decides: 77 is in the
    // collection, 78 is not.
    EV_FILTER* scoped = AddFilter(a, kKey, EV_FILTER_NOTIFY, 2, [&](EV_FILTER* f) {
        ASSERT_EQ(EvAttachProcessIncludeCollectionFilter(f, pids), 0);
    });
    // The test gives up its own reference at once; the evaluations below rely on the one the
    // filter took when the collection was attached.
    EvDereferenceCollection(pids);
    EV_FILTER* any = VolumeFilter(a, "", 1);
    NewSet("vol1");
    EXPECT_EQ(Evaluate(77), (std::vector<EV_FILTER*>{scoped, any}));
    EXPECT_EQ(Evaluate(78), std::vector<EV_FILTER*>{any});
    // Two processes got different answers from one build. The cached list keeps both filters,
    // because a list narrowed to process 77 or 78 would be wrong for the next caller.
    EXPECT_EQ(set_->Rebuilds, 1u);
    EXPECT_EQ(FiltersOf(&set_->Filters).size(), 2u);
}

TEST_F(FilterSetTest, AListThatCouldNotBeFilledIsReported) {
    EV_CLIENT* a = NewClient(0);
    VolumeFilter(a, "vol1", 3);
    VolumeFilter(a, "vol1", 2);
    NewSet("vol1");
    // Fills the cache first, so that the next evaluation has only the caller's list to allocate.
    // Without this the second allocation would belong to the rebuild, which is the case tested
    // further down.
    Evaluate();
    // The second reference of the caller's list cannot be allocated: a
    // short list must not pass for the whole selection.
    host::FailCacheAllocation(2);
    Evaluate(1234, STATUS_INSUFFICIENT_RESOURCES);
    host::FailCacheAllocation(0);
    // Nor may a rebuild that could not list every filter be cached.
    VolumeFilter(a, "vol1", 1);
    // Armed only after the filter was added, so that adding it does not use up the count. The new
    // filter made the cache stale, and the second allocation now falls into the rebuild.
    host::FailCacheAllocation(2);
    Evaluate(1234, STATUS_INSUFFICIENT_RESOURCES);
    host::FailCacheAllocation(0);
    // With allocation working again all three filters must appear. Had the short list been kept as
    // current, this call would have answered from it.
    EXPECT_EQ(Evaluate().size(), 3u);
}

TEST_F(FilterSetTest, CreationCopiesTheValues) {
    std::string volume = "vol1";
    EV_KNOWN_PARAMETER entry = {kVolume, 4, volume.data()};
    EV_DYNAMIC_FILTER_SET* other = nullptr;
    ASSERT_EQ(EvCreateDynamicFilterSet(kKey, &entry, 1, &other), 0);
    // The new text has the same length and lands in the same buffer, so a set that had kept the
    // pointer would now read "xxxx".
    volume = "xxxx";
    ASSERT_EQ(other->Parameters->Count, 1u);
    EXPECT_EQ(std::string(static_cast<const char*>(other->Parameters->Entries[0].Value), 4), "vol1");
    EvDeleteDynamicFilterSet(other);
    // A length of 4 without a value is refused, whereas no entries at all is a valid set whose
    // parameter block stays null.
    EV_KNOWN_PARAMETER bad = {kVolume, 4, nullptr};
    EXPECT_EQ(EvCreateDynamicFilterSet(kKey, &bad, 1, &other), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(EvCreateDynamicFilterSet(kKey, nullptr, 0, &other), 0);
    EXPECT_EQ(other->Parameters, nullptr);
    EvDeleteDynamicFilterSet(other);
}

// Observers: what each call saw.
struct Seen {
    // Holds the enabled list first and the disabled list second. A null list is stored as an empty
    // vector, so the two flag vectors are what tells null from empty. Index n means the same call
    // in all three only while they are cleared together.
    std::vector<std::pair<std::vector<EV_FILTER*>, std::vector<EV_FILTER*>>> calls;
    std::vector<bool> enabledGiven, disabledGiven;
};
// Copies the filters out during the call and keeps neither list head, as the lists belong to the
// notifier.
void Note(void* context, LIST_ENTRY* enabled, LIST_ENTRY* disabled) {
    auto* seen = static_cast<Seen*>(context);
    seen->calls.push_back({enabled ? FiltersOf(enabled) : std::vector<EV_FILTER*>{},
                           disabled ? FiltersOf(disabled) : std::vector<EV_FILTER*>{}});
    seen->enabledGiven.push_back(enabled != nullptr);
    seen->disabledGiven.push_back(disabled != nullptr);
}
// An observer is identified by its function, not by its context, so a second one needs a function
// with an address of its own.
void NoteAgain(void* context, LIST_ENTRY* enabled, LIST_ENTRY* disabled) { Note(context, enabled, disabled); }

// An observer may call back into the client whose filters changed: every
// change through the client tells the observers only after its filter lock
// was released.
struct LockWatch {
    EV_CLIENT* client = nullptr;
    int calls = 0;
    int underLock = 0;
};
void WatchLock(void* context, LIST_ENTRY*, LIST_ENTRY*) {
    auto* watch = static_cast<LockWatch*>(context);
    ++watch->calls;
    // Looks at the lock word without taking the lock, so a call made too early becomes a failed
    // check instead of a possible hang. The test has a single thread, so a non-zero value means
    // the change in progress holds it.
    if (__atomic_load_n(&watch->client->FilterLock.Value, __ATOMIC_ACQUIRE) != 0) ++watch->underLock;
}

TEST_F(FilterSetTest, ObserversRunAfterTheClientsFilterLockIsReleased) {
    EV_CLIENT* a = NewClient(0);
    LockWatch watch;
    watch.client = a;
    ASSERT_EQ(EvRegisterFilterStateObserver(WatchLock, &watch), 0);
    // Adding filters already calls the observer, which is why the loop compares with a count taken
    // before each change. A call under the lock at this point would show up at the first change,
    // "disable".
    EV_FILTER* f1 = VolumeFilter(a, "", 1);
    EV_FILTER* f2 = VolumeFilter(a, "", 2);
    VolumeFilter(a, "", 3);
    auto listOf = [](LIST_ENTRY* list, EV_FILTER* filter) {
        InitializeListHead(list);
        ASSERT_EQ(EvAppendFilterList(list, filter), 0);
    };
    // The order matters, because each change must find something to do or the observer stays
    // silent and the check fails. Enabling follows disabling, unfreezing follows freezing, and
    // unregistering the first filter leaves two for the last entry.
    const std::pair<const char*, std::function<void()>> changes[] = {
        {"disable", [&] { EvDisableFilterClient(a, f1); }},
        {"enable", [&] { EvEnableFilterClient(a, f1); }},
        {"freeze", [&] { EXPECT_EQ(EvFreezeFiltersClient(a), 0); }},
        {"unfreeze", [&] { EXPECT_EQ(EvUnfreezeFiltersClient(a), 0); }},
        {"set disable",
         [&] {
             LIST_ENTRY list;
             listOf(&list, f2);
             EXPECT_EQ(EvEnableDisableFilterSetClient(a, nullptr, &list), 0);
             EvFreeFilterList(&list);
         }},
        {"set enable",
         [&] {
             LIST_ENTRY list;
             listOf(&list, f2);
             EXPECT_EQ(EvEnableDisableFilterSetClient(a, &list, nullptr), 0);
             EvFreeFilterList(&list);
         }},
        {"unregister one",
         [&] {
             // Unregistering drops the client's hold on the filter; this reference keeps the
             // pointer valid until the call has returned.
             EvReferenceFilter(f1);
             EXPECT_EQ(EvUnregisterFilterClient(a, f1), 0);
             EvDereferenceFilter(f1);
         }},
        {"unregister all", [&] { EXPECT_EQ(EvUnregisterAllFiltersClient(a), 0); }},
    };
    for (const auto& change : changes) {
        const int before = watch.calls;
        change.second();
        EXPECT_GT(watch.calls, before) << change.first << ": the observer was told";
        EXPECT_EQ(watch.underLock, 0) << change.first << ": told under the client's filter lock";
        // Reset so that one violation is reported for the change that caused it and not for those
        // after it.
        watch.underLock = 0;
    }
    EXPECT_EQ(EvUnregisterFilterStateObserver(WatchLock), 0);
}

TEST_F(FilterSetTest, ObserversHearOfEnabledAndDisabledFilters) {
    Seen seen, second;
    ASSERT_EQ(EvRegisterFilterStateObserver(Note, &seen), 0);
    // The context differs and the registration is still refused, so the duplicate check looks at
    // the function.
    EXPECT_EQ(EvRegisterFilterStateObserver(Note, &second), STATUS_DUPLICATE_OBJECTID);
    ASSERT_EQ(EvRegisterFilterStateObserver(NoteAgain, &second), 0);
    EV_CLIENT* a = NewClient(0);
    EV_FILTER* f1 = VolumeFilter(a, "", 1);
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.calls[0].first, std::vector<EV_FILTER*>{f1});
    EXPECT_FALSE(seen.disabledGiven[0]) << "a single activation passes no disabled list";
    EXPECT_EQ(second.calls.size(), 1u) << "every observer";
    EV_FILTER* f2 = VolumeFilter(a, "", 2);
    EV_FILTER* f3 = VolumeFilter(a, "", 3);
    // Adding the filters has already left calls here; with all three vectors emptied, index 0 is
    // the freeze.
    seen.calls.clear();
    seen.enabledGiven.clear();
    seen.disabledGiven.clear();
    // A freeze: one call, no enabled list, the three filters disabled.
    ASSERT_EQ(EvFreezeFiltersClient(a), 0);
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_FALSE(seen.enabledGiven[0]);
    std::vector<EV_FILTER*> disabled = seen.calls[0].second;
    // Both sides are sorted because the order of the disabled list is not part of what is checked.
    std::sort(disabled.begin(), disabled.end());
    std::vector<EV_FILTER*> all = {f1, f2, f3};
    std::sort(all.begin(), all.end());
    EXPECT_EQ(disabled, all);
    seen.calls.clear();
    EvUnfreezeFiltersClient(a);
    ASSERT_EQ(seen.calls.size(), 1u);
    EXPECT_EQ(seen.calls[0].first.size(), 3u);

    EXPECT_EQ(EvUnregisterFilterStateObserver(Note), 0);
    EXPECT_EQ(EvUnregisterFilterStateObserver(Note), STATUS_NOT_FOUND);
    seen.calls.clear();
    EvDisableFilterClient(a, f1);
    EXPECT_TRUE(seen.calls.empty()) << "unregistered";
    // The remaining observer did hear of this change, which shows that the silence of the first
    // comes from its removal and not from a call that did nothing.
    EXPECT_EQ(second.calls.back().second, std::vector<EV_FILTER*>{f1});
    EXPECT_EQ(EvUnregisterFilterStateObserver(NoteAgain), 0);
    size_t before = second.calls.size();
    EvEnableFilterClient(a, f1);
    EXPECT_EQ(second.calls.size(), before) << "no observer left, nothing called";
}

TEST(EventProcessingApiTest, EverySlotIsFilledAndTheNamedOnesSitInPlace) {
    // Reads the table as an array of pointers, which holds only while its members are all
    // pointer-sized and unpadded. Callers depend on the position: with 8-byte pointers slot 97
    // lies at byte 776, and a member inserted before it would shift it and those after it.
    auto* slots = reinterpret_cast<void* const*>(&EventProcessingApi);
    for (u32 i = 0; i < EV_PROCESSING_API_SLOT_COUNT; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
    struct Row {
        u32 slot;
        void* entry;
    } rows[] = {
        {0, reinterpret_cast<void*>(&GetPackedRecordsSize16)}, {2, reinterpret_cast<void*>(&EvProcessEvent)},
        {22, reinterpret_cast<void*>(&EvGetOfflineLogFlagsClient)}, {49, reinterpret_cast<void*>(&EvFetchOfflineQueueClient)},
        {81, reinterpret_cast<void*>(&DlpCreateLog)}, {91, reinterpret_cast<void*>(&EvCreateDynamicFilterSet)},
        {97, reinterpret_cast<void*>(&EvFindParameterRecord)}, {130, reinterpret_cast<void*>(&EvRegisterFilterStateObserver)},
        {142, reinterpret_cast<void*>(&EvFreeQueuedIndicationItem)}, {143, reinterpret_cast<void*>(&EvFreeQueuedIndicationBatch)},
    };
    for (const Row& r : rows) EXPECT_EQ(slots[r.slot], r.entry) << "slot " << r.slot;
}

TEST_F(FilterSetTest, SlotsTheDriverCallsWithoutAnOperationOfTheirOwnAnswer) {
    EV_CLIENT* a = NewClient(0);
    EXPECT_EQ(EventProcessingApi.Slot39(a), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(EventProcessingApi.Slot40(a), STATUS_OBJECT_NAME_NOT_FOUND) << "the close command goes on";

    // Slot 93 builds the extra-verdict object the categorizer reads through
    // slot 120: a category record {length 24, id, 16 bytes}.
    struct __attribute__((packed)) {
        // The length counts itself and the id: 4 + 4 + 16 = 24. Packing keeps the layout free of
        // gaps, so the whole struct can be compared below.
        u32 length = 24;
        u32 id = 0xDD465333;
        u8 entry[16] = {1, 2, 3};
    } category;
    ObjectHeader* object = nullptr;
    EXPECT_EQ(EventProcessingApi.Slot93(nullptr, 4, 0, &object), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(EventProcessingApi.Slot93(&category, sizeof(category), 0, &object), 0);
    EV_FILTER* f = AddFilter(a, kKey, EV_FILTER_NOTIFY, 1, [&](EV_FILTER* filter) {
        ASSERT_EQ(EventProcessingApi.EvAttachExVerdictFilter(filter, object), 0);
    });
    // Only the filter's reference keeps the object from here on, and the next call must return
    // that same object, not a copy.
    DereferenceObject(object);
    const void* block = EventProcessingApi.Slot120(f);
    ASSERT_EQ(block, object);
    // The lookup returns the start of the record, length and id included, so all 24 bytes are
    // compared. An id that is not in the block gives null.
    auto* record = static_cast<const u8*>(EvFindParameterRecord(block, 0xDD465333));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(__builtin_memcmp(record, &category, sizeof(category)), 0);
    EXPECT_EQ(EvFindParameterRecord(block, 0x1234), nullptr);
    EV_FILTER* plain = AddFilter(a, kKey, EV_FILTER_NOTIFY, 2);
    EXPECT_EQ(EventProcessingApi.Slot120(plain), nullptr);

    // Slot 143 frees a fetched batch the way slot 142 frees one item.
    AddFilter(a, kKey, EV_FILTER_NOTIFY | EV_FILTER_OFFLINE_ROUTE, 0);
    // The depth limit must be raised before events arrive, as a client starts with a maximum that
    // queues nothing. Two events stay below 4, so none is dropped.
    ASSERT_EQ(EventProcessingApi.EvSetMaxQueueDepthClient(a, 4), 0);
    ASSERT_EQ(EventProcessingApi.EvStartOfflineLogClient(a, 0), 0);
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    for (int i = 0; i < 2; ++i)
        EventProcessingApi.EvProcessEventEx2(e.get(), nullptr, nullptr, EV_PROCESS_ORIGIN_FILLED, nullptr, nullptr);
    EV_OFFLINE_BATCH batch;
    ASSERT_EQ(EventProcessingApi.EvFetchOfflineQueueClient(a, &batch), 0);
    EXPECT_FALSE(IsListEmpty(&batch.Items));
    // Counted after the fetch, so that the difference comes from the release alone: 2 items + 2
    // objects = 4.
    size_t live = host::LiveCacheObjects();
    EventProcessingApi.Slot143(&batch);
    EXPECT_EQ(host::LiveCacheObjects(), live - 4) << "two items and their two objects";
    EXPECT_TRUE(IsListEmpty(&batch.Items));
}

}  // namespace
