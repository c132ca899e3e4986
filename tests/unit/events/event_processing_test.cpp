// Matching and delivery: the event key, priority order, passes per sink,
// the verdict merge and the event-processing faults that were mended.
#include "EventCoreFixture.h"

namespace {

constexpr u32 kHook = 3, kMj = 0, kMi = 0;
// Filters are registered under this key and events are made from the same three numbers. A test
// that wants its event to miss a filter changes one of them, as the next fixture test does with
// major code 1.
const u32 kKey = Key(kHook, kMj, kMi);

// The expected keys are written out by hand, so the test does not repeat the formula it checks.
// Major 0x1E with hook 1 gives 0x1E00 + (1 << 1) = 0x1E02. Hook 0x80 shifted left is 0x100, which
// leaves the low byte empty, so with the post bit the key is 1.
TEST(EventKeyTest, KeyIsComputedFromHookMajorMinorAndThePostBit) {
    struct Row {
        u32 hook, mj, mi, flags, key;
        const char* why;
    } rows[] = {
        {0, 0, 0, 0, 0x00000000, "all zero"},
        {3, 0, 0, 0, 0x00000006, "hook id shifted left by one"},
        {3, 0, 0, 1, 0x00000007, "post-operation bit in bit 0"},
        {3, 0, 0, 0xFFFFFFFE, 0x00000006, "other flag bits do not enter the key"},
        {0x80, 0, 0, 1, 0x00000001, "hook ids of 128 and more lose their top bit"},
        {0x7F, 0, 0, 1, 0x000000FF, "largest hook id"},
        {1, 0x1E, 0, 0, 0x00001E02, "major code in bits 8-15"},
        {1, 0x1FF, 0, 0, 0x0000FF02, "only the major code's low byte"},
        {1, 0, 0x1234, 0, 0x12340002, "minor code in bits 16-31"},
        {1, 0, 0x12345, 0, 0x23450002, "only the minor code's low 16 bits"},
        {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFFFFFFFF, "everything set"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(EvComputeEventKey(r.hook, r.mj, r.mi, r.flags), r.key) << r.why;
        // The same row goes through an event as well: the key read from the event's fields must
        // equal the one computed from plain numbers, or filters would be stored under one key and
        // looked up under another.
        TestEvent e = MakeEvent(r.hook, r.mj, r.mi, 1, 1, r.flags);
        EXPECT_EQ(EvpGetEventKey(e.get()), r.key) << r.why;
    }
}

TEST(EventRecordsTest, FindParameterRecordStopsAtARecordShorterThanItsHeader) {
    // {.. byte 28: total, byte 32: records}: a zero-length record would
    // never advance the walk.
    std::vector<u8> block(32 + 24, 0);
    // The total of 24 makes room for two 12-byte records, at bytes 32 and 44. In each record the
    // length comes first and the id four bytes after it.
    u32 total = 24, zero = 0, id = 7;
    memcpy(&block[28], &total, 4);
    memcpy(&block[32], &zero, 4);
    memcpy(&block[36], &id, 4);
    // Id 9 is not in the block yet, so the null result matters less than the call returning at
    // all. A walk that stepped on by the stored length of 0 would stay at byte 32 for good.
    EXPECT_EQ(EvFindParameterRecord(block.data(), 9), nullptr);
    // A well-formed block is found through.
    u32 len = 12, id2 = 9;
    // The first record now has length 12, so the walk goes from byte 32 to 44 and finds id 9
    // there. The function returns the start of the record, not of its id or data.
    memcpy(&block[32], &len, 4);
    memcpy(&block[36], &id, 4);
    memcpy(&block[44], &len, 4);
    memcpy(&block[48], &id2, 4);
    EXPECT_EQ(EvFindParameterRecord(block.data(), 9), &block[44]);
    // A record longer than what remains ends the search.
    u32 tooLong = 13;
    // After the first record 24 - 12 = 12 bytes remain, so a length of 13 is one byte too many.
    // The id still matches, which shows that the length is checked before a record is accepted.
    memcpy(&block[44], &tooLong, 4);
    EXPECT_EQ(EvFindParameterRecord(block.data(), 9), nullptr);
}

TEST(EventRecordsTest, PackedSizesAreAddedInSixtyFourBits) {
    // Two records whose sizes add up beyond 4 GiB; only the headers exist,
    // the walk reads sizes only... so the records are laid out sparsely.
    struct Fake {
        EV_PARAMETER_RECORD r;
    };
    std::vector<u8> records(2 * sizeof(EV_PARAMETER_RECORD));
    EV_PARAMETER_RECORD first = {0xFFFFFFF0u, 1, 0};
    memcpy(records.data(), &first, sizeof(first));
    EXPECT_EQ(GetPackedRecordsSize12(1, records.data()), 12ull + 0xFFFFFFF0ull);
    EV_CONDITION_RECORD c = {1, 0, 2, 0xFFFFFFF8u};
    // 16 + 0xFFFFFFF8 is 0x100000008. A sum held in 32 bits would wrap to 8, and a buffer sized by
    // it would be far too small for the record.
    EXPECT_EQ(GetPackedRecordsSize16(1, &c), 16ull + 0xFFFFFFF8ull);
    // With a count of 0 the records pointer must not be read, so null is a valid argument here.
    EXPECT_EQ(GetPackedRecordsSize12(0, nullptr), 0u);
}

class ProcessingTest : public EventCoreTest {
protected:
    // Adds EV_PROCESS_ORIGIN_FILLED to the caller's flags so that a test names just the flags it
    // is about. Both output pointers may be left null when the test does not look at them.
    u32 Process(TestEvent& e, u32 flags = 0, u32* delivery = nullptr, ObjectHeader** object = nullptr) {
        return EvProcessEventEx2(e.get(), nullptr, nullptr, flags | EV_PROCESS_ORIGIN_FILLED, delivery, object);
    }
    // Reduces what a sink recorded to filter ids, with one inner vector per sink call. Comparing
    // the result checks the grouping into passes and the order within them at once.
    std::vector<std::vector<u32>> PassFilterIds(TestSink& sink) {
        std::vector<std::vector<u32>> out;
        for (auto& pass : sink.passes) {
            out.emplace_back();
            for (auto& d : pass) out.back().push_back(d.filterId);
        }
        return out;
    }
};

TEST_F(ProcessingTest, NoMatchingFilterGivesNoVerdictAndNoSinkCall) {
    TestSink sink;
    EV_CLIENT* client = NewClient(0, &sink);
    // This filter differs from the event in the major code alone, so the key lookup finds nothing,
    // although a filter and a sink exist.
    AddFilter(client, Key(kHook, 1, 0), EV_FILTER_NOTIFY, 1);
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    // Starts at a nonzero value so that the later 0 proves the call writes the delivery word even
    // when nothing matches.
    u32 delivery = 0xFF;
    EXPECT_EQ(Process(e, 0, &delivery), EV_VERDICT_NONE);
    EXPECT_EQ(delivery, 0u);
    EXPECT_TRUE(sink.passes.empty());
}

TEST_F(ProcessingTest, FiltersAreTakenInPriorityOrderEqualOnesInInsertionOrder) {
    TestSink sink;
    EV_CLIENT* low = NewClient(0, &sink);
    EV_CLIENT* high = NewClient(1, &sink);  // client value: high 32 bits of the priority
    EV_FILTER* a = AddFilter(low, kKey, EV_FILTER_NOTIFY, 5);
    EV_FILTER* b = AddFilter(low, kKey, EV_FILTER_NOTIFY, 9);
    EV_FILTER* c = AddFilter(low, kKey, EV_FILTER_NOTIFY, 5);
    EV_FILTER* d = AddFilter(high, kKey, EV_FILTER_NOTIFY, 0);
    // The filter's own priority is 0 and the client's value is 1, so the 64-bit priority is 1 <<
    // 32. That puts it above whatever 32-bit priority a filter of a client with value 0 can have.
    EXPECT_EQ(EvGetFilterPriority(d), 1ull << 32);
    LIST_ENTRY list;
    EvInitializeFilterList(&list);
    EvGetFiltersByKey(kKey, &list);
    std::vector<EV_FILTER*> order;
    // The list is circular: the walk ends when it is back at the head, which is no filter item
    // itself and must not be converted to one.
    for (LIST_ENTRY* e = list.Flink; e != &list; e = e->Flink) order.push_back(EvpFilterRefOf(e)->Filter);
    // The order is d with 1 << 32, then b with 9, then a and c with 5 each, where a comes first
    // because it was added first.
    EXPECT_EQ(order, (std::vector<EV_FILTER*>{d, b, a, c}));
    EvFreeFilterList(&list);
}

TEST_F(ProcessingTest, ConsecutiveIndicationsOfOneConnectionShareOnePass) {
    TestSink sinkA, sinkB;
    EV_CLIENT* a = NewClient(0, &sinkA);
    EV_CLIENT* b = NewClient(0, &sinkB);
    // Priorities 40, 30, 20 and 10 give the order a1, a2, b1, a3. The first two share a pass; b1
    // belongs to another connection and closes it, so a3 needs a second pass. Joining all three of
    // a's indications would let a3 overtake b1.
    EV_FILTER* a1 = AddFilter(a, kKey, EV_FILTER_NOTIFY, 40);
    EV_FILTER* a2 = AddFilter(a, kKey, EV_FILTER_NOTIFY, 30);
    EV_FILTER* b1 = AddFilter(b, kKey, EV_FILTER_NOTIFY, 20);
    EV_FILTER* a3 = AddFilter(a, kKey, EV_FILTER_NOTIFY, 10);
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    u32 delivery = 0;
    EXPECT_EQ(Process(e, 0, &delivery), EV_VERDICT_NONE);
    EXPECT_EQ(delivery, EV_DELIVERY_SINK_CALLED);
    EXPECT_EQ(PassFilterIds(sinkA), (std::vector<std::vector<u32>>{{a1->Id, a2->Id}, {a3->Id}}));
    EXPECT_EQ(PassFilterIds(sinkB), (std::vector<std::vector<u32>>{{b1->Id}}));
}

// An event's first matches take the items reserved on its stack, the rest
// come from the cache: a long list stays whole and in order, and each item
// goes back where it came from (the fixture counts cache objects; ASan
// refuses a stack item freed to the cache).
TEST_F(ProcessingTest, MatchesBeyondTheReservedItemsComeFromTheCache) {
    TestSink sink;
    EV_CLIENT* client = NewClient(0, &sink);
    std::vector<u32> ids;
    // Twice the reserve plus one uses up the reserved items with plenty left over. Priorities
    // count down, so the order in which the ids are collected is also the order of delivery
    // expected below.
    for (u32 priority = 2 * EV_FILTER_REF_RESERVE + 1; priority > 0; --priority)
        ids.push_back(AddFilter(client, kKey, EV_FILTER_NOTIFY, priority)->Id);
    // Read after the filters exist, so that their own cache objects are part of the baseline and a
    // difference at the end can come from the event's list items alone.
    const u64 cached = host::LiveCacheObjects();
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    EXPECT_EQ(Process(e), EV_VERDICT_NONE);
    EXPECT_EQ(PassFilterIds(sink), (std::vector<std::vector<u32>>{ids}));
    // Work that was put off runs here. Without it, objects still waiting in the queue could be
    // counted as live.
    host::DrainFakeWorkQueue();
    EXPECT_EQ(host::LiveCacheObjects(), cached);

    // A copy of a list built on a reserve is made of cache items only.
    EvFilterRefReserve reserve;
    // The reserve must be marked as unused before the first append, as it is a plain local here
    // and not one prepared by event processing.
    reserve.Used = 0;
    LIST_ENTRY reserved, copy;
    EvInitializeFilterList(&reserved);
    EvInitializeFilterList(&copy);
    EV_FILTER* filter = AddFilter(client, kKey, EV_FILTER_NOTIFY, 1);
    // A new baseline, because the filter just added may hold cache objects of its own.
    const u64 withFilter = host::LiveCacheObjects();
    ASSERT_NE(EvpAppendFilterRef(&reserved, filter, &reserve), nullptr);
    ASSERT_EQ(EvCopyFilterListIf(&reserved, &copy, [](EV_FILTER*) { return true; }), 0);
    // The reserve lives on the stack, so an item carried over into the copy would be tied to this
    // frame. The cleared flag also tells the free routine that the item goes back to the cache.
    EXPECT_FALSE(EvpFilterRefOf(copy.Flink)->Flags & EV_FILTER_REF_RESERVED);
    EvFreeFilterList(&copy);
    EvFreeFilterList(&reserved);
    host::DrainFakeWorkQueue();
    EXPECT_EQ(host::LiveCacheObjects(), withFilter);
}

TEST_F(ProcessingTest, OneIndicationPerCallWhenTheSinkAsksForIt) {
    TestSink sink;
    // Two neighbouring filters of one connection would share a pass, as shown above. This sink
    // flag splits them into two calls and keeps the priority order.
    EV_CLIENT* a = NewClient(0, &sink, EV_SINK_ONE_PER_CALL);
    EV_FILTER* f1 = AddFilter(a, kKey, EV_FILTER_NOTIFY, 2);
    EV_FILTER* f2 = AddFilter(a, kKey, EV_FILTER_NOTIFY, 1);
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    Process(e);
    EXPECT_EQ(PassFilterIds(sink), (std::vector<std::vector<u32>>{{f1->Id}, {f2->Id}}));
}

// One row of the merge table: the filters in processing order, the flags of the call, the merged
// verdict expected and the filters a sink must have seen. The delivered list matters because two
// rows can give the same verdict and differ in who was told.
struct VerdictCase {
    const char* why;
    // Filters in priority order: flags, attached verdict (0 = none), answer.
    struct F {
        u32 flags;
        u32 attached;
        // An answer of 0 stands for no change: the sink is then set to return the attached
        // verdict.
        u32 answer;
        // Puts the filter on the second client, which has its own sink. Rows use it to tell what
        // ends one client's part from what ends the whole event.
        bool otherClient;
    };
    std::vector<F> filters;
    u32 callerFlags;
    u32 result;
    std::vector<size_t> delivered;  // indexes of filters that reached a sink
};

TEST_F(ProcessingTest, VerdictsMergeAsTheRulesOfTheWordSay) {
    const u32 N = EV_FILTER_NOTIFY, W = EV_FILTER_WAITS_FOR_VERDICT;
    // Two rows traced. Answer 0x44 is deny 0x4 plus 0x40: the second filter still runs, and the
    // result is 0x4 because 0x40 is not kept. Where the first filter answers 0x2 and the second,
    // of the same client, answers 0x4, both were already delivered in one pass; the 0x4 is
    // discarded, the other client's filter still runs and the result is 0x2.
    std::vector<VerdictCase> cases = {
        {"attached deny of a filter without client verdict ends the event", {{0, 0x4, 0, false}, {N, 0, 0, false}}, 0,
         0x4, {}},
        {"attached 0x2 drops the client's later filters, others still run",
         {{0, 0x2, 0, false}, {N, 0, 0, false}, {N, 0, 0, true}}, 0, 0x2, {2}},
        {"client answer deny stops later filters", {{W, 0, 0x4, false}, {N, 0, 0, true}}, 0, 0x4, {0}},
        {"answer 0x8 is a deny too and ends the event", {{W, 0, 0x8, false}, {N, 0, 0, true}}, 0, 0x8, {0}},
        {"answer 0x10 is a deny too and ends the event", {{W, 0, 0x10, false}, {N, 0, 0, true}}, 0, 0x10, {0}},
        {"0x40 makes a deny non-final: later filters still run", {{W, 0, 0x44, false}, {N, 0, 0, true}}, 0, 0x4,
         {0, 1}},
        {"answer 0x2 without 0x40 discards the client's other indications of the pass",
         {{W, 0, 0x2, false}, {W, 0, 0x4, false}, {N, 0, 0, true}}, 0, 0x2, {0, 1, 2}},
        {"verdict only: a waiting filter gives 0x10000 and no sink call", {{W, 0, 0, false}},
         EV_PROCESS_VERDICT_ONLY, EV_VERDICT_NOT_WAITED, {}},
        {"verdict only: notify filters yield no indication", {{N, 0, 0, false}}, EV_PROCESS_VERDICT_ONLY,
         EV_VERDICT_NONE, {}},
        {"no callbacks: a waiting filter gives 0x10000", {{W, 0, 0, false}}, EV_PROCESS_NO_CALLBACKS,
         EV_VERDICT_NOT_WAITED, {}},
        {"an unchanged answer is the attached verdict", {{W, 0x20, 0x20, false}, {N, 0, 0, true}}, 0, 0x20, {0}},
        {"answer error bit gives the error bit", {{W, 0, 0x20000, false}}, 0, EV_VERDICT_NONE | EV_VERDICT_ERROR, {0}},
        // One filter that yields no indication: its attached verdict alone
        // decides, recorded as in a longer walk.
        {"a lone filter's attached deny is the answer", {{0, 0x4, 0, false}}, 0, 0x4, {}},
        {"a lone filter's attached 0x2 is recorded as non-final", {{0, 0x2, 0, false}}, 0, 0x2, {}},
        {"a lone filter's attached 0x1000000 is final and stays", {{0, 0x1000000, 0, false}}, 0, 0x1000000, {}},
        {"a lone filter's attached 0x10000 is cleared", {{0, 0x10004, 0, false}}, 0, 0x4, {}},
        {"a lone filter without a verdict leaves none recorded", {{0, 0, 0, false}}, 0, EV_VERDICT_NONE, {}},
        {"verdict only: a lone notify filter's attached deny is the answer", {{N, 0x4, 0, false}},
         EV_PROCESS_VERDICT_ONLY, 0x4, {}},
    };
    // Each row gets new clients and sinks, so neither recorded passes nor prepared answers carry
    // over from the row before.
    for (const VerdictCase& c : cases) {
        SCOPED_TRACE(c.why);
        TestSink sinkA, sinkB;
        EV_CLIENT* a = NewClient(0, &sinkA);
        EV_CLIENT* b = NewClient(0, &sinkB);
        std::vector<EV_FILTER*> filters;
        // Counts down from 100 as filters are added, which makes the order in the row the order of
        // processing.
        u32 priority = 100;
        for (const auto& f : c.filters) {
            // The verdict is attached in the setup callback of AddFilter. A value of 0 skips the
            // call, so the filter has no attached verdict at all rather than one of zero.
            EV_FILTER* filter = AddFilter(f.otherClient ? b : a, kKey, f.flags, priority--, [&](EV_FILTER* x) {
                if (f.attached) EvAttachVerdictFilter(x, f.attached);
            });
            filters.push_back(filter);
            (f.otherClient ? sinkB : sinkA).answers[filter->Id] = f.answer ? f.answer : f.attached;
        }
        TestEvent e = MakeEvent(kHook, kMj, kMi);
        EXPECT_EQ(Process(e, c.callerFlags), c.result);
        std::vector<EV_FILTER*> delivered;
        // Turns the recorded ids back into filters. The client is compared along with the id, so
        // that equal ids under two clients could not be credited to the wrong sink.
        for (auto* sink : {&sinkA, &sinkB})
            for (auto& pass : sink->passes)
                for (auto& d : pass)
                    for (EV_FILTER* f : filters)
                        if (f->Id == d.filterId && f->Client == (sink == &sinkA ? a : b)) delivered.push_back(f);
        std::vector<EV_FILTER*> want;
        for (size_t i : c.delivered) want.push_back(filters[i]);
        // Deliveries were gathered sink by sink, which loses the order between the two sinks. Both
        // sides are sorted, so this compares which filters were reached and not when.
        std::sort(delivered.begin(), delivered.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(delivered, want);
        // The filters must go before the next row, which uses the same key and would match them
        // too. The two sinks also end with this iteration, and a filter left behind could still
        // lead to them.
        EvUnregisterAllFiltersClient(a);
        EvUnregisterAllFiltersClient(b);
    }
}

TEST_F(ProcessingTest, AFailingSinkSetsTheErrorBitAndIsLogged) {
    TestSink sink;
    sink.status = STATUS_UNSUCCESSFUL;
    EV_CLIENT* a = NewClient(0, &sink);
    AddFilter(a, kKey, EV_FILTER_NOTIFY, 1);
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    u32 delivery = 0;
    // The filter merely notifies, so there is no verdict to report, yet the failure still shows in
    // the result as the error bit.
    EXPECT_EQ(Process(e, 0, &delivery), EV_VERDICT_NONE | EV_VERDICT_ERROR);
    // Both bits are expected: the sink was reached, and the call into it failed.
    EXPECT_EQ(delivery, EV_DELIVERY_SINK_CALLED | EV_DELIVERY_ERROR);
    EXPECT_NE(host::CapturedLog().find("EvExecuteCallbackConnectionSink failed with 0xc0000001"), std::string::npos);
}

TEST_F(ProcessingTest, AClientWithoutSinkIsSkippedWithoutError) {
    EV_CLIENT* a = NewClient(0);
    // The filter waits for a verdict that nobody can give. The result is still plain
    // EV_VERDICT_NONE, without the error bit and without the not-waited value that the
    // verdict-only flag gives.
    AddFilter(a, kKey, EV_FILTER_NOTIFY | EV_FILTER_WAITS_FOR_VERDICT, 1);
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    EXPECT_EQ(Process(e), EV_VERDICT_NONE);
}

TEST_F(ProcessingTest, ExemptOriginsReturnAllowWithoutLookingAtFilters) {
    TestSink sink;
    EV_CLIENT* a = NewClient(0, &sink);
    // This filter would deny with 0x4, so the 0 returned for the exempt event shows that it was
    // not consulted. The second call proves that the filter does match.
    EvAttachVerdictFilter(AddFilter(a, kKey, EV_FILTER_NOTIFY, 1), 0x4);
    // The two trailing zeros give the event an exempt origin. The result for it is 0, which is
    // allow and differs from EV_VERDICT_NONE, the value for no verdict.
    TestEvent kernel = MakeEvent(kHook, kMj, kMi, 0, 0);
    EXPECT_EQ(EvProcessEventEx2(kernel.get(), nullptr, nullptr, EV_PROCESS_ORIGIN_FILLED, nullptr, nullptr), 0u);
    // Flag 0x1 skips the exemption.
    EXPECT_EQ(EvProcessEventEx2(kernel.get(), nullptr, nullptr, EV_PROCESS_ORIGIN_FILLED | EV_PROCESS_NO_EXEMPTION,
                                nullptr, nullptr),
              0x4u);
}

TEST_F(ProcessingTest, PreAndPostCallbacksSeeTheFilterAndTheAnswer) {
    // The callbacks are plain function pointers, so the lambdas cannot capture and report through
    // statics instead. These keep their values between runs of the test in one process, hence the
    // reset.
    static u32 postVerdict;
    static int preCalls;
    postVerdict = 0;
    preCalls = 0;
    auto pre = [](EV_CLIENT*, const EV_EVENT*, void*, EV_FILTER*, u32* verdict, u32*) {
        ++preCalls;
        *verdict = 0x1000;  // ask for the post-callback
    };
    auto post = [](EV_CLIENT*, const EV_EVENT*, void*, EV_FILTER*, u32 verdict) { postVerdict = verdict; };
    TestSink sink;
    EV_CLIENT* a = NewClient(0, &sink, 0, pre, post);
    AddFilter(a, kKey, EV_FILTER_WAITS_FOR_VERDICT, 1);
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    // 0x1000 asks for the post-callback and is not a verdict of its own.
    EXPECT_EQ(Process(e), EV_VERDICT_NONE);
    EXPECT_EQ(preCalls, 1);
    // The post-callback gets the word with 0x1000 still in it, while the result returned to the
    // caller has that bit taken out.
    EXPECT_EQ(postVerdict, 0x1000u);
}

TEST_F(ProcessingTest, TheRecordedFiltersExtraVerdictObjectGoesToTheCaller) {
    struct Obj {
        ObjectHeader header;
    };
    static int destroyed;
    destroyed = 0;
    // The object starts with one reference, held by the test. Its destroy function may cast the
    // header back to the object because the header is the first member.
    auto* obj = new Obj{{0x7A720009, 1, nullptr, [](ObjectHeader* h) -> u32 {
                             ++destroyed;
                             delete reinterpret_cast<Obj*>(h);
                             return 0;
                         }}};
    TestSink sink;
    EV_CLIENT* a = NewClient(0, &sink);
    AddFilter(a, kKey, 0, 1, [&](EV_FILTER* f) {
        EvAttachVerdictFilter(f, 0x4);
        EvAttachExVerdictFilter(f, &obj->header);
    });
    // Attaching took a reference for the filter, so the test gives up its own here. From now on
    // the filter alone keeps the object alive.
    DereferenceObject(&obj->header);
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    ObjectHeader* out = nullptr;
    EXPECT_EQ(Process(e, 0, nullptr, &out), 0x4u);
    ASSERT_EQ(out, &obj->header);
    // The object came back with a reference for the caller, which must be released. If processing
    // had handed out the filter's reference instead, this call would already destroy the object.
    DereferenceObject(out);
    EXPECT_EQ(destroyed, 0);  // the filter still holds it
    EvUnregisterAllFiltersClient(a);
    // The filter lets go of the object when it is freed, and that may happen in queued work, so
    // the queue is drained before the count is checked.
    host::DrainFakeWorkQueue();
    EXPECT_EQ(destroyed, 1);
}

TEST_F(ProcessingTest, ProcessScopeThroughIncludeAndExcludeCollections) {
    TestSink sink;
    EV_CLIENT* a = NewClient(0, &sink);
    // The two collections have different types on purpose: process ids are accepted from a PID
    // collection and from one of plain 32-bit numbers.
    EV_COLLECTION* include = NewCollection(EV_COLLECTION_TYPE_PID);
    EV_COLLECTION* exclude = NewCollection(EV_COLLECTION_TYPE_U32);
    u32 in1 = 100, in2 = 200;
    EvAddItemCollection(include, &in1, 4);
    EvAddItemCollection(include, &in2, 4);
    EvAddItemCollection(exclude, &in2, 4);
    EV_FILTER* f = AddFilter(a, kKey, EV_FILTER_NOTIFY, 1, [&](EV_FILTER* x) {
        EXPECT_EQ(EvAttachProcessIncludeCollectionFilter(x, include), 0);
        EXPECT_EQ(EvAttachProcessExcludeCollectionFilter(x, exclude), 0);
    });
    EvDereferenceCollection(include);
    EvDereferenceCollection(exclude);
    struct Row {
        u32 pid;
        bool delivered;
    } rows[] = {{100, true}, {200, false}, {300, false}};
    // 100 is just in the include collection and passes. 200 is in both, and the exclusion wins.
    // 300 is in neither, and with an include collection attached that means out of scope.
    for (const Row& r : rows) {
        // The sink is shared by all rows, so passes left from pid 100 would make the next row look
        // delivered.
        sink.passes.clear();
        TestEvent e = MakeEvent(kHook, kMj, kMi, r.pid);
        Process(e);
        EXPECT_EQ(!sink.passes.empty(), r.delivered) << r.pid;
        EXPECT_EQ(EvpIsFilterProcessInScope(f, r.pid), r.delivered) << r.pid;
    }
    LIST_ENTRY list;
    EvInitializeFilterList(&list);
    // The key matches for both pids. The list stays empty for 300 because this query applies the
    // process scope as well, which a lookup by key alone has no pid to do.
    EvQueryMatchingFilters(kKey, 300, nullptr, &list);
    EXPECT_TRUE(IsListEmpty(&list));
    EvQueryMatchingFilters(kKey, 100, nullptr, &list);
    EXPECT_EQ(ListLength(&list), 1u);
    EvFreeFilterList(&list);
}

TEST_F(ProcessingTest, ProcessingOnACallersListConsumesItFromTheFront) {
    TestSink sink;
    EV_CLIENT* a = NewClient(0, &sink);
    // The denying filter has the higher priority and stands at the front, so the notify filter
    // behind it must not reach the sink.
    AddFilter(a, kKey, 0, 2, [](EV_FILTER* f) { EvAttachVerdictFilter(f, 0x4); });
    AddFilter(a, kKey, EV_FILTER_NOTIFY, 1);
    LIST_ENTRY list;
    EvInitializeFilterList(&list);
    EvGetFiltersByKey(kKey, &list);
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    EXPECT_TRUE(EvMatchFilterList(e.get(), &list));
    EXPECT_EQ(EvProcessEventOnList(e.get(), nullptr, &list, EV_PROCESS_ORIGIN_FILLED, nullptr), 0x4u);
    EXPECT_TRUE(IsListEmpty(&list));  // the final verdict freed the rest
    EXPECT_TRUE(sink.passes.empty());
}

TEST_F(ProcessingTest, ATerminatedSinkIsRefusedWithoutTranslatingWithInterruptsOff) {
    EV_CONNECTION* connection = nullptr;
    ASSERT_EQ(EvCreateConnection(nullptr, &connection), 0);
    // The terminated bit is set directly, so the test reaches the refusal without going through a
    // real shutdown.
    connection->Sink.Word |= EV_SINK_TERMINATED;
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    EV_EVENT_CONTEXT context = {};
    InitializeListHead(&context.Indications);
    // A translation step would allocate here: with memory refused it would
    // drop the line (or throw); nothing on this path may need memory.
    host::FailKmallocCall(1);
    // Interrupts are off just around the call under test. The checks and the log search come after
    // the restore, since they may allocate.
    unsigned long flags = hobix::LocalIrqSave();
    NTSTATUS status = EvExecuteCallbackConnectionSink(&connection->Sink, e.get(), nullptr, &context, 0);
    hobix::LocalIrqRestore(flags);
    // Ends the forced allocation failure before the checks below, which need memory themselves.
    host::FailKmallocCall(0);
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    EXPECT_NE(host::CapturedLog().find("Connection sink terminated F0000000"), std::string::npos);
    connection->Sink.Word &= ~EV_SINK_TERMINATED;
    EvDereferenceConnection(connection);
}

TEST_F(ProcessingTest, ConditionsThatCannotBeEvaluatedMarkTheResult) {
    // A path-mask collection whose match is cut off at its work bound.
    EV_COLLECTION* masks = NewCollection(EV_COLLECTION_TYPE_MASK);
    std::string mask;
    // Forty "*a" groups followed by "*b" against 2000 letters a: there are a huge number of ways
    // to place the groups and no b to finish on, so a backtracking match runs into its bound
    // instead of reaching an answer.
    for (int i = 0; i < 40; ++i) mask += "*a";
    mask += "*b";
    ASSERT_EQ(EvAddItemCollection(masks, mask.data(), static_cast<u32>(mask.size())), 0);
    // The sixteen characters serve as the 16 bytes of the GUID. The condition below carries the
    // same characters, and that is how it finds this collection.
    ASSERT_EQ(EvRegisterCollection(masks, reinterpret_cast<const EV_GUID*>("0123456789abcdef")), 0);
    TestSink sink;
    EV_CLIENT* a = NewClient(0, &sink);
    Conditions c;
    c.Add(500, 22, "0123456789abcdef", EV_COND_REQUIRED);
    // An exclusion: allow (end the client's part) what the masks name ...
    AddFilter(a, kKey, 0, 2, [&](EV_FILTER* f) {
        ASSERT_EQ(EvSetFilterConditions(f, c.count, c.bytes.data(), c.bytes.size()), 0);
        EvAttachVerdictFilter(f, EV_VERDICT_END_CLIENT);
    });
    // ... and deny by a second filter of another client whose condition
    // uses the same masks.
    EV_CLIENT* b = NewClient(0, &sink);
    AddFilter(b, kKey, 0, 1, [&](EV_FILTER* f) {
        ASSERT_EQ(EvSetFilterConditions(f, c.count, c.bytes.data(), c.bytes.size()), 0);
        EvAttachVerdictFilter(f, EV_VERDICT_DENY);
    });
    EvDereferenceCollection(masks);
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    AddParameter(e, 500, std::string(2000, 'a'));
    // The counter runs on across tests, so the checks compare with its value from before and not
    // with a fixed number.
    u64 failures = EvpConditionFailureCount();
    u32 delivery = 0;
    u32 result = Process(e, 0, &delivery);
    // Neither filter could decide: no verdict, and the error bit says so.
    EXPECT_EQ(result, EV_VERDICT_NONE | EV_VERDICT_ERROR);
    EXPECT_TRUE(delivery & EV_DELIVERY_ERROR);
    // One failure for each of the two filters: the first undecided condition does not stop the
    // second filter from being evaluated.
    EXPECT_EQ(EvpConditionFailureCount(), failures + 2);
    // A probe the masks can decide gives a clean answer.
    TestEvent ok = MakeEvent(kHook, kMj, kMi);
    // No letter a and no b, so the match fails early and well within the bound. That is a decided
    // no: the error bit stays clear and the failure count does not move.
    AddParameter(ok, 500, "zzzz");
    EXPECT_EQ(Process(ok), EV_VERDICT_NONE);
    EXPECT_EQ(EvpConditionFailureCount(), failures + 2);
}

TEST_F(ProcessingTest, AMaskMatchShortOfMemoryMarksTheResultOfADenyFilter) {
    EV_COLLECTION* masks = NewCollection(EV_COLLECTION_TYPE_MASK);
    for (std::string m : {"a*c", "ab*x", "*b*c"}) ASSERT_EQ(EvAddItemCollection(masks, m.data(), static_cast<u32>(m.size())), 0);
    TestSink sink;
    EV_CLIENT* a = NewClient(0, &sink);
    // The condition names the collection by its index, so the collection is attached to the client
    // before the index is read.
    ASSERT_EQ(EvAttachCollectionClient(a, masks), 0);
    Conditions c;
    // Negated, the condition is true when no mask matches. A match that was cut short must
    // therefore not pass for a plain "no match", which negation would turn into a reason to deny.
    c.Add(500, 21, U32Bytes(EvGetCollectionIndex(masks)), EV_COND_REQUIRED | EV_COND_NEGATE);
    // Deny whatever the masks do not name.
    AddFilter(a, kKey, 0, 1, [&](EV_FILTER* f) {
        ASSERT_EQ(EvSetFilterConditions(f, c.count, c.bytes.data(), c.bytes.size()), 0);
        EvAttachVerdictFilter(f, EV_VERDICT_DENY);
    });
    EvDereferenceCollection(masks);
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    AddParameter(e, 500, "abd");
    // First without any fault: "abd" ends in neither c nor x, so none of the three masks fits, the
    // negated condition holds and the filter denies. This proves the setup before memory is
    // refused.
    EXPECT_EQ(Process(e), EV_VERDICT_DENY);
    host::FailCacheAllocation(1);  // the mask walk's first work item
    u64 failures = EvpConditionFailureCount();
    u32 result = Process(e);
    EXPECT_TRUE(result & EV_VERDICT_ERROR) << std::hex << result;
    EXPECT_EQ(EvpConditionFailureCount(), failures + 1);
    // Clears the forced failure so that it cannot hit the fixture's cleanup or a later test.
    host::FailCacheAllocation(0);
}

}  // namespace

namespace {

// A process tracker stand-in behind the seam the tracker will fill.
struct FakeOrigins {
    // The tracker is reached through bare function pointers with no context argument, so the facts
    // a test wants to present are kept in statics.
    static inline EV_ORIGIN_PROCESS process;
    static inline EV_ORIGIN_THREAD thread;
    static inline bool known;
    static bool FindProcess(u64, u32 pid, s64, EV_ORIGIN_PROCESS* out) {
        // The fake knows one process, 1234, and one thread, 1235, the ids the tests' events carry
        // when none are given. Clearing known makes both lookups fail, as for an origin that was
        // not tracked.
        if (!known || pid != 1234) return false;
        *out = process;
        if (out->ImagePath) ZrReferenceStringRef(out->ImagePath);  // one for the caller
        return true;
    }
    static bool FindThread(u32 tid, EV_ORIGIN_THREAD* out) {
        if (!known || tid != 1235) return false;
        *out = thread;
        return true;
    }
};
// Defined at namespace scope because its address is handed over in SetUp and must stay valid after
// SetUp has returned.
const EV_ORIGIN_TRACKER kFakeTracker = {FakeOrigins::FindProcess, FakeOrigins::FindThread};

class OriginTest : public ProcessingTest {
protected:
    void SetUp() override {
        ProcessingTest::SetUp();
        // The statics outlive a test, so they are reset here. Counters or flags set by one test
        // would otherwise exempt the events of the next.
        FakeOrigins::process = {};
        FakeOrigins::thread = {};
        FakeOrigins::known = true;
        EvSetOriginTracker(&kFakeTracker);
    }
};

TEST_F(OriginTest, ExemptionBypassAndComputedParametersFollowTheTracker) {
    TestSink sink;
    EV_CLIENT* a = NewClient(0, &sink);
    AddFilter(a, kKey, 0, 1, [](EV_FILTER* f) { EvAttachVerdictFilter(f, EV_VERDICT_DENY); });
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    EXPECT_EQ(Process(e), EV_VERDICT_DENY);
    // The driver raises counters 0 and 1 for its own client processes.
    FakeOrigins::process.Counters[1] = 1;
    // The event is the same object as before. The answer changes because the tracker is asked
    // again on each call and nothing is remembered in the event.
    EXPECT_EQ(Process(e), 0u) << "exempt";
    FakeOrigins::thread.Counters[6] = 1;  // counter 6 of the thread lifts the exemption
    EXPECT_EQ(Process(e), EV_VERDICT_DENY);
    // Counter 6 and the process counter both go back to 0, so the exemption checked next can come
    // from thread counter 0 alone.
    FakeOrigins::thread.Counters[6] = 0;
    FakeOrigins::process.Counters[1] = 0;
    FakeOrigins::thread.Counters[0] = 1;
    EXPECT_EQ(Process(e), 0u) << "thread counter 0 exempts";
    FakeOrigins::thread.Counters[0] = 0;
    // ProcessBypass: allowed with one critical line, except for HookId 0x12.
    FakeOrigins::process.AuxFlags0 = EV_AUX_PROCESS_BYPASS;
    // Emptied so that the search below cannot find a line written by an earlier call.
    host::CapturedLog().clear();
    EXPECT_EQ(Process(e), 0u);
    // An octal escape takes at most three digits, so \001 ends before the 2. The two characters
    // together are the kernel's log prefix for the critical level.
    EXPECT_NE(host::CapturedLog().find("\0012C: [gazo] DEXIL: Event skipped due to ProcessBypass flag"),
              std::string::npos);
    // Hook 0x12 has another key, so it needs a denying filter of its own. The bypass flag is still
    // set when its event is processed, and the deny stands.
    AddFilter(a, Key(0x12, 0, 0), 0, 1, [](EV_FILTER* f) { EvAttachVerdictFilter(f, EV_VERDICT_DENY); });
    TestEvent never = MakeEvent(0x12, 0, 0);
    EXPECT_EQ(Process(never), EV_VERDICT_DENY);
    // An unknown process is logged and not bypassed.
    FakeOrigins::known = false;
    host::CapturedLog().clear();
    // An unknown process has no counters either, so neither the exemption nor the bypass applies
    // and the filter decides.
    EXPECT_EQ(Process(e), EV_VERDICT_DENY);
    EXPECT_NE(host::CapturedLog().find("Cannot check ProcessBypass flag"), std::string::npos);
}

TEST_F(OriginTest, TrackedFactsReachConditionsAndTheEventContext) {
    FakeOrigins::process.Flags = 0x55;
    FakeOrigins::process.UniqueId = 0x8000000000000042ull;
    FakeOrigins::thread.CounterBitmap = 0x7;
    // Both lengths are 9, the characters of "/bin/bash" without the terminating zero.
    STRING path = {9, 9, const_cast<char*>("/bin/bash")};
    ASSERT_EQ(ZrAllocateStringRef(&path, 1, &FakeOrigins::process.ImagePath), 0);
    struct Row {
        u32 id;
        std::string value;
    } rows[] = {{EV_PARAM_PROCESS_FLAGS, U32Bytes(0x55)},
                {EV_PARAM_THREAD_COUNTERS, U32Bytes(0x7)},
                {EV_PARAM_IMAGE_PATH, "/bin/bash"}};
    EV_CLIENT* a = NewClient(0);
    for (const Row& r : rows) {
        EV_FILTER* f = nullptr;
        ASSERT_EQ(EvCreateFilter(a, kKey, 0, 0, 0, &f), 0);
        Conditions c;
        c.Add(r.id, 2, r.value, EV_COND_REQUIRED);
        ASSERT_EQ(EvSetFilterConditions(f, 1, c.bytes.data(), c.bytes.size()), 0);
        // No parameters are added to the event. The values the conditions test must therefore come
        // from the tracker while the filter is being matched.
        TestEvent e = MakeEvent(kHook, kMj, kMi);
        EXPECT_TRUE(EvMatchFilter(f, e.get())) << r.id;
        // This call looks at what is already at hand and does not ask the tracker. The condition
        // is a required one, so the missing value makes it fail instead of being passed over.
        EXPECT_FALSE(EvMatchFilterConditions(f, e.get())) << r.id << ": not computed with interrupts off";
        EvDereferenceFilter(f);
    }
    // The image path reference each lookup took was given back.
    EXPECT_EQ(FakeOrigins::process.ImagePath->ReferenceCount, 1u);
    ZrDereferenceStringRef(FakeOrigins::process.ImagePath);
    FakeOrigins::process.ImagePath = nullptr;
}

}  // namespace

namespace {

TEST_F(OriginTest, IndicationsCarryTheCapturedOriginInTheirContext) {
    FakeOrigins::process.UniqueId = 0x8000000000000042ull;
    static u64 seenUniqueId;
    static s64 seenTime;
    seenUniqueId = 0;
    seenTime = 0;
    struct Capture {
        // A sink callback of its own instead of TestSink, because the test needs to see the event
        // context. It copies the two values into statics, since a plain function has no other way
        // back to the test.
        static NTSTATUS Sink(void*, const EV_EVENT*, void*, EV_EVENT_CONTEXT* context, u32) {
            seenUniqueId = context->ProcessUniqueId;
            seenTime = context->EventTime;
            return 0;
        }
    };
    EV_CLIENT* a = NewClient(0);
    EV_CONNECTION* connection = nullptr;
    ASSERT_EQ(EvCreateConnection(nullptr, &connection), 0);
    // The callback is in place before the connection is registered with the client, so the first
    // indication already finds it.
    EvSetCallbackConnection(connection, Capture::Sink, 0);
    EvResetSinkConnection(connection);
    ASSERT_EQ(EvRegisterClientConnection(connection, a), 0);
    connections_.push_back(connection);
    AddFilter(a, kKey, EV_FILTER_NOTIFY | 0x20000, 1);
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    Process(e);
    // The event was not given this id by the test. It reaches the context from the tracker's
    // record of the process.
    EXPECT_EQ(seenUniqueId, 0x8000000000000042ull);
    EXPECT_NE(seenTime, 0) << "stamped before the sink saw it";
}

TEST_F(ProcessingTest, OfflineRouteFiltersWithoutASinkAreCountedAsOffline) {
    EV_CLIENT* a = NewClient(0);
    // The client has no sink, as in the skipping test above. With the offline route flag the match
    // is reported in the delivery word instead of being passed over.
    AddFilter(a, kKey, EV_FILTER_NOTIFY | EV_FILTER_OFFLINE_ROUTE, 1);
    TestEvent e = MakeEvent(kHook, kMj, kMi);
    u32 delivery = 0;
    EXPECT_EQ(Process(e, 0, &delivery), EV_VERDICT_NONE);
    EXPECT_EQ(delivery, EV_DELIVERY_OFFLINE);
    // A queue in offline mode with no room (maximum depth 0) cannot keep the
    // match: an error, not a silent loss.
    a->Queue.Mode = EV_OFFLINE_MODE_QUEUE;
    // The same event and filter as before, so the changed result comes from the queue mode alone.
    EXPECT_EQ(Process(e, 0, &delivery), EV_VERDICT_NONE | EV_VERDICT_ERROR);
}

}  // namespace
