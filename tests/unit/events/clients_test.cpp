// Clients, connections, filters, filter lists, the active filter table and
// the collection registry: their operations, refusals and mended faults.
#include "EventCoreFixture.h"

namespace {

// Drives the client, filter and collection calls directly and checks their status codes, flags and
// change counters, with the refusals next to the successes. Most filter tests take a client from
// NewClient, put filters on kKey, and read the effect back from the active filter table or from
// the passes a TestSink recorded. References obtained by create, open and clone calls are dropped
// by the test itself, whereas NewClient and Connect record their objects for release at teardown.
// A pointer from AddFilter holds no reference and is valid only while the client keeps the filter.
const u32 kKey = Key(3, 0, 0);

using ClientsTest = EventCoreTest;

TEST_F(ClientsTest, RegistryByIdAndGuid) {
    EV_CLIENT* a = NewClient();
    EV_CLIENT* b = NewClient();
    EXPECT_EQ(EvRegisterClient(a, 5), 0);
    // Id 5 already belongs to the first client, so the second stays unregistered; the refusal is
    // also logged with the id.
    EXPECT_EQ(EvRegisterClient(b, 5), STATUS_UNSUCCESSFUL);
    EXPECT_NE(host::CapturedLog().find("register client id 0x5 failed, such client exists"), std::string::npos);
    // The new id is free, but a client can hold only one global registration. The id stays 5.
    EXPECT_EQ(EvRegisterClient(a, 6), STATUS_UNSUCCESSFUL) << "already global";
    EXPECT_EQ(EvGetClientId(a), 5u);
    EV_CLIENT* opened = nullptr;
    EXPECT_EQ(EvOpenClient(5, &opened), 0);
    EXPECT_EQ(opened, a);
    // Opening took a reference of its own, separate from the one the fixture drops at teardown.
    EvDereferenceClient(opened);
    EXPECT_EQ(EvOpenClient(7, &opened), STATUS_NOT_FOUND);
    EXPECT_EQ(EvUnregisterClient(a), 0);
    EXPECT_EQ(EvUnregisterClient(a), STATUS_UNSUCCESSFUL);
    EV_CLIENT* c = nullptr;
    // The global flag comes from registration and cannot be asked for at creation.
    EXPECT_EQ(EvCreateClient(CLIENT_FLAG_GLOBAL, 0, nullptr, nullptr, &c), STATUS_INVALID_PARAMETER);
}

TEST_F(ClientsTest, PermanentFiltersNeedAGlobalClient) {
    EV_CLIENT* a = NewClient();
    EV_FILTER* f = nullptr;
    ASSERT_EQ(EvCreateFilter(a, kKey, 0, 0, 0, &f), 0);
    EV_GUID guid = {{9}};
    // Attaching a GUID is what makes the filter permanent. It was created with flags 0, and the
    // refusal below logs 0x8.
    ASSERT_EQ(EvAttachGuidFilter(f, &guid), 0);
    EXPECT_EQ(EvRegisterFilterClient(a, f), STATUS_INVALID_PARAMETER);
    EXPECT_NE(host::CapturedLog().find("filter flags (0x8) are invalid!"), std::string::npos);
    ASSERT_EQ(EvRegisterClient(a, 11), 0);
    // The same filter that was refused above is accepted now that its client has a global id.
    EXPECT_EQ(EvRegisterFilterClient(a, f), 0);
    // The client's flag follows its filters: it is set while the permanent filter is registered
    // and gone again after the unregistration below.
    EXPECT_TRUE(EvGetClientFlags(a) & CLIENT_FLAG_PERMANENT_FILTERS);
    EV_FILTER* byGuid = nullptr;
    EXPECT_EQ(EvOpenFilterByGuidClient(a, &guid, &byGuid), 0);
    EXPECT_EQ(byGuid, f);
    EvDereferenceFilter(byGuid);
    EXPECT_EQ(EvUnregisterFilterClient(a, f), 0);
    EXPECT_FALSE(EvGetClientFlags(a) & CLIENT_FLAG_PERMANENT_FILTERS);
    // The reference from EvCreateFilter is still the test's own; registering and unregistering did
    // not use it up.
    EvDereferenceFilter(f);
}

TEST_F(ClientsTest, FiltersOfAClientAreRefusedOrPassedAsTheirFlagsSay) {
    EV_CLIENT* a = NewClient(7);
    EV_FILTER* f = nullptr;
    // The bits are tried one at a time, so each has to be refused on its own. No filter is
    // created, hence nothing is released in the loop.
    for (u32 bad : {0x1u, 0x4u, 0x8u, 0x10u, 0x40u, 0x80u, 0x200u, 0x10000u})
        EXPECT_EQ(EvCreateFilter(a, kKey, bad, 0, 0, &f), STATUS_INVALID_PARAMETER) << bad;
    ASSERT_EQ(EvCreateFilter(a, kKey, EV_FILTER_NOTIFY | 0x100000, 44, 3, &f), 0);
    // The client's value fills the upper 32 bits and the filter's priority the lower: value 7 and
    // priority 3 give 30064771075. A client with a higher value therefore ranks above another
    // client's filters whatever their own priorities are.
    EXPECT_EQ(EvGetFilterPriority(f), 7ull * (1ull << 32) + 3);
    EXPECT_EQ(EvGetFilterParam(f), 44u);
    EV_GUID guid;
    EXPECT_FALSE(EvGetFilterGuid(f, &guid));
    Conditions c;
    c.Add(500, 2, "x");
    ASSERT_EQ(EvSetFilterConditions(f, c.count, c.bytes.data(), c.bytes.size()), 0);
    // Other tests attach a GUID to a filter without conditions and succeed; here conditions are
    // already set and the call is refused.
    EXPECT_EQ(EvAttachGuidFilter(f, &guid), STATUS_INVALID_PARAMETER);
    EV_COLLECTION* strings = NewCollection(EV_COLLECTION_TYPE_U64);
    // Despite the variable's name the collection holds 64-bit items, and the process include list
    // does not take that type.
    EXPECT_EQ(EvAttachProcessIncludeCollectionFilter(f, strings), STATUS_OBJECT_TYPE_MISMATCH);
    EvDereferenceCollection(strings);
    EXPECT_EQ(EvSetFilterSchedule(f, "\0\0\0\0\1\0\0\0", 8), STATUS_INVALID_PARAMETER) << "stated size 0";
    EvDereferenceFilter(f);
}

TEST_F(ClientsTest, FreezeMarksPendingAndUnfreezeActivatesExactlyThose) {
    EV_CLIENT* a = NewClient();
    EV_FILTER* on = AddFilter(a, kKey, EV_FILTER_NOTIFY, 1);
    EXPECT_EQ(EvFreezeFiltersClient(a), 0);
    EXPECT_EQ(EvFreezeFiltersClient(a), STATUS_ALREADY_COMMITTED);
    // Freezing takes the client's active filters out of the table, so the key has no filter left
    // although the filter is still registered and enabled.
    EXPECT_FALSE(EvIsKeyFiltered(kKey));
    EV_FILTER* later = AddFilter(a, kKey, EV_FILTER_NOTIFY, 2);
    // Enabling during the freeze only marks the filter as pending, which leaves the activation to
    // the unfreeze.
    EXPECT_EQ(EvGetFilterFlags(later) & (EV_FILTER_ACTIVE | EV_FILTER_PENDING), EV_FILTER_PENDING);
    EXPECT_EQ(EvUnfreezeFiltersClient(a), 0);
    EXPECT_EQ(EvUnfreezeFiltersClient(a), STATUS_ALREADY_COMMITTED);
    // Both kinds come back: the filter that was active before the freeze and the one enabled
    // during it.
    EXPECT_TRUE(EvGetFilterFlags(on) & EV_FILTER_ACTIVE);
    EXPECT_TRUE(EvGetFilterFlags(later) & EV_FILTER_ACTIVE);
    EXPECT_TRUE(EvIsKeyFiltered(kKey));
    // The interrupt-safe lookup is a separate entry point and has to agree with the ordinary one.
    EXPECT_TRUE(EvIsKeyFilteredIrqSafe(kKey));
}

TEST_F(ClientsTest, EnablingAnUnregisteredFilterLeavesItInactive) {
    // The race: one thread unregisters a filter while another enables it
    // from a reference it still holds.
    EV_CLIENT* a = NewClient();
    EV_FILTER* f = nullptr;
    ASSERT_EQ(EvCreateFilter(a, kKey, EV_FILTER_NOTIFY, 0, 0, &f), 0);
    ASSERT_EQ(EvRegisterFilterClient(a, f), 0);
    ASSERT_EQ(EvUnregisterFilterClient(a, f), 0);
    // Plays the losing side of the race in a fixed order: the filter is already unregistered but
    // still alive through the reference from EvCreateFilter.
    EvEnableFilterClient(a, f);
    EXPECT_FALSE(EvGetFilterFlags(f) & EV_FILTER_ACTIVE) << "an orphan in the active table";
    EXPECT_FALSE(EvIsKeyFiltered(kKey));
    // A filter never registered is refused in a set change as well.
    LIST_ENTRY enable;
    EvInitializeFilterList(&enable);
    ASSERT_EQ(EvAppendFilterList(&enable, f), 0);
    // The set change reports success although it skipped the filter, so a caller has to look at
    // the flags to see what became active. The disable list may be null.
    EXPECT_EQ(EvEnableDisableFilterSetClient(a, &enable, nullptr), 0);
    EXPECT_FALSE(EvGetFilterFlags(f) & EV_FILTER_ACTIVE);
    EvFreeFilterList(&enable);
    EvDereferenceFilter(f);
    // The client's destruction (teardown) completes: no filter is left over.
}

TEST_F(ClientsTest, ReplacingAFilterAdvancesTheBucketsChangeCounter) {
    EV_CLIENT* a = NewClient();
    EV_FILTER* f = AddFilter(a, kKey, EV_FILTER_NOTIFY, 5);
    u64 before = EvGetFilterTableGeneration(kKey);
    EV_FILTER* clone = nullptr;
    ASSERT_EQ(EvCloneFilter(f, &clone), 0);
    // The clone shares the original's id but starts neither active nor registered, so it changes
    // nothing until it is swapped in.
    EXPECT_EQ(EvGetFilterId(clone), EvGetFilterId(f));
    EXPECT_EQ(EvGetFilterFlags(clone) & (EV_FILTER_ACTIVE | EV_FILTER_REGISTERED), 0u);
    // The original's pointer must not be used after this: AddFilter left the test no reference,
    // and the client has now let go of that filter.
    ASSERT_EQ(EvReplaceFilterClient(a, clone), 0);
    EXPECT_GT(EvGetFilterTableGeneration(kKey), before) << "cached selections would keep both filters";
    EXPECT_TRUE(EvGetFilterFlags(clone) & EV_FILTER_ACTIVE);
    LIST_ENTRY list;
    EvInitializeFilterList(&list);
    EvGetFiltersByKey(kKey, &list);
    // Exactly one entry: the clone took over the active state and the original no longer stands
    // beside it.
    ASSERT_EQ(ListLength(&list), 1u);
    EXPECT_EQ(EvpFilterRefOf(list.Flink)->Filter, clone);
    EvFreeFilterList(&list);
    EvDereferenceFilter(clone);
}

TEST_F(ClientsTest, ActiveTableOrderCountersAndHookQueries) {
    EV_CLIENT* a = NewClient();
    // Keys of one bucket that differ: 0x00000006 and a key found to share it.
    u32 other = 0;
    // Searches for a different key that falls into the same bucket, so that the checks below can
    // tell per-bucket behaviour from per-key behaviour.
    for (u32 k = 1; k < (1u << 24); ++k)
        if (k != kKey && EvpActiveBucketOf(k) == EvpActiveBucketOf(kKey)) {
            other = k;
            break;
        }
    ASSERT_NE(other, 0u);
    u64 g0 = EvGetFilterTableGeneration(kKey);
    EV_FILTER* f5a = AddFilter(a, kKey, EV_FILTER_NOTIFY, 5);
    EV_FILTER* f9 = AddFilter(a, kKey, EV_FILTER_NOTIFY, 9);
    EV_FILTER* f5b = AddFilter(a, kKey, EV_FILTER_NOTIFY, 5);
    AddFilter(a, other, EV_FILTER_NOTIFY, 7);
    // Four filters were activated, one of them under the other key. The counter belongs to the
    // bucket, so that one counts as well.
    EXPECT_EQ(EvGetFilterTableGeneration(kKey), g0 + 4);
    LIST_ENTRY list;
    EvInitializeFilterList(&list);
    EvGetFiltersByKey(kKey, &list);
    std::vector<EV_FILTER*> got;
    for (LIST_ENTRY* e = list.Flink; e != &list; e = e->Flink) got.push_back(EvpFilterRefOf(e)->Filter);
    // Highest priority first, and equal priorities in the order they were activated, so 9 comes
    // before the two filters with 5. The filter with priority 7 is in the same bucket but has
    // another key and must not appear.
    EXPECT_EQ(got, (std::vector<EV_FILTER*>{f9, f5a, f5b}));
    EvFreeFilterList(&list);
    EvEnableFilterClient(a, f9);  // already active: no change
    EXPECT_EQ(EvGetFilterTableGeneration(kKey), g0 + 4);
    EvDisableFilterClient(a, f9);
    // Disabling an active filter is a real change and advances the counter, unlike the repeated
    // enable before it.
    EXPECT_EQ(EvGetFilterTableGeneration(kKey), g0 + 5);
    EXPECT_TRUE(EvIsHookIdFiltered(3));
    EXPECT_FALSE(EvIsHookIdFiltered(4));
    // Id 131 equals 3 modulo 128 and must not be taken for it.
    EXPECT_FALSE(EvIsHookIdFiltered(128 + 3));
    AddFilter(a, Key(0x21, 0, 0, 1), EV_FILTER_NOTIFY, 1);
    // For 0x21 that gives 0x43. A hook that has only a post filter still has to count as filtered.
    EXPECT_TRUE(EvIsHookIdFiltered(0x21)) << "post key (h << 1) | 1";
    EXPECT_FALSE(EvIsKeyFiltered(Key(9, 9, 9)));
}

TEST_F(ClientsTest, FilterListOperations) {
    EV_CLIENT* a = NewClient();
    EV_FILTER* notify = AddFilter(a, kKey, EV_FILTER_NOTIFY, 2);
    EV_FILTER* plain = AddFilter(a, kKey, 0, 1);
    LIST_ENTRY src, dst;
    EvInitializeFilterList(&src);
    EvInitializeFilterList(&dst);
    // True for an empty list and false as soon as a notify filter is in it.
    EXPECT_TRUE(EvCheckFilterListFlags(&src));
    ASSERT_EQ(EvAppendFilterList(&src, notify), 0);
    EXPECT_FALSE(EvCheckFilterListFlags(&src));
    ASSERT_EQ(EvAppendFilterList(&src, plain), 0);
    ASSERT_EQ(EvAppendFilterList(&dst, plain), 0);
    ASSERT_EQ(EvCopyFilterList(&src, &dst), 0);
    // The destination already held one filter, so appending would have given three.
    EXPECT_EQ(ListLength(&dst), 2u) << "the copy empties the destination first";
    // Only the notify filter passes the test, which takes the destination from two entries to
    // three.
    ASSERT_EQ(EvCopyFilterListIf(&src, &dst, [](EV_FILTER* f) { return (EvGetFilterFlags(f) & EV_FILTER_NOTIFY) != 0; }),
              0);
    EXPECT_EQ(ListLength(&dst), 3u) << "the conditional copy appends";
    LIST_ENTRY empty;
    EvInitializeFilterList(&empty);
    // Splicing an empty list has to be a no-op, or the empty list's own head would end up linked
    // into the destination.
    EvMoveFilterList(&empty, &dst);
    EXPECT_EQ(ListLength(&dst), 3u);
    EvMoveFilterList(&src, &dst);
    EXPECT_TRUE(IsListEmpty(&src));
    // Three entries plus the two moved ones. The same filters now appear several times, as a list
    // does not merge duplicates.
    EXPECT_EQ(ListLength(&dst), 5u);
    // Neither filter has conditions, so no parameter id can be in use.
    EXPECT_TRUE(EvIsParameterUsedByFilters(&dst, 7) == false);
    EvRemoveFilterListIf(&dst, [](EV_FILTER*) { return true; });
    EXPECT_TRUE(IsListEmpty(&dst));
}

TEST_F(ClientsTest, ConnectionsDeliverOnlyWhileArmedAndNumberZeroGuids) {
    TestSink sink;
    EV_CLIENT* a = NewClient();
    EV_CLIENT* b = NewClient();
    EV_CONNECTION* connection = nullptr;
    // Built by hand because Connect would arm the sink at once, and the test needs the state
    // before that.
    ASSERT_EQ(EvCreateConnection(&sink, &connection), 0);
    EvSetCallbackConnection(connection, TestSink::Callback, 0);
    ASSERT_EQ(EvRegisterClientConnection(connection, a), 0);
    ASSERT_EQ(EvRegisterClientConnection(connection, b), 0);
    // Neither client has an id of its own, so the connection numbers them in the order they were
    // registered.
    EXPECT_EQ(EvGetClientId(a), 0x09000001u);
    EXPECT_EQ(EvGetClientId(b), 0x09000002u);
    EXPECT_EQ(EvRegisterClientConnection(connection, a), STATUS_UNSUCCESSFUL);
    AddFilter(a, kKey, EV_FILTER_NOTIFY, 1);
    TestEvent e = MakeEvent(3, 0, 0);
    EvProcessEventEx2(e.get(), nullptr, nullptr, EV_PROCESS_ORIGIN_FILLED, nullptr, nullptr);
    // The filter is active and the event matches, but nothing reaches the sink until
    // EvResetSinkConnection arms it.
    EXPECT_TRUE(sink.passes.empty()) << "a fresh connection's sink is run down";
    EvResetSinkConnection(connection);
    EvProcessEventEx2(e.get(), nullptr, nullptr, EV_PROCESS_ORIGIN_FILLED, nullptr, nullptr);
    EXPECT_EQ(sink.passes.size(), 1u);
    EV_CLIENT* opened = nullptr;
    EXPECT_EQ(EvOpenClientConnection(connection, 0x09000001, &opened), 0);
    EvDereferenceClient(opened);
    EXPECT_EQ(EvOpenClientConnection(connection, 0x1234, &opened), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(EvUnregisterClientConnection(connection, b), 0);
    // The first call already removed the client, so the second finds no such member.
    EXPECT_EQ(EvUnregisterClientConnection(connection, b), STATUS_UNSUCCESSFUL);
    EvCloseConnection(connection);
    EXPECT_FALSE(EvIsKeyFiltered(kKey)) << "transient filters go with the connection";
    // Drops the pass recorded earlier, so that the check below speaks only for the event sent
    // after the close.
    sink.passes.clear();
    EvProcessEventEx2(e.get(), nullptr, nullptr, EV_PROCESS_ORIGIN_FILLED, nullptr, nullptr);
    EXPECT_TRUE(sink.passes.empty());
    // This connection is not in the fixture's list, so the test has to release it.
    EvDereferenceConnection(connection);
}

TEST_F(ClientsTest, AGlobalClientWithPermanentFiltersSurvivesItsConnection) {
    TestSink sink;
    EV_CLIENT* a = NewClient();
    ASSERT_EQ(EvRegisterClient(a, 21), 0);
    EV_CONNECTION* connection = Connect(a, &sink);
    EV_GUID guid = {{4}};
    // The configure callback runs before AddFilter registers the filter, so the GUID is in place
    // when the registration is checked. That check passes because the client is already global.
    AddFilter(a, kKey, EV_FILTER_NOTIFY, 1, [&](EV_FILTER* f) { EvAttachGuidFilter(f, &guid); });
    AddFilter(a, Key(4, 0, 0), EV_FILTER_NOTIFY, 1);
    // Teardown closes this connection again, so closing has to tolerate a second call.
    EvCloseConnection(connection);
    EXPECT_TRUE(EvGetClientFlags(a) & CLIENT_FLAG_GLOBAL);
    EXPECT_TRUE(EvIsKeyFiltered(kKey));
    // The filter without a GUID is transient and goes with the connection; only the permanent one
    // stays active.
    EXPECT_FALSE(EvIsKeyFiltered(Key(4, 0, 0)));
    // With no connection left to deliver to, the client's queue has switched to its offline mode.
    EXPECT_EQ(a->Queue.Mode, EV_OFFLINE_MODE_QUEUE);
    // Without this the permanent filter would still be registered when teardown drops the client.
    EvUnregisterAllFiltersClient(a);
}

TEST_F(ClientsTest, StatisticsCountersAndCollectionsOfAClient) {
    EV_CLIENT* a = NewClient();
    // An index out of range, above or below, reads as all ones, so it cannot be confused with a
    // counter at zero.
    EXPECT_EQ(EvGetStatisticsCounterClient(a, 3), ~0ull);
    EXPECT_EQ(EvGetStatisticsCounterClient(a, -1), ~0ull);
    EvIncrementStatisticsCounterClient(a, 1);
    // The index is valid, so the result is 0, not all ones; the increment was ignored because
    // counting starts switched off.
    EXPECT_EQ(EvGetStatisticsCounterClient(a, 1), 0u) << "counting off";
    EvSetStatisticsStateClient(a, 1);
    EvIncrementStatisticsCounterClient(a, 1);
    EXPECT_EQ(EvGetStatisticsCounterClient(a, 1), 1u);
    EvClearStatisticsClient(a);
    EXPECT_EQ(EvGetStatisticsCounterClient(a, 1), 0u);

    EV_COLLECTION* c = NewCollection(EV_COLLECTION_TYPE_STRING_CI);
    ASSERT_EQ(EvAttachCollectionClient(a, c), 0);
    EXPECT_EQ(EvAttachCollectionClient(a, c), STATUS_OBJECT_NAME_COLLISION);
    EV_COLLECTION* opened = nullptr;
    // Types 0 and 1 open a collection whatever its real type, here 6. Neither can be created, as
    // CreationByType shows, so they serve only as requests.
    for (u32 type : {0u, 1u, 6u}) {
        EXPECT_EQ(EvOpenCollectionClient(a, EvGetCollectionIndex(c), type, &opened), 0) << type;
        EvDereferenceCollection(opened);
    }
    EXPECT_EQ(EvOpenCollectionClient(a, EvGetCollectionIndex(c), 7, &opened), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(EvOpenCollectionClient(a, 99, 0, &opened), STATUS_NOT_FOUND);
    EXPECT_EQ(EvDetachCollectionClient(a, c), 0);
    EXPECT_EQ(EvDetachCollectionClient(a, c), STATUS_NOT_FOUND);
    // Detaching drops what the client held; the reference from the creation is separate.
    EvDereferenceCollection(c);
}

using CollectionRegistryTest = EventCoreTest;

TEST_F(CollectionRegistryTest, CreationByType) {
    struct Row {
        u32 type, flags;
        NTSTATUS status;
    } rows[] = {
        {0, 0, STATUS_INVALID_PARAMETER},  {1, 0, STATUS_INVALID_PARAMETER}, {10, 0, STATUS_INVALID_PARAMETER},
        {11, 0, STATUS_INVALID_PARAMETER}, {19, 0, STATUS_INVALID_PARAMETER}, {4, 6, STATUS_INVALID_PARAMETER},
        {2, 6, STATUS_SUCCESS},            {2, 4, STATUS_INVALID_PARAMETER}, {2, 1, STATUS_INVALID_PARAMETER},
        {2, 8, STATUS_INVALID_PARAMETER},
    };
    // The flags are judged per type: 6 is accepted for type 2 but not for type 4, and 4 alone is
    // refused for type 2 as well.
    for (const Row& r : rows) {
        EV_COLLECTION* c = nullptr;
        EXPECT_EQ(EvCreateCollection(r.type, r.flags, &c), r.status) << r.type << "/" << r.flags;
        // A refused creation hands out no collection, so only successes have a reference to drop.
        if (NT_SUCCESS(r.status)) EvDereferenceCollection(c);
    }
    for (u32 type : {2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 13u, 14u, 15u, 16u, 17u, 18u}) {
        EV_COLLECTION* c = nullptr;
        ASSERT_EQ(EvCreateCollection(type, 0, &c), 0) << type;
        EXPECT_EQ(EvGetCollectionType(c), type);
        EvDereferenceCollection(c);
    }
}

TEST_F(CollectionRegistryTest, OperationsReachEveryStorageThroughOneDispatch) {
    struct Row {
        u32 type;
        std::string item, absent;
        // Uniform collections hold items of one fixed size and use their own set of calls; the
        // others take records that carry a length.
        bool uniform;
        bool irqSafe;  // the interrupt-safe test finds it (case-insensitive sets cannot be probed there)
    };
    std::string u128(16, '\x05');
    std::vector<Row> rows = {
        {2, U32Bytes(7), U32Bytes(8), true, true},        {3, U64Bytes(7), U64Bytes(8), true, true},
        {4, U32Bytes(7), U32Bytes(8), true, true},        {5, U32Bytes(7), U32Bytes(8), true, true},
        {6, "Abc", "abd", false, false},                  {7, "abc", "ABC", false, true},
        {8, "a*c", "b", false, true},                    {9, "a?c", "b", false, true},
        {12, "key", "other", false, false},              {13, "/a/*", "/b/c", false, true},
        {14, u128, std::string(16, '\x06'), true, true}, {15, "/a/b", "/c", false, true},
        {17, "abc", "abd", false, false},                 {18, "abc", "ABC", false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.type);
        EV_COLLECTION* c = nullptr;
        ASSERT_EQ(EvCreateCollection(r.type, 0, &c), 0);
        u32 changes = c->ChangeCounter;
        ASSERT_EQ(EvAddItemCollection(c, r.item.data(), static_cast<u32>(r.item.size())), 0);
        EXPECT_EQ(c->ChangeCounter, changes + 1);
        std::string probe = r.item;
        // Types 8, 9 and 13 store patterns, so they are probed with a text the pattern covers,
        // such as "abc" for "a*c". The other types are probed with the stored item itself.
        if (r.type == 8) probe = "abc";
        if (r.type == 9) probe = "abc";
        if (r.type == 13) probe = "/a/x";
        EXPECT_TRUE(EvMatchCollection(c, probe.data(), static_cast<u32>(probe.size())));
        EXPECT_FALSE(EvMatchCollection(c, r.absent.data(), static_cast<u32>(r.absent.size())));
        EXPECT_EQ(EvMatchCollectionVariant(c, probe.data(), static_cast<u32>(probe.size())), r.irqSafe);
        u32 needed = 0;
        std::vector<u8> buffer(256);
        NTSTATUS content = r.uniform ? EvGetContentUniformCollection(c, buffer.data(), 256, &needed)
                                     : EvGetContentCollection(c, buffer.data(), 256, &needed);
        EXPECT_EQ(content, 0);
        // A record costs four bytes on top of its data: "Abc" needs 7. A uniform item is returned
        // bare, so a 32-bit value needs 4.
        EXPECT_EQ(needed, r.uniform ? r.item.size() : 4 + r.item.size());
        NTSTATUS wrongShape = r.uniform ? EvGetContentCollection(c, buffer.data(), 256, &needed)
                                        : EvGetContentUniformCollection(c, buffer.data(), 256, &needed);
        // The read call of the other shape is refused outright; it does not convert the content.
        EXPECT_EQ(wrongShape, STATUS_NOT_SUPPORTED);
        if (r.uniform) {
            // Three bytes fit none of the uniform item sizes used here, which are 4, 8 and 16.
            EXPECT_EQ(EvAddItemCollection(c, "abc", 3), STATUS_INVALID_PARAMETER) << "wrong size";
            EXPECT_EQ(EvAddRemoveItemsCollection(c, nullptr, 0, nullptr, 0), STATUS_NOT_SUPPORTED);
            // An update replaces the whole content, so the value that was absent before is now the
            // only item.
            EXPECT_EQ(EvUpdateUniformCollection(c, r.absent.data(), static_cast<u32>(r.absent.size())), 0);
        } else {
            EXPECT_EQ(EvAddRemoveItemsUniformCollection(c, nullptr, 0, nullptr, 0), STATUS_NOT_SUPPORTED);
            std::string records = Records({r.absent});
            EXPECT_EQ(EvUpdateCollection(c, records.data(), records.size()), 0);
        }
        EXPECT_TRUE(EvMatchCollection(c, r.absent.data(), static_cast<u32>(r.absent.size())) || r.type == 8 ||
                    r.type == 9 || r.type == 13 || r.type == 15)
            << "replaced content";
        EXPECT_EQ(EvClearCollection(c), 0);
        EXPECT_EQ(EvUnimplementedCollectionOperation(c), STATUS_NOT_IMPLEMENTED);
        // Every modifying or refused call counts, the refused wrong-size add too.
        EXPECT_EQ(c->ChangeCounter, changes + (r.uniform ? 6 : 5));
        EvDereferenceCollection(c);
    }
}

TEST_F(CollectionRegistryTest, RegistrationOpeningAndTypeChecks) {
    EV_COLLECTION* a = NewCollection(EV_COLLECTION_TYPE_STRING_CI);
    EV_COLLECTION* b = NewCollection(EV_COLLECTION_TYPE_STRING_CI);
    EXPECT_NE(memcmp(EvGetCollectionGuid(a), EvGetCollectionGuid(b), 16), 0) << "fresh random GUIDs";
    EV_GUID guid = {{7, 7}};
    ASSERT_EQ(EvRegisterCollection(a, &guid), 0);
    // The GUID is taken by the first collection. The next line is refused as well, because that
    // collection is already registered.
    EXPECT_EQ(EvRegisterCollection(b, &guid), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(EvRegisterCollection(a, &guid), STATUS_OBJECT_NAME_COLLISION);
    EV_COLLECTION* opened = nullptr;
    for (u32 type : {0u, 1u, 6u}) {
        ASSERT_EQ(EvOpenCollection(&guid, type, &opened), 0);
        EXPECT_EQ(opened, a);
        EvDereferenceCollection(opened);
    }
    EXPECT_EQ(EvOpenCollection(&guid, 7, &opened), STATUS_OBJECT_TYPE_MISMATCH);
    // The second collection's registration failed, so there is nothing to remove.
    EXPECT_EQ(EvUnregisterCollection(b), STATUS_NOT_FOUND);
    EXPECT_EQ(EvUnregisterCollection(a), 0);
    // The collection is still alive through the test's reference, but it can no longer be found by
    // its GUID.
    EXPECT_EQ(EvOpenCollection(&guid, 0, &opened), STATUS_NOT_FOUND);
    EV_COLLECTION* map = NewCollection(EV_COLLECTION_TYPE_STRING_MAP);
    EXPECT_EQ(EvAddRemoveItemsUniformCollection(map, nullptr, 0, nullptr, 0), STATUS_NOT_SUPPORTED);
    ASSERT_EQ(EvAddItemCollection(map, "k", 1), 0);
    // The key was just added, yet the interrupt-safe test reports no match: it cannot probe this
    // type.
    EXPECT_FALSE(EvMatchCollectionVariant(map, "k", 1));
    EvDereferenceCollection(map);
    EvDereferenceCollection(a);
    EvDereferenceCollection(b);
}

}  // namespace
