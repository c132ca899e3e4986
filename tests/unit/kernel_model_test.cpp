// Reference-counted object header, chained hash table and CRC-32C.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "host/HostBackend.h"
#include "runtime/BugCheck.h"
#include "kernel/Crc32c.h"
#include "kernel/HashTable.h"
#include "kernel/ObjectHeader.h"
#include "runtime/DebugCounters.h"

namespace {

// Checks three small building blocks on their own: a checksum that can be fed in pieces, a
// reference count that runs a destroy routine on the last release, and a hash table that links
// entries owned by the caller. The hash table tests cover allocation, lookup, removal and both
// ways of walking the table, one of them against a standard container under random operations.
// Each of them must destroy the table it creates, because the fixture compares the number of live
// allocations before and after.
TEST(Crc32c, StandardCheckValue) {
    const char digits[] = "123456789";
    // The length is 9 and not sizeof(digits), which would add the terminating NUL to the checksum.
    const u32 crc = Crc32cFinal(Crc32cUpdate(Crc32cInit(), reinterpret_cast<const u8*>(digits), 9));
    EXPECT_EQ(crc, 0xE3069283u);
}

TEST(Crc32c, UpdateInPiecesEqualsWhole) {
    const u8 data[] = {0x00, 0xFF, 0x10, 0x80, 0x7F, 0x01};
    const u32 whole = Crc32cUpdate(Crc32cInit(), data, sizeof(data));
    // The running value of the first 2 bytes is passed on to the remaining 4. Neither side is
    // finalised, since that step would only transform two equal values alike.
    const u32 pieces = Crc32cUpdate(Crc32cUpdate(Crc32cInit(), data, 2), data + 2, sizeof(data) - 2);
    EXPECT_EQ(whole, pieces);
}

// The header must stay the first member: the destroy routine casts the header pointer back to the
// whole object.
struct Counted {
    ObjectHeader header;
    int destroyed = 0;
};

u32 DestroyCounted(ObjectHeader* object) {
    ++reinterpret_cast<Counted*>(object)->destroyed;
    return 0x5A5A;
}

// Both calls return the count from before the change, except for the last release. The count goes
// 1, 2, 1, 0 and the results are 1, 2 and then the destroy routine's 0x5A5A.
TEST(ObjectHeader, LastReleaseDestroysOnceAndReturnsItsResult) {
    Counted object{{0x7A720001, 1, nullptr, DestroyCounted}};
    EXPECT_EQ(ReferenceObject(&object.header), 1u);
    EXPECT_EQ(DereferenceObject(&object.header), 2u);
    EXPECT_EQ(object.destroyed, 0);
    EXPECT_EQ(DereferenceObject(&object.header), 0x5A5Au);
    EXPECT_EQ(object.destroyed, 1);
}

struct CountFault {
    u32 count;
    bool reference;  // else dereference
    u64 subCode;
};

class ObjectHeaderFault : public ::testing::TestWithParam<CountFault> {};

// The host raises a bug check as a C++ exception, which lets the test read its arguments. The
// second one is the header's address, equal to &object because the header comes first.
TEST_P(ObjectHeaderFault, BugChecksWithSubCodeAndObject) {
    const CountFault& fault = GetParam();
    Counted object{{0x7A720001, fault.count, nullptr, DestroyCounted}};
    try {
        if (fault.reference)
            ReferenceObject(&object.header);
        else
            DereferenceObject(&object.header);
        FAIL() << "no bug check";
    } catch (const host::BugCheckRaised& stop) {
        EXPECT_EQ(stop.code, hobix::kBugReferenceCount);
        EXPECT_EQ(stop.arg1, fault.subCode);
        EXPECT_EQ(stop.arg2, reinterpret_cast<u64>(&object));
    }
    // Releasing an object whose count is already 0 is a fault and not a last release, so the
    // destroy routine must not run.
    EXPECT_EQ(object.destroyed, 0);
}

// The three faults are a reference to an object with count 0, a reference that would wrap
// 0xFFFFFFFF to 0, and a release below 0; each has its own sub-code.
INSTANTIATE_TEST_SUITE_P(Faults, ObjectHeaderFault,
                         ::testing::Values(CountFault{0, true, 16}, CountFault{0xFFFFFFFFu, true, 17},
                                           CountFault{0, false, 18}));

// The table takes entries by address and they stay the caller's memory, so they must outlive their
// time in the table. The serial tells entries with equal keys apart.
struct Entry {
    void* link;
    u32 key;
    u32 serial;
};

// LookupNext hands the compare routine the previous entry as its key, so
// keys are entry-shaped probes.
bool CompareKey(HashTable*, const void* key, void* entry) {
    // Only the key is compared, so several entries may match one probe.
    return static_cast<const Entry*>(key)->key == static_cast<Entry*>(entry)->key;
}

// Keys with the low bits equal share buckets; the mask alone picks the chain.
u32 HashOf(u32 key) { return key * 2654435761u; }

class HashTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        liveAtStart_ = hobix::DebugCounters::Instance().LiveAllocations();
    }
    // A test that forgets to destroy its table fails here, even if its own checks passed.
    void TearDown() override { EXPECT_EQ(hobix::DebugCounters::Instance().LiveAllocations(), liveAtStart_); }
    u64 liveAtStart_ = 0;
};

