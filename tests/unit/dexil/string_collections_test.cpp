// String sets (types 6, 7, 16), string maps (12), short-string sets (17, 18)
// and the environment buffer set.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "DexilFixture.h"
#include "runtime/NtStatus.h"
#include "runtime/Memory.h"
#include "dexil/collections/EvSmallStringCollection.h"
#include "dexil/collections/EvStringCollection.h"
#include "dexil/collections/EvStringMapCollection.h"
#include "dexil/process/BufferRefCollection.h"

namespace {

constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kDup = STATUS_OBJECT_NAME_COLLISION;
constexpr NTSTATUS kAbsent = STATUS_NOT_FOUND;
constexpr NTSTATUS kBad = STATUS_INVALID_PARAMETER;
constexpr NTSTATUS kNoMem = STATUS_INSUFFICIENT_RESOURCES;
constexpr NTSTATUS kShort = STATUS_BUFFER_TOO_SMALL;

// Turns a listing into an order-free form. A multiset rather than a set, so a string that is
// wrongly stored twice still makes the comparison fail.
std::multiset<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// The three record-based storages share these operations.
struct StringOps {
    const char* name;
    NTSTATUS (*Add)(EV_COLLECTION*, const void*, u32);
    NTSTATUS (*Remove)(EV_COLLECTION*, const void*, u32);
    NTSTATUS (*AddRemove)(EV_COLLECTION*, const void*, u32, const void*, u32);
    NTSTATUS (*Update)(EV_COLLECTION*, const void*, u32);
    NTSTATUS (*Clear)(EV_COLLECTION*);
    // The last argument receives the full size needed even when the buffer is too small, which is
    // what Content() below builds on.
    NTSTATUS (*Content)(EV_COLLECTION*, void*, u32, u32*);
};

// Asks twice: first with no buffer, only to learn the size and ignoring the status, then with a
// string of that size. A record is a 4-byte length followed by the text, so "a" and "b" give 10
// bytes.
std::string Content(const StringOps& ops, EV_COLLECTION* c, NTSTATUS* status = nullptr) {
    u32 needed = 0;
    ops.Content(c, nullptr, 0, &needed);
    std::string out(needed, '\0');
    NTSTATUS st = ops.Content(c, out.data(), needed, &needed);
    if (status) *status = st;
    return out;
}

// ---- string sets ------------------------------------------------------------

class StringSet : public DexilTest {
protected:
    // The items set up here serve all string sets of the test, so they must exist before the first
    // EvpStrSetCreate and go only after the last set is destroyed.
    void SetUp() override {
        DexilTest::SetUp();
        ASSERT_EQ(EvpInitStringCollectionItems(), kOk);
    }
    void TearDown() override {
        // Destroying releases what a set holds but not the EV_COLLECTION itself, which came from
        // new in Make() and is deleted in the second loop.
        for (auto* c : made_) EvpStrSetDestroy(c);
        for (auto* c : made_) delete c;
        EvpUninitStringCollectionItems();
        DexilTest::TearDown();
    }
    // The fixture owns the returned set. Tests must not destroy or delete it, as TearDown does
    // both.
    EV_COLLECTION* Make(bool caseInsensitive) {
        auto* c = new EV_COLLECTION{};
        EXPECT_EQ(EvpStrSetCreate(c, caseInsensitive), kOk);
        made_.push_back(c);
        return c;
    }
    // Lists the set through ParseRecords in the order the storage gives. With more than one
    // member, compare through AsSet.
    static std::vector<std::string> Strings(EV_COLLECTION* c) {
        static const StringOps ops = {"set", nullptr, nullptr, nullptr, nullptr, nullptr, EvpStrSetGetContent};
        return ParseRecords(Content(ops, c));
    }
    std::vector<EV_COLLECTION*> made_;
};

// Strings are folded to upper case when stored, and the add, remove and match calls fold their
// argument as well. "abc", "aBc" and "ABC" are therefore one member.
TEST_F(StringSet, CaseInsensitiveSetStoresUpperCase) {
    EV_COLLECTION* c = Make(true);
    EXPECT_EQ(EvpStrSetAddItem(c, "abc", 3), kOk);
    EXPECT_EQ(Strings(c), (std::vector<std::string>{"ABC"}));
    EXPECT_TRUE(EvpStrSetMatch(c, "aBc", 3));
    EXPECT_FALSE(EvpStrSetMatchIrqSafe(c, "aBc", 3));
    // The interrupt-safe match fails on a case-insensitive set even for the exact stored spelling.
    // Callers with interrupts disabled can rely on it only for case-sensitive sets.
    EXPECT_FALSE(EvpStrSetMatchIrqSafe(c, "ABC", 3));
    EXPECT_EQ(EvpStrSetAddItem(c, "ABC", 3), kDup);
    EXPECT_EQ(EvpStrSetRemoveItem(c, "Abc", 3), kOk);
    EXPECT_FALSE(EvpStrSetMatch(c, "abc", 3));
}

TEST_F(StringSet, CaseSensitiveSetKeepsBothCases) {
    EV_COLLECTION* c = Make(false);
    EXPECT_EQ(EvpStrSetAddItem(c, "abc", 3), kOk);
    EXPECT_EQ(EvpStrSetAddItem(c, "ABC", 3), kOk);
    EXPECT_EQ(EvpStrSetAddItem(c, "abc", 3), kDup);
    EXPECT_EQ(AsSet(Strings(c)), (std::multiset<std::string>{"abc", "ABC"}));
    // On a case-sensitive set the interrupt-safe match does work, and it compares the bytes as
    // they are.
    EXPECT_TRUE(EvpStrSetMatchIrqSafe(c, "abc", 3));
    EXPECT_FALSE(EvpStrSetMatchIrqSafe(c, "aBc", 3));
    EXPECT_TRUE(EvpStrSetMatch(c, "ABC", 3));
    EXPECT_EQ(EvpStrSetRemoveItem(c, "xyz", 3), kAbsent);
    // The empty string is an ordinary member when added singly. The bulk calls refuse a
    // zero-length record.
    EXPECT_EQ(EvpStrSetAddItem(c, "", 0), kOk);
    EXPECT_TRUE(EvpStrSetMatch(c, "", 0));
}

// The longest string is 65535 bytes. Above that, add and remove return an error status, while
// match, which has no status, just answers false.
TEST_F(StringSet, SizesAboveTheLimit) {
    EV_COLLECTION* c = Make(false);
    std::string big(65536, 'x');
    EXPECT_EQ(EvpStrSetAddItem(c, big.data(), 65536), kBad);
    EXPECT_EQ(EvpStrSetRemoveItem(c, big.data(), 65536), kBad);
    EXPECT_FALSE(EvpStrSetMatch(c, big.data(), 65536));
    EXPECT_EQ(EvpStrSetAddItem(c, big.data(), 65535), kOk);
    EXPECT_TRUE(EvpStrSetMatchIrqSafe(c, big.data(), 65535));
}

// Here the probe is a list instead of one string, and the set matches when any element of the list
// is a member.
TEST_F(StringSet, ListProbeOfType16) {
    EV_COLLECTION* c = Make(true);
    // Packs the elements as a 2-byte length followed by the text, unlike the 4-byte lengths of the
    // bulk records. The length is given apart from the text so that a test can make it lie; tail
    // adds loose bytes at the end.
    auto probe = [](std::vector<std::pair<u16, std::string>> elements, std::string tail = "") {
        std::string out;
        for (auto& [length, text] : elements) {
            out.append(reinterpret_cast<const char*>(&length), 2);
            out += text;
        }
        return out + tail;
    };
    std::string p = probe({{3, "abc"}, {2, "xy"}});
    EXPECT_FALSE(EvpStrListSetMatch(c, p.data(), static_cast<u32>(p.size())));
    EvpStrSetAddItem(c, "xy", 2);
    EXPECT_TRUE(EvpStrListSetMatch(c, p.data(), static_cast<u32>(p.size())));
    // The same list matched a moment ago. The interrupt-safe form answers false because this set
    // is case-insensitive.
    EXPECT_FALSE(EvpStrListSetMatchIrqSafe(c, p.data(), static_cast<u32>(p.size())));
    // The second element runs past the end: false unless the first matched.
    std::string bad = probe({{3, "abc"}, {9, "xy"}});
    // The second element claims 9 bytes where 2 are left. "ABC" is not stored yet, so the walk
    // gets that far and ends without a match.
    EXPECT_FALSE(EvpStrListSetMatch(c, bad.data(), static_cast<u32>(bad.size())));
    EvpStrSetAddItem(c, "ABC", 3);
    // Now the first element matches and the walk stops there, so the broken second element no
    // longer matters. The list is not checked as a whole beforehand.
    EXPECT_TRUE(EvpStrListSetMatch(c, bad.data(), static_cast<u32>(bad.size())));
    // The one byte left after "q" cannot hold a 2-byte length, and it must not turn into a match.
    std::string trailing = probe({{1, "q"}}, "z");
    EXPECT_FALSE(EvpStrListSetMatch(c, trailing.data(), static_cast<u32>(trailing.size())));
    EXPECT_FALSE(EvpStrListSetMatch(c, "", 0));
}

TEST_F(StringSet, BulkOperations) {
    EV_COLLECTION* c = Make(false);
    // A zero-length record makes the whole call fail, and the valid "a" in front of it is not left
    // in the set.
    std::string zero = Records({"a", ""});
    EXPECT_EQ(EvpStrSetAddRemoveItems(c, nullptr, 0, zero.data(), static_cast<u32>(zero.size())), kBad);
    EXPECT_TRUE(Strings(c).empty());
    // "a" is listed twice and the removal names a string that is not there. Neither is an error
    // for the set's bulk call, which ends with "a" and "b" once each.
    std::string add = Records({"a", "b", "a"});
    std::string rem = Records({"zz"});
    EXPECT_EQ(EvpStrSetAddRemoveItems(c, rem.data(), static_cast<u32>(rem.size()), add.data(),
                                      static_cast<u32>(add.size())),
              kOk);
    EXPECT_EQ(AsSet(Strings(c)), (std::multiset<std::string>{"a", "b"}));
    std::string upd = Records({"x", "y", "x"}) + "ab";  // fewer than 4 trailing bytes are ignored
    // An update replaces the content: "a" and "b" are gone and the repeated "x" is stored once.
    EXPECT_EQ(EvpStrSetUpdate(c, upd.data(), static_cast<u32>(upd.size())), kOk);
    EXPECT_EQ(AsSet(Strings(c)), (std::multiset<std::string>{"x", "y"}));
    std::string overrun = Records({"q"});
    // Overwrites the low byte of the length, so the record claims 9 bytes but has 1. The update
    // must refuse it and keep the old content, as the next check shows.
    overrun[0] = 9;
    EXPECT_EQ(EvpStrSetUpdate(c, overrun.data(), static_cast<u32>(overrun.size())), kBad);
    EXPECT_EQ(AsSet(Strings(c)), (std::multiset<std::string>{"x", "y"}));
    // For this storage an empty update is valid and empties the set. The string map refuses it.
    EXPECT_EQ(EvpStrSetUpdate(c, nullptr, 0), kOk);
    EXPECT_TRUE(Strings(c).empty());
    EvpStrSetAddItem(c, "k", 1);
    EXPECT_EQ(EvpStrSetClear(c), kOk);
    EXPECT_FALSE(EvpStrSetMatch(c, "k", 1));
}

TEST_F(StringSet, ShortContentBufferReportsTheFullSize) {
    EV_COLLECTION* c = Make(false);
    EvpStrSetAddItem(c, "aaaa", 4);
    EvpStrSetAddItem(c, "b", 1);
    char buffer[8];
    u32 needed = 0;
    EXPECT_EQ(EvpStrSetGetContent(c, buffer, sizeof(buffer), &needed), kShort);
    // Two records of 4 + 4 and 4 + 1 bytes make 13. The 8-byte buffer is too short, yet the full
    // size is reported so the caller can retry.
    EXPECT_EQ(needed, 13u);
}

// An add takes a node from a cache and kmalloc memory for the text. Each can fail with a status of
// its own, and neither failure may leave a member behind.
TEST_F(StringSet, MissingNodeAndMissingCopy) {
    EV_COLLECTION* c = Make(false);
    host::FailCacheAllocation(1);
    EXPECT_EQ(EvpStrSetAddItem(c, "a", 1), STATUS_UNSUCCESSFUL);
    host::FailKmallocCall(1);
    EXPECT_EQ(EvpStrSetAddItem(c, "a", 1), kNoMem);
    EXPECT_TRUE(Strings(c).empty());
}

// ---- string maps --------------------------------------------------------

class StringMap : public DexilTest {
protected:
    // Each test works on one fresh map. Unlike the string sets, a map needs no shared setup first
    // and its create call takes no case flag.
    void SetUp() override {
        DexilTest::SetUp();
        ASSERT_EQ(EvpStrMapCreate(&c_), kOk);
    }
    void TearDown() override {
        EvpStrMapDestroy(&c_);
        DexilTest::TearDown();
    }
    std::multiset<std::string> Strings() {
        static const StringOps ops = {"map", nullptr, nullptr, nullptr, nullptr, nullptr, EvpStrMapGetContent};
        return AsSet(ParseRecords(Content(ops, &c_)));
    }
    EV_COLLECTION c_ = {};
};

// The tag reads in memory as it is written, like the other tags.
TEST_F(StringMap, TableTagReadsInOrder) {
    const HashTable* table = static_cast<EvStringMapCollection*>(c_.Storage)->Table;
    // Compares the tag byte by byte as it lies in memory, so a constant with its bytes in reverse
    // order would fail.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&table->PoolTag), 4), "zrPS");
}

// Matching is always by exact bytes. A removed string can be added again, and the empty string is
// a valid single item.
TEST_F(StringMap, AddRemoveMatch) {
    EXPECT_EQ(EvpStrMapAddItem(&c_, "abc", 3), kOk);
    EXPECT_EQ(EvpStrMapAddItem(&c_, "abc", 3), kDup);
    EXPECT_FALSE(EvpStrMapMatch(&c_, "ABC", 3));
    EXPECT_EQ(EvpStrMapRemoveItem(&c_, "abc", 3), kOk);
    EXPECT_FALSE(EvpStrMapMatch(&c_, "abc", 3));
    EXPECT_EQ(EvpStrMapRemoveItem(&c_, "abc", 3), kAbsent);
    EXPECT_EQ(EvpStrMapAddItem(&c_, "abc", 3), kOk);
    EXPECT_TRUE(EvpStrMapMatch(&c_, "abc", 3));
    EXPECT_EQ(EvpStrMapAddItem(&c_, "", 0), kOk);
    EXPECT_TRUE(EvpStrMapMatch(&c_, "", 0));
    EXPECT_EQ(EvpStrMapRemoveItem(&c_, "", 0), kOk);
    std::string big(65536, 'q');
    EXPECT_EQ(EvpStrMapAddItem(&c_, big.data(), 65536), kBad);
}

TEST_F(StringMap, RemoveAndAddIsAllOrNothing) {
    EvpStrMapAddItem(&c_, "keep", 4);
    EvpStrMapAddItem(&c_, "present", 7);
    // One removal and one addition have nothing to do: "absent" is not stored and "present"
    // already is. Both are skipped without error, so only "keep" leaves and "new" enters.
    std::string rem = Records({"absent", "keep"}), add = Records({"present", "new"});
    EXPECT_EQ(EvpStrMapAddRemoveItems(&c_, rem.data(), static_cast<u32>(rem.size()), add.data(),
                                      static_cast<u32>(add.size())),
              kOk);
    EXPECT_EQ(Strings(), (std::multiset<std::string>{"present", "new"}));
    std::string stray = Records({"x"}) + "ab";
    // Two stray bytes after the last record fail the call here, while the string set's update
    // ignores such a tail.
    EXPECT_EQ(EvpStrMapAddRemoveItems(&c_, nullptr, 0, stray.data(), static_cast<u32>(stray.size())), kBad);
    // The record is built by hand with a length of 65536 and that many bytes of text. It is
    // complete, so the refusal comes from the length limit and not from an overrun.
    std::string tooLong(4, '\0');
    u32 length = 65536;
    memcpy(tooLong.data(), &length, 4);
    tooLong += std::string(65536, 'z');
    EXPECT_EQ(EvpStrMapAddRemoveItems(&c_, tooLong.data(), static_cast<u32>(tooLong.size()), nullptr, 0), kBad);
    EXPECT_EQ(Strings(), (std::multiset<std::string>{"present", "new"}));
    // A failure inside the copy keeps the old content in full.
    std::string add2 = Records({"a1", "a2", "a3"});
    // The ninth kmalloc from here fails, when part of the work is already done. Any change made
    // directly to the live table would show in the content check that follows.
    host::FailKmallocCall(9);
    EXPECT_EQ(EvpStrMapAddRemoveItems(&c_, nullptr, 0, add2.data(), static_cast<u32>(add2.size())), kNoMem);
    EXPECT_EQ(Strings(), (std::multiset<std::string>{"present", "new"}));
}

// The new table is filled apart from the old one and swapped in only when complete. A list that
// names "a" twice fails as a collision, and "old" is still there afterwards.
TEST_F(StringMap, UpdateBuildsAndSwaps) {
    EvpStrMapAddItem(&c_, "old", 3);
    std::string twice = Records({"a", "b", "a"});
    EXPECT_EQ(EvpStrMapUpdate(&c_, twice.data(), static_cast<u32>(twice.size())), kDup);
    EXPECT_EQ(Strings(), (std::multiset<std::string>{"old"}));
    // An empty list is refused, so emptying a map takes EvpStrMapClear.
    EXPECT_EQ(EvpStrMapUpdate(&c_, "", 0), kBad);
    std::string list = Records({"a", "b"});
    EXPECT_EQ(EvpStrMapUpdate(&c_, list.data(), static_cast<u32>(list.size())), kOk);
    EXPECT_EQ(Strings(), (std::multiset<std::string>{"a", "b"}));
    EXPECT_EQ(EvpStrMapClear(&c_), kOk);
    EXPECT_TRUE(Strings().empty());
}

// ---- short-string sets --------------------------------------------------

class SmallStringSet : public DexilTest {
protected:
    void SetUp() override { DexilTest::SetUp(); }
    void TearDown() override {
        // These sets share no item cache, so each can be destroyed and deleted in one step and in
        // any order.
        for (auto* c : made_) {
            EvpSmallStrSetDestroy(c);
            delete c;
        }
        DexilTest::TearDown();
    }
    // The fixture keeps the set and frees it in TearDown. The flag decides whether strings are
    // folded to upper case when stored.
    EV_COLLECTION* Make(bool caseInsensitive) {
        auto* c = new EV_COLLECTION{};
        EXPECT_EQ(EvpSmallStrSetCreate(c, caseInsensitive), kOk);
        made_.push_back(c);
        return c;
    }
    // The listing follows the slots, so tests may compare it with an ordered vector.
    static std::vector<std::string> Strings(EV_COLLECTION* c) {
        static const StringOps ops = {"small", nullptr, nullptr, nullptr, nullptr, nullptr, EvpSmallStrSetGetContent};
        return ParseRecords(Content(ops, c));
    }
    std::vector<EV_COLLECTION*> made_;
};

struct HashCase {
    std::string bytes;
    u32 hash;
};

// In these cases the hash starts with s[0], then walks i from n - 1 down in steps of 2 and adds
// s[i - 1], shifted left by i when s[i] is odd. "abxc" gives 0x61 + 0x3C0 + 0x61 = 0x482. Skipping
// characters is cheap but makes collisions easy, so equal hashes do not prove equal strings.
TEST(SmallStringHash, SamplingHash) {
    auto h = [](const std::string& s) { return EvpSmallStrSetHash(reinterpret_cast<const u8*>(s.data()), static_cast<u32>(s.size())); };
    EXPECT_EQ(h(""), 0u);
    EXPECT_EQ(h("A"), 0x41u);
    // n = 2, s[1] odd ('a' = 0x61): s[0] + (s[0] << 1).
    EXPECT_EQ(h("Aa"), 0x41u + (0x41u << 1));
    // s[1] even ('b'): 2 x s[0].
    EXPECT_EQ(h("Ab"), 0x82u);
    // A signed byte: 0xFF adds -1.
    EXPECT_EQ(h("\xff"), 0xFFFFFFFFu);
    // n = 4: i = 3 ('c' odd: + s[2] << 3), i = 1 ('b' even: + s[0]).
    EXPECT_EQ(h("abxc"), 0x61u + (0x78u << 3) + 0x61u);
}

TEST_F(SmallStringSet, ThreeSlotsInlineAndSeparate) {
    EV_COLLECTION* c = Make(false);
    // 68 bytes is the longest text kept inside a slot. With 69 the slot needs a buffer of its own,
    // so these two lengths cover both sides of the boundary.
    std::string inl(68, 'i'), sep(69, 's');
    EXPECT_EQ(EvpSmallStrSetAddItem(c, inl.data(), 68), kOk);
    EXPECT_EQ(EvpSmallStrSetAddItem(c, sep.data(), 69), kOk);
    EXPECT_EQ(EvpSmallStrSetAddItem(c, "x", 1), kOk);
    // Three slots are all there is. The fourth add reports insufficient resources although no
    // allocation failed.
    EXPECT_EQ(EvpSmallStrSetAddItem(c, "y", 1), kNoMem);
    auto* storage = static_cast<EvSmallStringCollection*>(c->Storage);
    // For a short string Buffer points into its own slot. Copying a slot field by field would
    // leave the copy pointing at the old slot.
    EXPECT_EQ(storage->Slots[0].Buffer, storage->Slots[0].Inline);
    EXPECT_NE(storage->Slots[1].Buffer, storage->Slots[1].Inline);
    EXPECT_TRUE(EvpSmallStrSetMatch(c, inl.data(), 68, true));
    EXPECT_TRUE(EvpSmallStrSetMatch(c, sep.data(), 69, false));
    EXPECT_EQ(Strings(c), (std::vector<std::string>{inl, sep, "x"}));
    EXPECT_EQ(EvpSmallStrSetRemoveItem(c, sep.data(), 69), kOk);
    // The add takes the first free slot, the middle one that sep left, which is why "y" is listed
    // before "x".
    EXPECT_EQ(EvpSmallStrSetAddItem(c, "y", 1), kOk);
    EXPECT_EQ(Strings(c), (std::vector<std::string>{inl, "y", "x"}));
}

// Adding does not look for duplicates, so "d" takes two slots and needs two removals. Only the
// third removal finds nothing.
TEST_F(SmallStringSet, SameStringTwiceFillsTwoSlots) {
    EV_COLLECTION* c = Make(false);
    EvpSmallStrSetAddItem(c, "d", 1);
    EvpSmallStrSetAddItem(c, "d", 1);
    EXPECT_EQ(EvpSmallStrSetRemoveItem(c, "d", 1), kOk);
    EXPECT_TRUE(EvpSmallStrSetMatch(c, "d", 1, false));
    EXPECT_EQ(EvpSmallStrSetRemoveItem(c, "d", 1), kOk);
    EXPECT_EQ(EvpSmallStrSetRemoveItem(c, "d", 1), kAbsent);
    // A stored empty string must be told apart from a free slot: it can be matched, and it has to
    // be removed to free its slot.
    EXPECT_EQ(EvpSmallStrSetAddItem(c, "", 0), kOk);
    EXPECT_TRUE(EvpSmallStrSetMatch(c, "", 0, true));
    EXPECT_EQ(EvpSmallStrSetRemoveItem(c, "", 0), kOk);
}

TEST_F(SmallStringSet, CaseModes) {
    EV_COLLECTION* ci = Make(true);
    EV_COLLECTION* cs = Make(false);
    EvpSmallStrSetAddItem(ci, "abc", 3);
    EvpSmallStrSetAddItem(cs, "abc", 3);
    for (const char* probe : {"ABC", "aBc"}) {
        EXPECT_TRUE(EvpSmallStrSetMatch(ci, probe, 3, false)) << probe;
        // With true as the last argument a case-insensitive set does not match, not even for
        // "ABC", which is exactly what it stores. With false the probe is folded first.
        EXPECT_FALSE(EvpSmallStrSetMatch(ci, probe, 3, true)) << probe;
        EXPECT_FALSE(EvpSmallStrSetMatch(cs, probe, 3, false)) << probe;
    }
    EXPECT_EQ(Strings(ci), (std::vector<std::string>{"ABC"}));
    EXPECT_EQ(EvpSmallStrSetRemoveItem(ci, "aBC", 3), kOk);
    // 100 bytes is past the 68 that fit in a slot, so this runs the folding of add, match and
    // remove on text with a separate buffer.
    std::string longProbe(100, 'z');
    EvpSmallStrSetAddItem(ci, longProbe.data(), 100);
    std::string upper(100, 'Z');
    EXPECT_TRUE(EvpSmallStrSetMatch(ci, longProbe.data(), 100, false));
    EXPECT_EQ(EvpSmallStrSetRemoveItem(ci, longProbe.data(), 100), kOk);
}

// Removals run first and a missing string is an error here. The call stops at "absent" and never
// gets to add "a".
TEST_F(SmallStringSet, BulkStopsAtTheFirstFailure) {
    EV_COLLECTION* c = Make(false);
    std::string rem = Records({"absent"}), add = Records({"a"});
    EXPECT_EQ(EvpSmallStrSetAddRemoveItems(c, rem.data(), static_cast<u32>(rem.size()), add.data(),
                                           static_cast<u32>(add.size())),
              kAbsent);
    EXPECT_TRUE(Strings(c).empty());
    std::string four = Records({"1", "2", "3", "4"});
    // The update empties the slots, then adds until one add fails. The first three strings stay:
    // this storage does not restore its old content.
    EXPECT_EQ(EvpSmallStrSetUpdate(c, four.data(), static_cast<u32>(four.size())), kNoMem);
    EXPECT_EQ(Strings(c), (std::vector<std::string>{"1", "2", "3"}));
    std::string three = Records({"x", "y", "z"});
    // The set is full at this point, so the update can succeed only because the old strings leave
    // before the new ones are added.
    EXPECT_EQ(EvpSmallStrSetUpdate(c, three.data(), static_cast<u32>(three.size())), kOk);
    EXPECT_EQ(Strings(c), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(EvpSmallStrSetClear(c), kOk);
    EXPECT_EQ(EvpSmallStrSetUpdate(c, three.data(), static_cast<u32>(three.size())), kOk);
    std::string zero = Records({""});
    // The record is nothing but its 4-byte length of 0. It is refused before the set is emptied,
    // so the three strings survive.
    EXPECT_EQ(EvpSmallStrSetUpdate(c, zero.data(), 4), kBad);
    EXPECT_EQ(Strings(c).size(), 3u);
}

// ---- environment buffer set ---------------------------------------------

class BufferSet : public DexilTest {
protected:
    void SetUp() override {
        DexilTest::SetUp();
        // The cache has to exist before a set is made from it, and TearDown undoes the two in
        // reverse order.
        ASSERT_EQ(InitializeBufferRefCollectionCache(), kOk);
        ASSERT_EQ(InitializeBufferRefCollection(&set_), kOk);
    }
    void TearDown() override {
        UninitializeBufferRefCollection(set_);
        UninitializeBufferRefCollectionCache();
        DexilTest::TearDown();
    }
    // A buffer reference over a copy of text that frees the copy.
    static ZR_BUFFER_REF* Buffer(const std::string& text) {
        // The extra byte keeps the request above zero for empty text. It is no terminator: the
        // reference records only text.size().
        char* copy = static_cast<char*>(hobix::MemAlloc(text.size() + 1));
        memcpy(copy, text.data(), text.size());
        ZR_BUFFER_REF* ref;
        // The reference takes over the copy, and the lambda frees it at the last release. One
        // Buffer() call therefore accounts for two outstanding blocks, the copy and the reference.
        EXPECT_EQ(ZrAssignBufferRef(copy, static_cast<u32>(text.size()), 1, [](void* d) { hobix::MemFree(d); }, &ref),
                  kOk);
        return ref;
    }
    BUFFER_REF_COLLECTION* set_ = nullptr;
};

// A set compares blocks by content: the second add finds the entry of the first, raises its count
// to 2 and returns the same pointer.
TEST_F(BufferSet, IdenticalBlocksShareOneEntry) {
    ZR_BUFFER_REF* first = Buffer("PATH=/bin\0HOME=/");
    ZR_BUFFER_REF* second = Buffer("PATH=/bin\0HOME=/");
    auto* a = AddItemBufferRefCollection(set_, first);
    auto* b = AddItemBufferRefCollection(set_, second);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->ReferenceCount, 2);
    // The entry holds on to the first reference only. The second is not kept by the set, so when
    // the test drops it both of its blocks are freed at once.
    EXPECT_EQ(GetBufferRefItemCollection(a), first);
    size_t blocks = host::OutstandingBlocks();
    // The second process's capture goes when its code drops it.
    ZrDereferenceBufferRef(second);
    EXPECT_EQ(host::OutstandingBlocks(), blocks - 2);
    // Only the test's own reference goes. The entry has another one, so the data stay valid for as
    // long as the entry does.
    ZrDereferenceBufferRef(first);
    EXPECT_EQ(ReleaseItemBufferRefCollection(set_, a), kOk);
    // Reading a is allowed here because one user is left. The next release takes the count to 0
    // and removes the entry, after which a must not be touched.
    EXPECT_EQ(a->ReferenceCount, 1);
    EXPECT_EQ(ReleaseItemBufferRefCollection(set_, a), kOk);
    EXPECT_EQ(GetBufferRefItemCollection(nullptr), nullptr);
}

// Hash and size are only a first filter. These blocks agree in both, so they stay apart only if
// the bytes are compared too. The explicit length 4 keeps their zero bytes in the strings.
TEST_F(BufferSet, SameHashAndSizeButOtherBytesAreTwoEntries) {
    // Two 4-byte blocks with one hash (found offline).
    std::string x("\x00\x00\x21\xc1", 4), y("\xdf\xff\x00\x00", 4);
    ASSERT_EQ(BufferRefCollectionHash(x.data(), 4), BufferRefCollectionHash(y.data(), 4));
    ASSERT_FALSE(y.empty());
    ZR_BUFFER_REF* bx = Buffer(x);
    ZR_BUFFER_REF* by = Buffer(y);
    auto* ex = AddItemBufferRefCollection(set_, bx);
    auto* ey = AddItemBufferRefCollection(set_, by);
    EXPECT_NE(ex, ey);
    ZrDereferenceBufferRef(bx);
    ZrDereferenceBufferRef(by);
    // Empties the set with both entries still in use, so they need no release of their own.
    EXPECT_EQ(RemoveAllItemsBufferRefCollection(set_), kOk);
}

TEST_F(BufferSet, EmptyBlockHashesToZeroAndDoubleReleaseStops) {
    EXPECT_EQ(BufferRefCollectionHash("", 0), 0u);
    ZR_BUFFER_REF* empty = Buffer("");
    auto* e = AddItemBufferRefCollection(set_, empty);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Hash, 0u);
    EXPECT_EQ(ReleaseItemBufferRefCollection(set_, e), kOk);
    ZR_BUFFER_REF* again = Buffer("x");
    auto* f = AddItemBufferRefCollection(set_, again);
    // Dropping the caller's reference right after the add is the normal pattern, as the entry
    // holds its own.
    ZrDereferenceBufferRef(again);
    EXPECT_EQ(ReleaseItemBufferRefCollection(set_, f), kOk);
    // f's node is gone; a second release of an entry whose count is 0 (kept
    // here as a copy) is the reference-count bug check.
    BUFFER_REF_COLLECTION_ENTRY stale = {0, 0, nullptr};
    try {
        ReleaseItemBufferRefCollection(set_, &stale);
        ADD_FAILURE() << "no bug check";
    } catch (const host::BugCheckRaised& bug) {
        EXPECT_EQ(bug.code, 0x0BAD0011u);
        EXPECT_EQ(bug.arg1, 18u);
    }
    // The test still owns the reference it made at the start; releasing the entry gave up only the
    // set's share.
    ZrDereferenceBufferRef(empty);
}

// Without memory for a new entry the add returns null and logs. No reference passes to the set, so
// the caller still has just its own to drop.
TEST_F(BufferSet, FullTableLogsAndReturnsNull) {
    host::InstallLogCapture();
    ZR_BUFFER_REF* b = Buffer("abc");
    host::FailCacheAllocation(1);
    EXPECT_EQ(AddItemBufferRefCollection(set_, b), nullptr);
    // The search stops at "0x" because the address printed after it changes from run to run.
    EXPECT_NE(host::CapturedLog().find("DEXIL: AddItemBufferRefCollection(): The item with BufferRef 0x"),
              std::string::npos)
        << host::CapturedLog();
    ZrDereferenceBufferRef(b);
}

}  // namespace
