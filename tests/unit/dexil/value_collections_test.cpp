// The u32, u64 and 16-byte value storages: limits, order, statuses.
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "DexilFixture.h"
#include "dexil/collections/EvU128Collection.h"
#include "dexil/collections/EvU32Collection.h"
#include "dexil/collections/EvU64Collection.h"

namespace {

// The short names stand for these outcomes: kDup when an added value is already stored, kAbsent
// when a value to remove is not, kNoMem for a full collection as well as a failed allocation, and
// kShort when the buffer is smaller than the content.
constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kDup = STATUS_OBJECT_NAME_COLLISION;
constexpr NTSTATUS kAbsent = STATUS_NOT_FOUND;
constexpr NTSTATUS kNoMem = STATUS_INSUFFICIENT_RESOURCES;
constexpr NTSTATUS kShort = STATUS_BUFFER_TOO_SMALL;

class U32Set : public DexilTest {
protected:
    // The u32 collections need their shared set-up before the first one is created, and TearDown
    // undoes the steps in reverse.
    void SetUp() override {
        DexilTest::SetUp();
        EvpInitUint32Collections();
        ASSERT_EQ(EvpU32SetCreate(&c_, EV_U32_KIND_PLAIN), kOk);
    }
    void TearDown() override {
        EvpU32SetDestroy(&c_);
        EvpUninitUint32Collections();
        DexilTest::TearDown();
    }
    // Asks for the size first, with no buffer, and then fetches the values. The size is in bytes,
    // hence the division by 4. The default is nullptr because a non-static member such as c_
    // cannot be a default argument.
    std::vector<u32> Content(EV_COLLECTION* c = nullptr) {
        u32 needed = 0;
        EvpU32SetGetContent(c ? c : &c_, nullptr, 0, &needed);
        std::vector<u32> out(needed / 4);
        EXPECT_EQ(EvpU32SetGetContent(c ? c : &c_, out.data(), needed, &needed), kOk);
        return out;
    }
    EV_COLLECTION c_ = {};
};

TEST_F(U32Set, SingleAddsRemovesAndStatuses) {
    // Removing from an empty collection counts as success, while the same miss in a non-empty one
    // gives kAbsent.
    EXPECT_EQ(EvpU32SetRemoveItem(&c_, 5), kOk) << "empty collection";
    EXPECT_EQ(EvpU32SetAddItem(&c_, 5), kOk);
    EXPECT_EQ(EvpU32SetAddItem(&c_, 5), kDup);
    EXPECT_EQ(EvpU32SetRemoveItem(&c_, 6), kAbsent);
    EXPECT_EQ(Content(), (std::vector<u32>{5}));
    EXPECT_TRUE(EvpU32SetMatch(&c_, 5));
    EXPECT_TRUE(EvpU32SetMatchIrqSafe(&c_, 5));
    EXPECT_FALSE(EvpU32SetMatch(&c_, 6));
    EXPECT_EQ(EvpU32SetRemoveItem(&c_, 5), kOk);
    EXPECT_FALSE(EvpU32SetMatch(&c_, 5));
}

TEST_F(U32Set, UnsignedOrderAroundTheSignBit) {
    // A signed comparison would sort 0x80000000 and 0xFFFFFFFF before 0, and a search that assumed
    // unsigned order would then miss them.
    for (u32 v : {0x80000000u, 0x7FFFFFFFu, 0xFFFFFFFFu, 0u, 1u}) EvpU32SetAddItem(&c_, v);
    EXPECT_EQ(Content(), (std::vector<u32>{0, 1, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu}));
}

// 128 values are scanned, 129 searched by halving: both must find every
// value and no absent one.
class U32SetSizes : public U32Set, public ::testing::WithParamInterface<u32> {};

TEST_P(U32SetSizes, EveryStoredValueIsFoundAndNoOther) {
    u32 n = GetParam();
    std::vector<u32> values;
    // The values are two apart, so each odd neighbour is certain to be absent. Entry 128 is
    // 0x7FFFFF00 + 256 = 0x80000000, so the sizes from 129 up also cross the sign bit.
    for (u32 i = 0; i < n; ++i) values.push_back(i * 2 + 0x7FFFFF00u);
    // Added in mixed order, so the sorted content comes from the collection and not from the
    // caller. Seeding with n keeps each size's order repeatable.
    std::shuffle(values.begin(), values.end(), std::mt19937(n));
    for (u32 v : values) ASSERT_EQ(EvpU32SetAddItem(&c_, v), kOk);
    for (u32 i = 0; i < n; ++i) {
        ASSERT_TRUE(EvpU32SetMatch(&c_, i * 2 + 0x7FFFFF00u)) << i;
        ASSERT_TRUE(EvpU32SetMatchIrqSafe(&c_, i * 2 + 0x7FFFFF00u)) << i;
        ASSERT_FALSE(EvpU32SetMatch(&c_, i * 2 + 0x7FFFFF01u)) << i;
    }
    // One below the smallest stored value, the miss at the lower end.
    ASSERT_FALSE(EvpU32SetMatch(&c_, 0x7FFFFEFFu));
    auto content = Content();
    EXPECT_TRUE(std::is_sorted(content.begin(), content.end()));
    EXPECT_EQ(content.size(), n);
}

// The sizes lie on both sides of the switch between the two searches, with a single value and a
// large set as the extremes.
INSTANTIATE_TEST_SUITE_P(Sizes, U32SetSizes, ::testing::Values(1u, 127u, 128u, 129u, 1000u));

TEST_F(U32Set, HoldsExactly8192Values) {
    // Multiples of 7 leave 1 free for the refused insertion and include 7 for the duplicate.
    for (u32 i = 0; i < 8192; ++i) ASSERT_EQ(EvpU32SetAddItem(&c_, i * 7), kOk) << i;
    EXPECT_EQ(EvpU32SetAddItem(&c_, 1), kNoMem);
    EXPECT_EQ(Content().size(), 8192u);
    EXPECT_FALSE(EvpU32SetMatch(&c_, 1));
    // The search for the value comes before the check for room, so a full collection still tells a
    // duplicate from a lack of space.
    EXPECT_EQ(EvpU32SetAddItem(&c_, 7), kDup) << "a present value still reports the duplicate";
}

TEST_F(U32Set, UpdateReplacesAndReportsTheLastInsertion) {
    EvpU32SetAddItem(&c_, 9);
    // A null list, even with a count, changes nothing and succeeds, and so does a count of zero
    // below. An update therefore cannot be used to empty the collection.
    EXPECT_EQ(EvpU32SetUpdate(&c_, nullptr, 3), kOk);
    u32 none[1] = {1};
    EXPECT_EQ(EvpU32SetUpdate(&c_, none, 0), kOk);
    EXPECT_EQ(Content(), (std::vector<u32>{9}));
    u32 list[] = {5, 3, 5};
    // The values go in one by one: 5 and 3 are new, the second 5 is a duplicate, and that last
    // status is returned although the new content is in place.
    EXPECT_EQ(EvpU32SetUpdate(&c_, list, 3), kDup);
    EXPECT_EQ(Content(), (std::vector<u32>{3, 5}));
    u32 list2[] = {8, 1};
    EXPECT_EQ(EvpU32SetUpdate(&c_, list2, 2), kOk);
    EXPECT_EQ(Content(), (std::vector<u32>{1, 8}));
}

TEST_F(U32Set, RemoveAndAddStatusIsTheLastSingleOperation) {
    u32 start[] = {1, 2, 3};
    EvpU32SetUpdate(&c_, start, 3);
    u32 rem1[] = {1, 9};
    // 1 is removed, then 9 is not found, so the call reports kAbsent even though it changed the
    // collection. 2 and 3 remain.
    EXPECT_EQ(EvpU32SetAddRemoveItems(&c_, rem1, 2, nullptr, 0), kAbsent);
    u32 rem2[] = {2, 3, 7};
    // Emptied after two removals: the third is skipped and gives no status.
    EXPECT_EQ(EvpU32SetAddRemoveItems(&c_, rem2, 3, nullptr, 0), kOk);
    EXPECT_TRUE(Content().empty());
    u32 add[] = {4, 4};
    EXPECT_EQ(EvpU32SetAddRemoveItems(&c_, nullptr, 0, add, 2), kDup);
    u32 rem3[] = {4};
    u32 add2[] = {6};
    // Removals run before additions: 4 goes and empties the collection, then 6 is added and gives
    // the status.
    EXPECT_EQ(EvpU32SetAddRemoveItems(&c_, rem3, 1, add2, 1), kOk);
    EXPECT_EQ(Content(), (std::vector<u32>{6}));
    EXPECT_EQ(EvpU32SetAddRemoveItems(&c_, nullptr, 0, nullptr, 0), kOk);
}

TEST_F(U32Set, ShortBufferGetsTheLeadingBytes) {
    u32 list[] = {1, 2, 3};
    EvpU32SetUpdate(&c_, list, 3);
    u32 out[3] = {};
    u32 needed = 0;
    // 8 bytes hold two of the three values. The call still reports the full need of 3 * 4 = 12
    // bytes, and the third element of the buffer stays untouched.
    EXPECT_EQ(EvpU32SetGetContent(&c_, out, 8, &needed), kShort);
    EXPECT_EQ(needed, 12u);
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(EvpU32SetGetContent(&c_, nullptr, 0, &needed), kShort);
    EvpU32SetClear(&c_);
    // With no content nothing is too short, so the same call without a buffer now succeeds.
    EXPECT_EQ(EvpU32SetGetContent(&c_, nullptr, 0, &needed), kOk);
    EXPECT_EQ(needed, 0u);
}

TEST_F(U32Set, PurgesReachOnlyTheirKind) {
    EV_COLLECTION pids = {}, tids = {};
    ASSERT_EQ(EvpU32SetCreate(&pids, EV_U32_KIND_PID), kOk);
    ASSERT_EQ(EvpU32SetCreate(&tids, EV_U32_KIND_TID), kOk);
    // The same number is stored in three collections, so only their kind can decide which one a
    // purge changes.
    for (EV_COLLECTION* c : {&c_, &pids, &tids}) EvpU32SetAddItem(c, 42);
    EvpRemovePidFromCollections(42);
    EXPECT_TRUE(EvpU32SetMatch(&c_, 42));
    EXPECT_FALSE(EvpU32SetMatch(&pids, 42));
    EXPECT_TRUE(EvpU32SetMatch(&tids, 42));
    EvpRemoveTidFromCollections(42);
    EXPECT_FALSE(EvpU32SetMatch(&tids, 42));
    EXPECT_TRUE(EvpU32SetMatch(&c_, 42));
    // These two are not known to TearDown and have to go before it shuts the u32 collections down.
    EvpU32SetDestroy(&pids);
    EvpU32SetDestroy(&tids);
}

TEST_F(U32Set, FailedStorageAllocationLeavesNoStorage) {
    EV_COLLECTION c = {};
    // The second allocation of the creation fails. The caller must be left with a null Storage and
    // not with a pointer to a half-built one.
    host::FailKmallocCall(2);  // the array descriptor
    EXPECT_EQ(EvpU32SetCreate(&c, EV_U32_KIND_PID), kNoMem);
    EXPECT_EQ(c.Storage, nullptr);
}

// ---- u64 ----------------------------------------------------------------

class U64Set : public DexilTest {
protected:
    void SetUp() override {
        DexilTest::SetUp();
        ASSERT_EQ(EvpU64SetCreate(&c_), kOk);
    }
    void TearDown() override {
        EvpU64SetDestroy(&c_);
        DexilTest::TearDown();
    }
    // Same two calls as for u32, with 8 bytes to a value.
    std::vector<u64> Content() {
        u32 needed = 0;
        EvpU64SetGetContent(&c_, nullptr, 0, &needed);
        std::vector<u64> out(needed / 8);
        EXPECT_EQ(EvpU64SetGetContent(&c_, out.data(), needed, &needed), kOk);
        return out;
    }
    // Gives the tests the allocated capacity, which the collection calls do not report.
    EvUint64Collection* Storage() { return static_cast<EvUint64Collection*>(c_.Storage); }
    EV_COLLECTION c_ = {};
};

TEST_F(U64Set, StatusesAndUnsignedOrderAbove2To63) {
    EXPECT_EQ(EvpU64SetRemoveItem(&c_, 1), kOk);
    for (u64 v : {0x8000000000000001ull, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0ull})
        EXPECT_EQ(EvpU64SetAddItem(&c_, v), kOk);
    EXPECT_EQ(EvpU64SetAddItem(&c_, 0), kDup);
    EXPECT_EQ(EvpU64SetRemoveItem(&c_, 5), kAbsent);
    EXPECT_EQ(Content(), (std::vector<u64>{0, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000001ull, ~0ull}));
    EXPECT_TRUE(EvpU64SetMatchIrqSafe(&c_, 0x8000000000000001ull));
    // One less than a stored value and equal to 2 to the 63rd, so a comparison that loses low bits
    // or the sign would show here.
    EXPECT_FALSE(EvpU64SetMatch(&c_, 0x8000000000000000ull));
    // Four values occupy an array of 128: the capacity grows in steps of 128 and not value by
    // value.
    EXPECT_EQ(Storage()->Capacity, 128u);
    u32 needed = 0;
    EXPECT_EQ(EvpU64SetGetContent(&c_, nullptr, 0, &needed), kShort);
    EXPECT_EQ(needed, 32u);
}

TEST_F(U64Set, HoldsExactly8064SingleAdds) {
    std::vector<u64> values(8064);
    // Multiplying by an odd number modulo 2 to the 64th never maps two inputs to the same result,
    // so the 8064 values are distinct, and they spread over the whole range. 8064 is 63 steps of
    // 128.
    for (u32 i = 0; i < 8064; ++i) values[i] = (static_cast<u64>(i) + 1) * 0x9E3779B97F4A7C15ull;
    std::shuffle(values.begin(), values.end(), std::mt19937(1));
    for (u64 v : values) ASSERT_EQ(EvpU64SetAddItem(&c_, v), kOk);
    EXPECT_EQ(EvpU64SetAddItem(&c_, 12345), kNoMem);
    auto content = Content();
    EXPECT_EQ(content.size(), 8064u);
    EXPECT_TRUE(std::is_sorted(content.begin(), content.end()));
    EXPECT_FALSE(EvpU64SetMatch(&c_, 12345));
}

// The bulk paths sort once; their result must equal inserting one by one.
struct Model {
    std::set<u64> values;
    // Looks for a duplicate before it looks for room, so a value already present gives kDup even
    // in a full set.
    NTSTATUS Insert(u64 v) {
        if (values.count(v)) return kDup;
        if (values.size() >= EV_U64_MAX_VALUES) return kNoMem;
        values.insert(v);
        return kOk;
    }
};

TEST_F(U64Set, BulkOperationsEqualSequentialInsertion) {
    // A fixed seed makes a failing round repeatable.
    std::mt19937_64 rng(9);
    Model model;
    for (int round = 0; round < 40; ++round) {
        u32 n = static_cast<u32>(rng() % 3000) + 1;
        // These are rounds 9, 19, 29 and 39, all odd, so the oversized lists go through the add
        // and remove call and never through the update.
        if (round % 10 == 9) n = 9000;  // more than fits
        std::vector<u64> list(n);
        // The remainder is taken first, then bit 63 is set in about half the values. The small
        // range makes repeats frequent, and the top bit tests the unsigned order.
        for (auto& v : list) v = rng() % 12000 | ((rng() & 1) << 63);
        // In about half the rounds the last value repeats the first. The call returns the status
        // of its last insertion, so this is what makes a duplicate the expected answer.
        if (rng() % 2) list.back() = list.front();
        NTSTATUS want = kOk;
        bool update = round % 2 == 0;
        if (update) model.values.clear();
        std::vector<u64> removals;
        if (!update) {
            for (int i = 0; i < 50; ++i) removals.push_back(rng() % 12000);
            for (u64 r : removals) {
                // Mirrors the collection, which stops removing once it is empty. Erasing an absent
                // value does nothing.
                if (model.values.empty()) break;
                model.values.erase(r);
            }
        }
        // Each insertion overwrites want, so the last one decides, as in the call under test.
        for (u64 v : list) want = model.Insert(v);
        NTSTATUS got = update ? EvpU64SetUpdate(&c_, list.data(), n)
                              : EvpU64SetAddRemoveItems(&c_, removals.data(), static_cast<u32>(removals.size()),
                                                        list.data(), n);
        ASSERT_EQ(got, want) << "round " << round;
        ASSERT_EQ(Content(), std::vector<u64>(model.values.begin(), model.values.end())) << "round " << round;
        ASSERT_EQ(Storage()->Capacity % 128, 0u);
    }
}

TEST_F(U64Set, UpdateWithNothingKeepsTheContentAndClearKeepsTheArray) {
    EvpU64SetAddItem(&c_, 3);
    EXPECT_EQ(EvpU64SetUpdate(&c_, nullptr, 0), kOk);
    u64 v = 1;
    EXPECT_EQ(EvpU64SetUpdate(&c_, &v, 0), kOk);
    EXPECT_EQ(Content(), (std::vector<u64>{3}));
    u64 dup[] = {7, 7};
    EXPECT_EQ(EvpU64SetUpdate(&c_, dup, 2), kDup);
    EXPECT_EQ(Content(), (std::vector<u64>{7}));
    EXPECT_EQ(EvpU64SetClear(&c_), kOk);
    // Clearing drops the values but keeps the array, ready for the next additions.
    EXPECT_EQ(Storage()->Capacity, 128u);
    EXPECT_FALSE(EvpU64SetMatch(&c_, 7));
}

// ---- 16-byte values -------------------------------------------------------

class U128Set : public DexilTest {
protected:
    void SetUp() override {
        DexilTest::SetUp();
        ASSERT_EQ(EvpU128SetCreate(&c_), kOk);
    }
    void TearDown() override {
        EvpU128SetDestroy(&c_);
        DexilTest::TearDown();
    }
    // The 16-byte values are copied straight into pairs of u64, which relies on a pair being laid
    // out as two u64 with the first half in front.
    std::vector<std::pair<u64, u64>> Content() {
        u32 needed = 0;
        EvpU128SetGetContent(&c_, nullptr, 0, &needed);
        std::vector<std::pair<u64, u64>> out(needed / 16);
        EXPECT_EQ(EvpU128SetGetContent(&c_, out.data(), needed, &needed), kOk);
        return out;
    }
    EV_COLLECTION c_ = {};
};

TEST_F(U128Set, PairOrderAndStatuses) {
    EXPECT_EQ(EvpU128SetRemoveItem(&c_, 1, 1), kOk);
    EXPECT_EQ(EvpU128SetAddItem(&c_, 1, 5), kOk);
    EXPECT_EQ(EvpU128SetAddItem(&c_, 1, 3), kOk);
    EXPECT_EQ(EvpU128SetAddItem(&c_, 1, 0), kOk);
    EXPECT_EQ(EvpU128SetAddItem(&c_, 0, ~0ull), kOk);
    EXPECT_EQ(EvpU128SetAddItem(&c_, 1, 3), kDup);
    EXPECT_EQ(EvpU128SetRemoveItem(&c_, 2, 2), kAbsent);
    using P = std::pair<u64, u64>;
    // Sorted by the first half, then by the second: the largest second half under 0 still comes
    // before 1 with 0.
    EXPECT_EQ(Content(), (std::vector<P>{{0, ~0ull}, {1, 0}, {1, 3}, {1, 5}}));
    EXPECT_TRUE(EvpU128SetMatchIrqSafe(&c_, 1, 3));
    // The stored value with its halves swapped is a different value.
    EXPECT_FALSE(EvpU128SetMatch(&c_, 3, 1));
}

class U128SetSizes : public U128Set, public ::testing::WithParamInterface<u32> {};

TEST_P(U128SetSizes, LinearAndHalvingSearchFindTheSame) {
    u32 n = GetParam();
    // Seven first halves are shared by many values, so the search has to decide on the second
    // half. ~i falls as i rises, so the values of one group arrive in descending order.
    for (u32 i = 0; i < n; ++i) ASSERT_EQ(EvpU128SetAddItem(&c_, i % 7, ~static_cast<u64>(i)), kOk);
    for (u32 i = 0; i < n; ++i) {
        ASSERT_TRUE(EvpU128SetMatch(&c_, i % 7, ~static_cast<u64>(i)));
        // First halves from 7 to 13 are never stored, so this must miss although the second half
        // exists.
        ASSERT_FALSE(EvpU128SetMatch(&c_, i % 7 + 7, ~static_cast<u64>(i)));
    }
    EXPECT_EQ(EvpU128SetRemoveItem(&c_, 0, ~0ull), kOk);
    EXPECT_FALSE(EvpU128SetMatch(&c_, 0, ~0ull));
}

INSTANTIATE_TEST_SUITE_P(Sizes, U128SetSizes, ::testing::Values(128u, 129u));

TEST_F(U128Set, Holds2048SingleAddsAndAnUpdateOf4095) {
    // Single additions stop at 2048 values, while one update can store up to 4095.
    for (u32 i = 0; i < 2048; ++i) ASSERT_EQ(EvpU128SetAddItem(&c_, i, 0), kOk);
    EXPECT_EQ(EvpU128SetAddItem(&c_, 5000, 0), kNoMem);
    EXPECT_EQ(Content().size(), 2048u);
    std::vector<EV_U128_VALUE> list(4096);
    // The first halves run down from 4096 to 1, so the first 4095 entries leave out 1 and the
    // smallest stored is 2. Finding 2 at the front also shows that the refused call had not sorted
    // the list.
    for (u32 i = 0; i < 4096; ++i) list[i] = {4096 - i, 1};
    EXPECT_EQ(EvpU128SetUpdate(&c_, list.data(), 4096), kNoMem);
    // The refused update leaves the old content as it was.
    EXPECT_EQ(Content().size(), 2048u);
    EXPECT_EQ(EvpU128SetUpdate(&c_, list.data(), 4095), kOk);
    auto content = Content();
    EXPECT_EQ(content.size(), 4095u);
    EXPECT_EQ(content.front().first, 2u);
}

TEST_F(U128Set, UpdateKeepsDuplicatesAndSortsTheCallersList) {
    EvpU128SetAddItem(&c_, 9, 9);
    // Unlike the u32 and u64 updates, which accept an empty request, this one refuses a null list
    // and a zero count, each with its own status.
    EXPECT_EQ(EvpU128SetUpdate(&c_, nullptr, 1), STATUS_INVALID_PARAMETER_1);
    EV_U128_VALUE list[] = {{2, 0}, {1, 0}, {2, 0}};
    EXPECT_EQ(EvpU128SetUpdate(&c_, list, 0), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(Content().size(), 1u);
    EXPECT_EQ(EvpU128SetUpdate(&c_, list, 3), kOk);
    using P = std::pair<u64, u64>;
    // The update does not merge equal values, so 2 is stored twice, whereas a single addition
    // would report the duplicate.
    EXPECT_EQ(Content(), (std::vector<P>{{1, 0}, {2, 0}, {2, 0}}));
    // The sort happens in the caller's own array, so its order is changed after the call.
    EXPECT_EQ(list[0].First, 1u);
    EXPECT_EQ(list[2].First, 2u);
}

TEST_F(U128Set, RemoveAndAddIgnoresAbsentAndPresentAndReservesOnce) {
    EvpU128SetAddItem(&c_, 1, 1);
    EV_U128_VALUE rem[] = {{7, 7}, {1, 1}};
    EV_U128_VALUE add[] = {{3, 3}, {3, 3}, {2, 2}};
    // The absent 7 and the second 3 leave no trace in the status, unlike in the u32 and u64
    // collections.
    EXPECT_EQ(EvpU128SetAddRemoveItems(&c_, rem, 2, add, 3), kOk);
    using P = std::pair<u64, u64>;
    EXPECT_EQ(Content(), (std::vector<P>{{2, 2}, {3, 3}}));
    std::vector<EV_U128_VALUE> many(4094);
    for (u32 i = 0; i < many.size(); ++i) many[i] = {100 + i, 0};
    // 2 + 4094 entries need a block above the limit: nothing is added.
    EXPECT_EQ(EvpU128SetAddRemoveItems(&c_, nullptr, 0, many.data(), 4094), kNoMem);
    // Space for the whole list is claimed before the first insertion, so a failure leaves no
    // partial result.
    EXPECT_EQ(Content().size(), 2u);
}

}  // namespace
