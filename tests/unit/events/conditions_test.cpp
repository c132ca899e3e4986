// Conditions and schedules: the 29 operators as one table, preparation and
// its refusals, the computed parameter ids, schedules at the boundaries of
// a day and of the week.
#include <optional>

#include "EventCoreFixture.h"

namespace {

// Prepares filter conditions and schedules from hand-built byte strings and checks both whether
// preparation accepts them and what they evaluate to. Most condition cases go through Eval, which
// stores one condition on a fresh filter and runs it against an event built for that call. Cases
// about several conditions, stored records or computed ids drive a filter directly. Those tests
// share one client and one registered collection holding the single value 7, so 7 is a member and
// 8 is not. Schedules are first checked as bare blobs against a given day, hour and minute, then
// through a filter with a replaced clock.
constexpr u32 kParam = 500, kOther = 501;

// Takes integers so that a value can contain zero bytes, which a string built from a plain literal
// would be cut at. 0xFF becomes one byte of that pattern whether or not char is signed.
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

// Holds what the condition tests share: a client to create filters on and a collection that
// operators 21, 22 and 24 can reach by index, GUID or pointer.
class ConditionsTest : public EventCoreTest {
protected:
    void SetUp() override {
        EventCoreTest::SetUp();
        client_ = NewClient(0);
        ids_ = NewCollection(EV_COLLECTION_TYPE_U32);
        u32 seven = 7;
        // With 7 as the only member, U32Bytes(7) is the true case and U32Bytes(8) the false case
        // of each collection operator.
        ASSERT_EQ(EvAddItemCollection(ids_, &seven, 4), 0);
        ASSERT_EQ(EvAttachCollectionClient(client_, ids_), 0);
        // Registration under kGuid is what lets operator 22 name the collection by its 16 GUID
        // bytes. Operator 24 depends on it too, since its pointer is stored as that GUID.
        ASSERT_EQ(EvRegisterCollection(ids_, &kGuid), 0);
    }
    void TearDown() override {
        // Gives back the fixture's own reference before the base class tears down what the
        // collection was attached to.
        EvDereferenceCollection(ids_);
        EventCoreTest::TearDown();
    }

    // The condition's preparation status, and its result against an event
    // carrying E (none: the parameter is missing) and, for operator 23, the
    // other parameter.
    std::pair<NTSTATUS, bool> Eval(u32 op, const std::string& c, u32 flags, std::optional<std::string> e,
                                   std::optional<std::string> other = std::nullopt, bool irqSafe = false) {
        // A new filter for each call keeps conditions and flags of an earlier case from leaking
        // into this one.
        EV_FILTER* filter = nullptr;
        EXPECT_EQ(EvCreateFilter(client_, 0, 0, 0, 0, &filter), 0);
        Conditions conditions;
        conditions.Add(kParam, op, c, flags);
        NTSTATUS status = EvSetFilterConditions(filter, 1, conditions.bytes.data(), conditions.bytes.size());
        // Stays false when preparation is refused, so the second half of the result alone can't
        // tell a refusal from a condition that didn't hold. Compare the status as well where that
        // matters.
        bool result = false;
        if (NT_SUCCESS(status)) {
            // The last two arguments are the process and thread id. 0xFFFFFFFF counts as no
            // process id, as the computed id test shows, so these events don't carry a real
            // origin.
            TestEvent event = MakeEvent(1, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF);
            // An empty string still adds the parameter, with size 0. Only nullopt leaves it out,
            // and the two give different results: operator 2 is false for a value that is too
            // short but true for a missing one.
            if (e) AddParameter(event, kParam, *e);
            if (other) AddParameter(event, kOther, *other);
            bool failed = false;
            result = EvpEvaluateFilterConditions(filter, nullptr, 0, event.get(), irqSafe, &failed);
            EXPECT_FALSE(failed);
        }
        EvDereferenceFilter(filter);
        return {status, result};
    }