TEST_F(HashTableTest, PoolTypeSelectsTheAllocator) {
    struct Case {
        u32 poolType;
        u32 gfp;
    };
    for (const Case& c : {Case{0, 0x800}, Case{1, 0xdc0}, Case{4, 0x800}, Case{7, 0xdc0}}) {
        // Installing the imports again starts a new record of allocation flags, so each round can
        // expect exactly one entry.
        host::InstallMemoryImports();
        HashTable* table = nullptr;
        ASSERT_EQ(HashTableCreate(&table, CompareKey, c.poolType, 16, 0x74736574), 0);
        // A single allocation is expected for the whole table, buckets included.
        ASSERT_EQ(host::KmallocFlags().size(), 1u);
        EXPECT_EQ(host::KmallocFlags()[0], c.gfp) << "pool type " << c.poolType;
        for (u32 i = 0; i < 16; ++i) EXPECT_EQ(table->Buckets[i], nullptr);
        // The mask is the bucket count less one, 16 - 1 = 15.
        EXPECT_EQ(table->Mask, 15u);
        HashTableDestroy(table);
    }
}

TEST_F(HashTableTest, CreateWithoutMemoryFails) {
    host::FailKmallocCall(1);
    HashTable* table = nullptr;
    EXPECT_EQ(static_cast<u32>(HashTableCreate(&table, CompareKey, 0, 16, 0)), 0xC000009Au);
    EXPECT_EQ(table, nullptr);
}

// Random inserts, lookups and removals against a multimap of the same entries.
TEST_F(HashTableTest, MatchesAModelUnderRandomOperations) {
    HashTable* table = nullptr;
    ASSERT_EQ(HashTableCreate(&table, CompareKey, 1, 64, 0), 0);
    // The fixed seed repeats the same sequence of operations on each run, so a failing step can be
    // reproduced.
    std::mt19937 random(7);
    // Keeps removed entries allocated until the test ends, so no address is reused and a stale
    // pointer in the table shows up as an unexpected entry.
    std::vector<std::unique_ptr<Entry>> storage;
    std::multimap<u32, Entry*> model;
    for (int step = 0; step < 20000; ++step) {
        // With 300 possible keys and 64 buckets, different keys share chains, and repeated keys
        // occur as well.
        const u32 key = random() % 300;
        switch (random() % 3) {
        case 0: {
            storage.push_back(std::make_unique<Entry>(Entry{nullptr, key, static_cast<u32>(step)}));
            HashTableInsert(table, HashOf(key), storage.back().get());
            model.emplace(key, storage.back().get());
            break;
        }
        case 1: {
            auto range = model.equal_range(key);
            if (range.first == range.second) break;
            // Several entries may have this key, so the table must unlink this very address and
            // not just the first match.
            Entry* victim = range.first->second;
            HashTableRemove(table, HashOf(key), victim);
            model.erase(range.first);
            break;
        }
        default: {
            // Lookup plus LookupNext finds exactly the model's entries of the key.
            std::set<Entry*> found;
            const Entry probe{nullptr, key, 0};
            for (void* e = HashTableLookup(table, HashOf(key), &probe); e; e = HashTableLookupNext(table, e))
                EXPECT_TRUE(found.insert(static_cast<Entry*>(e)).second);
            std::set<Entry*> expected;
            for (auto [it, end] = model.equal_range(key); it != end; ++it) expected.insert(it->second);
            // Sets are compared because the order of entries with equal keys is not part of what
            // is checked.
            ASSERT_EQ(found, expected) << "key " << key << " at step " << step;
        }
        }
    }
    size_t drained = 0;
    while (HashTableRemoveFirst(table)) ++drained;
    EXPECT_EQ(drained, model.size());
    HashTableDestroy(table);
}