    static constexpr EV_GUID kGuid = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    EV_CLIENT* client_ = nullptr;
    EV_COLLECTION* ids_ = nullptr;
};

// One operator with the inputs for its true, false and too short cases. The missing cases need no
// input of their own: their expected result follows from op and computed.
struct OperatorRow {
    u32 op;
    std::string c;
    u32 flags;  // besides the flags of each case
    std::string eTrue;
    u32 trueFlags;  // 0x2 where only negation can make the operator true
    std::string eFalse;
    u32 falseFlags;
    std::string shortC, shortE;  // too short: C or E cut
    bool shortRefused;           // preparation refuses the short value
    bool computed;               // the parameter id is replaced (never missing)
};

TEST_F(ConditionsTest, EveryOperatorTrueFalseMissingAndTooShort) {
    EV_COLLECTION* ids = ids_;
    // Copies the eight bytes of the pointer itself, not of the collection it points to; that is
    // the form in which operator 24 takes its value.
    std::string pointer(reinterpret_cast<const char*>(&ids), 8);
    std::string guid(reinterpret_cast<const char*>(&kGuid), 16);
    std::string index = U32Bytes(EvGetCollectionIndex(ids_));
    const u32 N = EV_COND_NEGATE;
    // The values are picked to tell similar operators apart. Rows 7 and 8 compare little-endian
    // numbers: {0xFF, 0} is 255 and lies below {0, 1}, which is 256, although its first byte is
    // larger. Row 5 goes byte by byte: {6, 0} fails against {5, 5} because 6 exceeds 5, although
    // as a number 6 is below 0x0505. Rows 13 and 14 pass explicit lengths because their lists
    // contain a zero byte. In row 27 the leading 2 is the element size, and the lists share the
    // element {6, 0}.
    std::vector<OperatorRow> rows = {
        {0, "*.txt", 0, "file.TxT", 0, "file.doc", 0, "", "file.txt", false, false},
        {1, "*.txt", 0, "a.txt", 0, "a.TXT", 0, "*.txt", "", false, false},
        {2, "abc", 0, "abc", 0, "abd", 0, "abc", "ab", false, false},
        {3, B({1, 0}), 0, B({3, 0}), 0, B({2, 0}), 0, B({1, 0}), B({1}), false, false},
        {4, B({1, 2}), 0, B({2, 2}), 0, B({2, 1}), 0, B({1, 2}), B({2}), false, false},
        {5, B({5, 5}), 0, B({1, 5}), 0, B({6, 0}), 0, B({5, 5}), B({1}), false, false},
        {6, "", 0, "x", 0, "x", N, "", "", false, false},
        {7, B({0, 1}), 0, B({0xFF, 0}), 0, B({1, 1}), 0, B({0, 1}), B({0}), false, false},
        {8, B({0, 1}), 0, B({0, 2}), 0, B({0xFF, 0}), 0, B({0, 1}), B({0}), false, false},
        {9, B({0x0F, 0xF0}), 0, B({0x0A}), 0, B({0x1F}), 0, B({0x0F}), "", true, false},
        {10, U32Bytes(1) + U32Bytes(2) + U32Bytes(3), 0, U32Bytes(2), 0, U32Bytes(4), 0, U32Bytes(1),
         B({1, 0, 0, 0, 0}), false, false},
        {11, "", 0, "x", 0, "x", N, "", "", false, false},
        {12, "", 0, "x", 0, "x", N, "", "", false, false},
        {13, std::string("*.txt\0*.doc", 11), 0, std::string("a.DOC\0", 6), 0, "a.exe", 0, "", "a.doc", false,
         false},
        {14, std::string("*.txt\0*.doc", 11), 0, "a.doc", 0, "a.DOC", 0, "", "a.doc", false, false},
        {15, "x", 0, "x", N, "x", 0, "", "", false, true},
        {16, "x", 0, "x", N, "x", 0, "", "", false, true},
        {17, "x", 0, "x", N, "x", 0, "", "", false, false},
        {18, "", 0, U32Bytes(130), 0, U32Bytes(131), 0, "", B({130, 0}), false, false},
        {19, std::string("ABC\0", 4), 0, std::string("abc\0", 4), 0, std::string("abd\0", 4), 0,
         std::string("ABC\0", 4), "abc", false, false},
        {20, "abc", 0, "abc", 0, "ABC", 0, "abc", "ab", false, false},
        {21, index, 0, U32Bytes(7), 0, U32Bytes(8), 0, index.substr(0, 3), "", true, false},
        {22, guid, 0, U32Bytes(7), 0, U32Bytes(8), 0, guid.substr(0, 15), "", true, false},
        {23, U32Bytes(kOther), 0, "xyz", 0, "xyw", 0, U32Bytes(kOther).substr(0, 3), "", true, false},
        {24, pointer, EV_COND_COLLECTION_POINTER, U32Bytes(7), 0, U32Bytes(8), 0, pointer.substr(0, 4), "", true,
         false},
        {25, "", 0, "x", 0, "x", N, "", "", false, false},
        {26, B({2, 0}), 0, B({1, 0, 2, 0}), 0, B({1, 0, 3, 0}), 0, B({2, 0}), B({1, 0, 2}), false, false},
        {27, U32Bytes(2) + B({5, 0, 6, 0}), 0, B({7, 0, 6, 0}), 0, B({7, 0, 8, 0}), 0, U32Bytes(2), B({6, 0}),
         false, false},
        {28, "abc", 0, "abc", 0, "abd", 0, "abc", "ab", false, false},
        {29, "x", 0, "x", N, "x", 0, "", "", false, false},
    };
    for (const OperatorRow& r : rows) {
        SCOPED_TRACE("operator " + std::to_string(r.op));
        // For operator 23 the event's own parameter is the one named by C.
        auto withOther = [&](const std::string& e) -> std::pair<std::optional<std::string>, std::optional<std::string>> {
            // Here kParam is fixed at "xyz" and the row's value goes into kOther, so "xyz"
            // compares equal and "xyw" does not.
            if (r.op == 23) return {std::string("xyz"), e};
            return {e, std::nullopt};
        };
        auto [t1, t2] = withOther(r.eTrue);
        // The whole pair is compared, so a refused preparation fails the true case and the false
        // case alike.
        EXPECT_EQ(Eval(r.op, r.c, r.flags | r.trueFlags, t1, t2), std::make_pair(STATUS_SUCCESS, true)) << "true case";
        auto [f1, f2] = withOther(r.eFalse);
        EXPECT_EQ(Eval(r.op, r.c, r.flags | r.falseFlags, f1, f2), std::make_pair(STATUS_SUCCESS, false))
            << "false case";
        // Missing: a presence test is false, a computed id is never missing,
        // otherwise true unless required.
        bool missingResult = r.op != 25 && !r.computed;
        // Operator 23 reads two parameters, so leaving out kParam alone would not test the one its
        // value names.
        if (r.op != 23) {
            EXPECT_EQ(Eval(r.op, r.c, r.flags, std::nullopt).second, missingResult) << "missing";
            EXPECT_FALSE(Eval(r.op, r.c, r.flags | EV_COND_REQUIRED, std::nullopt).second)
                << "missing, required";
        } else {
            // The other parameter missing: false in both forms.
            EXPECT_FALSE(Eval(r.op, r.c, 0, std::string("xyz"), std::nullopt).second) << "missing other";
        }
        if (r.shortRefused) {
            // The event value plays no part here: Eval builds an event only after preparation
            // succeeded.
            EXPECT_EQ(Eval(r.op, r.shortC, r.flags, r.eTrue).first, STATUS_INVALID_PARAMETER) << "short refused";
        } else if (!r.shortE.empty() || !r.shortC.empty() || r.op == 6 || r.op == 11 || r.op == 12 || r.op == 25) {
            // These operators look at neither C nor the length of E, so they hold even with both
            // empty. The others must turn false on a short value instead of reading past its end.
            // Rows 15, 16, 17 and 29 have no short values and skip this step.
            bool expected = r.op == 6 || r.op == 11 || r.op == 12 || r.op == 25;
            auto [s1, s2] = withOther(r.shortE);
            EXPECT_EQ(Eval(r.op, r.shortC, r.flags, s1, s2), std::make_pair(STATUS_SUCCESS, expected)) << "short";
        }
    }
}

// No parameter is added to these events, so a match can only come from the process and thread id
// given to MakeEvent.
TEST_F(ConditionsTest, ComputedIdsComeFromTheEventsOrigin) {
    EV_FILTER* filter = nullptr;
    ASSERT_EQ(EvCreateFilter(client_, 0, 0, 0, 0, &filter), 0);
    auto eval = [&](u32 id, const std::string& value, u32 pid, u32 tid, u32 flags = 0) {
        Conditions c;
        c.Add(id, 2, value, flags);
        // Each call replaces the conditions set by the one before, which is why a single filter
        // serves all cases.
        EXPECT_EQ(EvSetFilterConditions(filter, 1, c.bytes.data(), c.bytes.size()), 0);
        TestEvent e = MakeEvent(1, 0, 0, pid, tid);
        bool failed = false;
        return EvpEvaluateFilterConditions(filter, nullptr, 0, e.get(), false, &failed);
    };
    EXPECT_TRUE(eval(EV_PARAM_PROCESS_ID, U32Bytes(42), 42, 43));
    EXPECT_FALSE(eval(EV_PARAM_PROCESS_ID, U32Bytes(42), 41, 43));
    // The required flag is what makes this conclusive. Were 0 taken as a real id, it would equal
    // the value and the result would be true; without the flag a missing parameter would be true
    // as well.
    EXPECT_FALSE(eval(EV_PARAM_PROCESS_ID, U32Bytes(0), 0, 43, EV_COND_REQUIRED)) << "0 is missing";
    EXPECT_FALSE(eval(EV_PARAM_PROCESS_ID, U32Bytes(0xFFFFFFFF), 0xFFFFFFFF, 43, EV_COND_REQUIRED));
    EXPECT_TRUE(eval(EV_PARAM_THREAD_ID, U32Bytes(43), 42, 43));
    EXPECT_FALSE(eval(EV_PARAM_THREAD_ID, U32Bytes(0), 42, 0, EV_COND_REQUIRED)) << "0 is missing";
    // The value is 16 bytes: the process id and then the thread id, each widened to 64 bits.
    EXPECT_TRUE(eval(EV_PARAM_ORIGIN_IDS, U64Bytes(42) + U64Bytes(43), 42, 43));
    // Always present, even for an event without ids.
    EXPECT_TRUE(eval(EV_PARAM_ORIGIN_IDS, U64Bytes(0) + U64Bytes(0), 0, 0, EV_COND_REQUIRED));
    EvDereferenceFilter(filter);
}

TEST_F(ConditionsTest, PreparationRefusesRecordsOutsideTheCallersBytes) {
    EV_FILTER* filter = nullptr;
    ASSERT_EQ(EvCreateFilter(client_, 0, 0, 0, 0, &filter), 0);
    Conditions c;
    // One record of 20 bytes: a 16-byte header and the 4 bytes of the value. The sizes in the rows
    // below cut it at 19, inside the value, and at 15, inside the header.
    c.Add(kParam, 2, "abcd");
    struct Row {
        u32 count;
        u64 size;
        const char* why;
    } rows[] = {
        {1, 19, "value cut short"},
        {1, 15, "header cut short"},
        {2, 20, "a second record that is not there"},
        {1, 0, "nothing at all"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(EvSetFilterConditions(filter, r.count, c.bytes.data(), r.size), STATUS_INVALID_PARAMETER) << r.why;
        // Starts at 7 so that the 0 expected below must have been written by the call. A refused
        // set leaves the filter without conditions.
        u32 count = 7;
        EXPECT_EQ(EvGetFilterConditions(filter, &count), nullptr) << r.why;
        EXPECT_EQ(count, 0u);
    }
    // A size that wraps 32 bits is refused, not trusted.
    std::string huge = c.bytes;
    // Written over the value size at offset 12 of the header. Added to the 16 header bytes it
    // gives 0x100000008, which is 8 in 32 bits and would seem to fit into the 20 bytes given.
    u32 wrapping = 0xFFFFFFF8u;
    memcpy(&huge[12], &wrapping, 4);
    EXPECT_EQ(EvSetFilterConditions(filter, 1, huge.data(), huge.size()), STATUS_INVALID_PARAMETER);
    // Reported copies travel in no-wait memory: refused when they could not.
    Conditions reported;
    std::string big(40000, 'x');
    // Two values of 40000 bytes make 80000 bytes to be reported with one event, and it is the set
    // as a whole that is refused.
    reported.Add(kParam, 2, big, EV_COND_REPORTED).Add(kParam + 1, 2, big, EV_COND_REPORTED);
    EXPECT_EQ(EvSetFilterConditions(filter, 2, reported.bytes.data(), reported.bytes.size()), STATUS_INVALID_PARAMETER);
    // A refused set must not leave flags behind that describe conditions the filter doesn't have.
    EXPECT_EQ(EvGetFilterFlags(filter) & (EV_FILTER_REPORTS_CONDITIONS | EV_FILTER_USES_COLLECTIONS), 0u);
    // The same filter still takes a valid set after all these refusals.
    EXPECT_EQ(EvSetFilterConditions(filter, 1, c.bytes.data(), c.bytes.size()), 0);
    EvDereferenceFilter(filter);
}

TEST_F(ConditionsTest, OperatorTwentyFourIsStoredAsTheCollectionsGuid) {
    EV_FILTER* filter = nullptr;
    ASSERT_EQ(EvCreateFilter(client_, 0, 0, 0, 0, &filter), 0);
    EV_COLLECTION* ids = ids_;
    Conditions c;
    c.Add(kParam, 24, std::string(reinterpret_cast<const char*>(&ids), 8), EV_COND_COLLECTION_POINTER);
    ASSERT_EQ(EvSetFilterConditions(filter, 1, c.bytes.data(), c.bytes.size()), 0);
    u32 count = 0;
    auto* stored = static_cast<const EV_CONDITION_RECORD*>(EvGetFilterConditions(filter, &count));
    ASSERT_EQ(count, 1u);
    // The caller passed operator 24 with an 8-byte pointer; the stored record is operator 22 with
    // a 16-byte GUID. Code that reads conditions back must therefore not expect the bytes it set.
    EXPECT_EQ(stored->Operator, 22u);
    EXPECT_EQ(stored->Size, 16u);
    // The value follows its record header directly, so stored + 1 is its first byte.
    EXPECT_EQ(memcmp(stored + 1, EvGetCollectionGuid(ids_), 16), 0) << "no kernel pointer kept";
    EXPECT_TRUE(EvGetFilterFlags(filter) & EV_FILTER_USES_COLLECTIONS);
    // Without the pointer flag it is refused.
    Conditions bare;
    bare.Add(kParam, 24, std::string(reinterpret_cast<const char*>(&ids), 8));
    EXPECT_EQ(EvSetFilterConditions(filter, 1, bare.bytes.data(), bare.bytes.size()), STATUS_INVALID_PARAMETER);
    EvDereferenceFilter(filter);
}

TEST_F(ConditionsTest, OtherParameterFlagNeedsAnIdInTheValue) {
    // Two bytes can't hold a 32-bit parameter id, so this is refused although "ab" would be a
    // valid value for operator 2 without the flag.
    EXPECT_EQ(Eval(2, "ab", EV_COND_OTHER_PARAMETER, std::string("ab")).first, STATUS_INVALID_PARAMETER);
    // With the flag the value names kOther, and operator 2 compares the two parameters of the
    // event: both are "q".
    EXPECT_EQ(Eval(2, U32Bytes(kOther), EV_COND_OTHER_PARAMETER, std::string("q"), std::string("q")),
              std::make_pair(STATUS_SUCCESS, true));
}

TEST_F(ConditionsTest, PresenceWithNegationHoldsExactlyWhenMissing) {
    EXPECT_TRUE(Eval(25, "", EV_COND_NEGATE, std::nullopt).second);
    EXPECT_FALSE(Eval(25, "", EV_COND_NEGATE, std::string("x")).second);
    // The same in pre-evaluation.
    EV_FILTER* filter = nullptr;
    ASSERT_EQ(EvCreateFilter(client_, 0, 0, 0, 0, &filter), 0);
    Conditions c;
    c.Add(kParam, 25, "", EV_COND_NEGATE);
    ASSERT_EQ(EvSetFilterConditions(filter, 1, c.bytes.data(), c.bytes.size()), 0);
    // Room for 128 conditions, one bit each, matching the size passed below. The filter has a
    // single condition, so only bit 0 can be set.
    u64 bitmap[2] = {};
    bool failed = false;
    // The absent entry still names kParam but has size 0 and a null pointer, which is how
    // pre-evaluation is told that the parameter is missing.
    EV_KNOWN_PARAMETER present = {kParam, 1, "x"}, absent = {kParam, 0, nullptr};
    EXPECT_FALSE(EvpPreEvaluateFilter(filter, &present, bitmap, 128, &failed));
    EXPECT_TRUE(EvpPreEvaluateFilter(filter, &absent, bitmap, 128, &failed));
    EXPECT_EQ(bitmap[0], 1u) << "a holding condition is marked";
    EvDereferenceFilter(filter);
}

TEST_F(ConditionsTest, InterruptSafeSwitchRefusesWhatNeedsSleepingWork) {
    // The pattern "*" would match "x", so the false result comes from the interrupt-safe switch
    // and not from the value.
    EXPECT_FALSE(Eval(0, "*", 0, std::string("x"), std::nullopt, true).second);
    EXPECT_TRUE(Eval(20, "abc", 0, std::string("abc"), std::nullopt, true).second) << "byte equality";
    EXPECT_TRUE(Eval(21, U32Bytes(EvGetCollectionIndex(ids_)), 0, U32Bytes(7), std::nullopt, true).second);
    // The strings are equal, so an operator that really ran would give true and negation would
    // make it false. The true result shows that the refused operator counts as false and negation
    // is applied afterwards. A negated condition can therefore hold here without its operator
    // having run.
    EXPECT_TRUE(Eval(28, "abc", EV_COND_NEGATE, std::string("abc"), std::nullopt, true).second) << "false, negated";
}

// --- schedules ---------------------------------------------------------------

std::string WeeklySchedule(std::initializer_list<std::pair<u32, u32>> dayHours) {
    // Eight header bytes, then three bytes for each of the seven days, one bit per hour.
    std::string blob(8 + 21, '\0');
    u32 size = static_cast<u32>(blob.size()), type = 1;
    memcpy(&blob[0], &size, 4);
    memcpy(&blob[4], &type, 4);
    // Day 6, hour 23 sets bit 7 of byte 8 + 18 + 2 = 28, the last byte of the blob. Day 3, hour 8
    // sets bit 0 of byte 8 + 9 + 1 = 18.
    for (auto [day, hour] : dayHours) blob[8 + day * 3 + (hour >> 3)] |= static_cast<char>(1 << (hour & 7));
    return blob;
}

std::string IntervalSchedule(std::initializer_list<std::pair<u32, u32>> intervals) {
    // The header is 16 bytes here: size, type, interval count and four bytes left zero. Each
    // interval adds two 32-bit minutes counted from Sunday 00:00.
    std::string blob(16, '\0');
    u32 type = 2, n = static_cast<u32>(intervals.size());
    memcpy(&blob[4], &type, 4);
    memcpy(&blob[8], &n, 4);
    for (auto [from, to] : intervals) blob += U32Bytes(from) + U32Bytes(to);
    // Taken only after the intervals were appended, as the stated size covers them: two intervals
    // give 16 + 2 * 8 = 32.
    u32 size = static_cast<u32>(blob.size());
    memcpy(&blob[0], &size, 4);
    return blob;
}

// Each row asks both schedule types about the same moment, so the hour bits and the minute
// arithmetic are checked against one calendar.
TEST(ScheduleTest, WeeklyHoursAndMinuteIntervalsAtTheirBoundaries) {
    std::string weekly = WeeklySchedule({{0, 0}, {6, 23}, {3, 8}});
    auto w = reinterpret_cast<const u8*>(weekly.data());
    struct Row {
        u32 day, hour, minute;
        bool weekly, interval;
        const char* why;
    } rows[] = {
        {0, 0, 0, true, true, "Sunday 00:00 is day 0, minute 0"},
        {0, 0, 59, true, true, "the last minute of the first hour"},
        {0, 1, 0, false, false, "the next hour"},
        {6, 23, 59, true, false, "the last minute of the week"},
        {6, 22, 59, false, false, "the hour before"},
        {3, 8, 0, true, false, "bit 0 of a day's second byte"},
        {3, 7, 59, false, false, "bit 7 of its first byte"},
        {1, 0, 0, false, true, "Monday 00:00 is minute 1440"},
        {0, 23, 59, false, false, "Sunday 23:59 is minute 1439"},
    };
    // The end of an interval is exclusive. {0, 60} covers minutes 0 to 59, so Sunday 01:00, minute
    // 60, is outside. {1440, 1441} is the single minute Monday 00:00, and minute 1439 just before
    // it is not covered.
    std::string intervals = IntervalSchedule({{0, 60}, {1440, 1441}});
    auto iv = reinterpret_cast<const u8*>(intervals.data());
    for (const Row& r : rows) {
        EXPECT_EQ(EvpIsScheduleActiveAt(w, r.day, r.hour, r.minute), r.weekly) << r.why;
        EXPECT_EQ(EvpIsScheduleActiveAt(iv, r.day, r.hour, r.minute), r.interval) << r.why;
    }
    std::string none = IntervalSchedule({});
    EXPECT_FALSE(EvpIsScheduleActiveAt(reinterpret_cast<const u8*>(none.data()), 0, 0, 0)) << "no interval: never";
}

TEST(ScheduleTest, ShortOrOversizedBlobsAreRefused) {
    // No hour is set, yet the blob is accepted below: the check concerns layout and sizes, not
    // whether the schedule can ever be active.
    std::string weekly = WeeklySchedule({});
    std::string intervals = IntervalSchedule({{0, 60}, {100, 200}});
    std::string stated = intervals;
    u32 many = 1000;
    // 1000 intervals would need 16 + 8000 bytes, while both the stated size and the caller's
    // length remain 32.
    memcpy(&stated[8], &many, 4);  // claims 1000 intervals
    std::string type9(12, '\0');
    u32 nine = 9, twelve = 12;
    memcpy(&type9[0], &twelve, 4);
    memcpy(&type9[4], &nine, 4);
    std::string huge(70000, '\0');
    u32 hugeSize = 70000;
    memcpy(&huge[0], &hugeSize, 4);
    struct Row {
        std::string blob;
        u32 length;
        NTSTATUS status;
        const char* why;
    } rows[] = {
        {weekly, 29, STATUS_SUCCESS, "a full weekly bitmap"},
        {weekly.substr(0, 28), 28, STATUS_INVALID_PARAMETER, "a weekly bitmap one byte short"},
        {intervals, 32, STATUS_SUCCESS, "two intervals"},
        {intervals, 31, STATUS_INVALID_PARAMETER, "stated size beyond the caller's length"},
        {stated, 32, STATUS_INVALID_PARAMETER, "more intervals than bytes"},
        {type9, 12, STATUS_SUCCESS, "an unknown type is always active"},
        {std::string(8, '\0'), 8, STATUS_INVALID_PARAMETER, "stated size 0"},
        {huge, 70000, STATUS_INVALID_PARAMETER, "64 KiB and more"},
        {weekly, 4, STATUS_INVALID_PARAMETER, "no type word"},
    };
    // The length is passed apart from the string, so a row can claim fewer bytes than the blob
    // has, as the one with length 4 does.
    for (const Row& r : rows) EXPECT_EQ(EvpCheckSchedule(r.blob.data(), r.length), r.status) << r.why;
}

// A global, because the import table holds a plain function address and the replacement can't
// capture a local variable.
s64 gFakeRealNs;
s64 FakeKtimeWithOffset(int) { return gFakeRealNs; }

TEST_F(ConditionsTest, AScheduleFollowsTheWallClock) {
    // The import table is shared by the whole process, so the original entry is kept and put back
    // at the end; otherwise later tests would read the fake clock.
    uptr saved = hobix::KernelImportTable[hobix::kKKtimeGetWithOffset];
    hobix::KernelImportTable[hobix::kKKtimeGetWithOffset] = reinterpret_cast<uptr>(&FakeKtimeWithOffset);
    EV_FILTER* filter = nullptr;
    ASSERT_EQ(EvCreateFilter(client_, 0, 0, 0, 0, &filter), 0);
    std::string blob = IntervalSchedule({{0, 60}});
    ASSERT_EQ(EvSetFilterSchedule(filter, blob.data(), static_cast<u32>(blob.size())), 0);
    EXPECT_TRUE(EvGetFilterFlags(filter) & EV_FILTER_HAS_SCHEDULE);
    // 1970-01-04 was a Sunday.
    const s64 sunday = 3 * 86400ll * 1000000000ll;
    gFakeRealNs = sunday;
    EXPECT_TRUE(EvpIsScheduleActive(filter));
    // 59 minutes and 59 seconds still fall into minute 59, the last one that {0, 60} covers; the
    // next step reaches minute 60 and is outside.
    gFakeRealNs = sunday + 59 * 60 * 1000000000ll + 59 * 1000000000ll;
    EXPECT_TRUE(EvpIsScheduleActive(filter));
    gFakeRealNs = sunday + 60 * 60 * 1000000000ll;
    EXPECT_FALSE(EvpIsScheduleActive(filter));
    // One second back is the last minute of the previous week, day 6 and minute 10079, not a
    // negative minute of this Sunday.
    gFakeRealNs = sunday - 1000000000ll;  // Saturday 23:59:59
    EXPECT_FALSE(EvpIsScheduleActive(filter));
    // Seven days later maps to minute 0 again, so the schedule repeats weekly.
    gFakeRealNs = sunday + 7 * 86400ll * 1000000000ll;  // a week later
    EXPECT_TRUE(EvpIsScheduleActive(filter));
    // No blob: nothing changes.
    EXPECT_EQ(EvSetFilterSchedule(filter, nullptr, 0), 0);
    // A null blob of length 0 succeeds but keeps the schedule set earlier, so it can't be used to
    // clear one.
    EXPECT_NE(EvGetFilterSchedule(filter), nullptr);
    EvDereferenceFilter(filter);
    hobix::KernelImportTable[hobix::kKKtimeGetWithOffset] = saved;
}

}  // namespace