TEST_F(HashTableTest, RemovingAnAbsentEntryChangesNothing) {
    HashTable* table = nullptr;
    ASSERT_EQ(HashTableCreate(&table, CompareKey, 1, 16, 0), 0);
    Entry a{nullptr, 1, 0}, stranger{nullptr, 1, 1};
    HashTableInsert(table, HashOf(1), &a);
    // The stranger has the same key and hash as the stored entry, so a removal that matched by key
    // would take out the wrong one.
    HashTableRemove(table, HashOf(1), &stranger);
    const Entry probe{nullptr, 1, 0};
    EXPECT_EQ(HashTableLookup(table, HashOf(1), &probe), &a);
    HashTableDestroy(table);
}

// Overwriting the link after removal means the walk must have fetched the next entry before it
// made this call.
u32 RemoveAndCount(HashTable* table, void* entry, void* context) {
    HashTableRemove(table, HashOf(static_cast<Entry*>(entry)->key), entry);
    static_cast<Entry*>(entry)->link = reinterpret_cast<void*>(0xDEAD);  // as if freed
    ++*static_cast<int*>(context);
    return kHashEnumContinue;
}

TEST_F(HashTableTest, EnumerateMayRemoveEachEntryItVisits) {
    HashTable* table = nullptr;
    ASSERT_EQ(HashTableCreate(&table, CompareKey, 1, 16, 0), 0);
    // Sized up front so that the entries never move; 100 entries with 37 keys in 16 buckets make
    // for chains of several entries.
    std::vector<Entry> entries(100);
    for (u32 i = 0; i < entries.size(); ++i) {
        entries[i] = Entry{nullptr, i % 37, i};
        HashTableInsert(table, HashOf(entries[i].key), &entries[i]);
    }
    int visited = 0;
    HashTableEnumerate(table, RemoveAndCount, &visited);
    EXPECT_EQ(visited, 100);
    EXPECT_EQ(HashTableRemoveFirst(table), nullptr);
    HashTableDestroy(table);
}

TEST_F(HashTableTest, EnumerateRestartAndStop) {
    HashTable* table = nullptr;
    ASSERT_EQ(HashTableCreate(&table, CompareKey, 1, 4, 0), 0);
    std::vector<Entry> entries(6);
    for (u32 i = 0; i < entries.size(); ++i) {
        entries[i] = Entry{nullptr, i, i};
        // The index itself serves as the hash, so with 4 buckets entries 0 and 4 share a chain, as
        // do 1 and 5.
        HashTableInsert(table, i, &entries[i]);
    }
    struct Walk {
        int calls = 0;
        int restarts = 0;
    } walk;
    // Restart once after the third call, then stop at the fifth call.
    HashTableEnumerate(
        table,
        [](HashTable*, void*, void* context) -> u32 {
            auto* w = static_cast<Walk*>(context);
            ++w->calls;
            // The third call restarts the walk, and calls 4 and 5 follow. Without the stop at 5,
            // the second pass over 6 entries would have brought the total to 9.
            if (w->calls == 3 && w->restarts++ == 0) return kHashEnumRestart;
            return w->calls == 5 ? 0 : kHashEnumContinue;
        },
        &walk);
    EXPECT_EQ(walk.calls, 5);
    EXPECT_EQ(walk.restarts, 1);
    HashTableDestroy(table);
}

TEST_F(HashTableTest, EnumNextVisitsAllAndToleratesRemovalOfTheReturnedEntry) {
    HashTable* table = nullptr;
    ASSERT_EQ(HashTableCreate(&table, CompareKey, 1, 8, 0), 0);
    HashTableEnumContext context;
    HashTableEnumStart(table, &context);
    EXPECT_EQ(HashTableEnumNext(table, &context), nullptr);
    // Asking again after the end must give null again.
    EXPECT_EQ(HashTableEnumNext(table, &context), nullptr);

    std::vector<Entry> entries(20);
    for (u32 i = 0; i < entries.size(); ++i) {
        entries[i] = Entry{nullptr, i, i};
        HashTableInsert(table, HashOf(i), &entries[i]);
    }
    std::set<void*> seen;
    // The context was used up on the empty table, so a new walk has to be started after the
    // inserts.
    HashTableEnumStart(table, &context);
    while (void* e = HashTableEnumNext(table, &context)) {
        EXPECT_TRUE(seen.insert(e).second);
        // Removing the entry just returned is allowed only because the context no longer depends
        // on it when the next one is fetched.
        HashTableRemove(table, HashOf(static_cast<Entry*>(e)->key), e);
    }
    EXPECT_EQ(seen.size(), entries.size());
    EXPECT_EQ(HashTableEnumNext(table, &context), nullptr);
    EXPECT_EQ(HashTableRemoveFirst(table), nullptr);
    HashTableDestroy(table);
}

}  // namespace
