// Writers and both kinds of readers on one storage at the same time: values
// that stay in must always be found, values never added never, and the
// spin word and push lock must leave no race behind (run under TSAN too).
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DexilFixture.h"
#include "runtime/NtStatus.h"
#include "dexil/collections/EvMaskCollection.h"
#include "dexil/collections/EvSmallStringCollection.h"
#include "dexil/collections/EvStringCollection.h"
#include "dexil/collections/EvU128Collection.h"
#include "dexil/collections/EvU32Collection.h"
#include "dexil/collections/EvU64Collection.h"

namespace {

// The operations of one collection kind behind a common shape, so that a single test body can
// drive them all. Several threads call write and check at once; the lambdas below therefore keep
// no state of their own.
struct Storage {
    const char* name;
    std::function<void(EV_COLLECTION*)> create;
    std::function<void(EV_COLLECTION*)> destroy;
    // Adds the value that stays in for the whole run.
    std::function<void(EV_COLLECTION*)> addStable;
    // One round of changes by writer w.
    std::function<void(EV_COLLECTION*, int w, int round)> write;
    // Stable value found, never-added value not found.
    std::function<bool(EV_COLLECTION*, bool irqSafe)> check;
};

// Writers get separate names, and each reuses 50 of them: writer 1 produces "/w1/7" in rounds 7,
// 57, 107 and so on. Adds and removals thus keep hitting the same strings.
std::string Name(int w, int round) { return "/w" + std::to_string(w) + "/" + std::to_string(round % 50); }

// Two rules hold for each entry. The stable value is part of every list given to an update, or the
// readers would miss it. The value that check expects to be absent is never produced by write: the
// numeric writers, for example, stay at 999 and above, far from 7 and 8.
std::vector<Storage> Storages() {
    return {
        {"u32", [](EV_COLLECTION* c) { EvpU32SetCreate(c, EV_U32_KIND_PID); }, EvpU32SetDestroy,
         [](EV_COLLECTION* c) { EvpU32SetAddItem(c, 7); },
         [](EV_COLLECTION* c, int w, int round) {
             // Writer 0 works on 1000 to 1199 and writer 1 on 2000 to 2199.
             u32 base = 1000 + w * 1000 + round % 200;
             EvpU32SetAddItem(c, base);
             // Removes what the round before added: round 3 adds 1003 and takes out 1002.
             if (round % 3 == 0) EvpU32SetRemoveItem(c, base - 1);
             if (round % 97 == 0) {
                 u32 list[] = {7, base, base + 1};
                 EvpU32SetUpdate(c, list, 3);
             }
             // This call names no collection, so it tries removal by pid from outside the set's
             // own functions while readers and the other writer are busy. Round 50, for instance,
             // passes 1050.
             if (w == 0 && round % 50 == 0) EvpRemovePidFromCollections(base);
         },
         [](EV_COLLECTION* c, bool irq) {
             return irq ? EvpU32SetMatchIrqSafe(c, 7) && !EvpU32SetMatchIrqSafe(c, 8)
                        : EvpU32SetMatch(c, 7) && !EvpU32SetMatch(c, 8);
         }},
        {"u64", [](EV_COLLECTION* c) { EvpU64SetCreate(c); }, EvpU64SetDestroy,
         [](EV_COLLECTION* c) { EvpU64SetAddItem(c, 7); },
         [](EV_COLLECTION* c, int w, int round) {
             u64 base = 1000 + w * 1000 + round % 300;
             EvpU64SetAddItem(c, base);
             if (round % 3 == 0) EvpU64SetRemoveItem(c, base - 1);
             if (round % 41 == 0) {
                 u64 list[] = {base + 5, 7, base + 6};
                 // The stable 7 stands in the second list, so that list must be the one added and
                 // the first, with base, the one removed. Swapping the two would make the readers
                 // miss 7.
                 EvpU64SetAddRemoveItems(c, &base, 1, list, 3);
             }
             if (round % 97 == 0) {
                 u64 list[] = {7, base, base + 1};
                 EvpU64SetUpdate(c, list, 3);
             }
         },
         [](EV_COLLECTION* c, bool irq) {
             return irq ? EvpU64SetMatchIrqSafe(c, 7) && !EvpU64SetMatchIrqSafe(c, 8)
                        : EvpU64SetMatch(c, 7) && !EvpU64SetMatch(c, 8);
         }},
        {"u128", [](EV_COLLECTION* c) { EvpU128SetCreate(c); }, EvpU128SetDestroy,
         [](EV_COLLECTION* c) { EvpU128SetAddItem(c, 7, 7); },
         [](EV_COLLECTION* c, int w, int round) {
             u64 base = 1000 + w * 1000 + round % 300;
             EvpU128SetAddItem(c, base, 1);
             if (round % 3 == 0) EvpU128SetRemoveItem(c, base - 1, 1);
             if (round % 97 == 0) {
                 // The pair {base, 2} differs from the added {base, 1} in its second half only, so
                 // both halves have to count in a comparison.
                 EV_U128_VALUE list[] = {{7, 7}, {base, 2}};
                 EvpU128SetUpdate(c, list, 2);
             }
         },
         [](EV_COLLECTION* c, bool irq) {
             return irq ? EvpU128SetMatchIrqSafe(c, 7, 7) && !EvpU128SetMatchIrqSafe(c, 8, 8)
                        : EvpU128SetMatch(c, 7, 7) && !EvpU128SetMatch(c, 8, 8);
         }},
        {"strings", [](EV_COLLECTION* c) { EvpStrSetCreate(c, 0); }, EvpStrSetDestroy,
         [](EV_COLLECTION* c) { EvpStrSetAddItem(c, "stable", 6); },
         [](EV_COLLECTION* c, int w, int round) {
             std::string s = Name(w, round);
             EvpStrSetAddItem(c, s.data(), static_cast<u32>(s.size()));
             // 50 is even, so a name belongs to odd rounds or to even rounds for good: "/w0/7" is
             // removed right after each add, while "/w0/8" is only ever added here.
             if (round % 2) EvpStrSetRemoveItem(c, s.data(), static_cast<u32>(s.size()));
             if (round % 97 == 0) {
                 std::string list = Records({"stable", s});
                 EvpStrSetAddRemoveItems(c, nullptr, 0, list.data(), static_cast<u32>(list.size()));
             }
         },
         [](EV_COLLECTION* c, bool irq) {
             return irq ? EvpStrSetMatchIrqSafe(c, "stable", 6) && !EvpStrSetMatchIrqSafe(c, "never", 5)
                        : EvpStrSetMatch(c, "stable", 6) && !EvpStrSetMatch(c, "never", 5);
         }},
        {"masks", [](EV_COLLECTION* c) { EvpMaskSetCreate(c, EV_MASK_SET_PATH_MODE); }, EvpMaskSetDestroy,
         [](EV_COLLECTION* c) { EvpMaskSetAddItem(c, "/stable/*", 9); },
         [](EV_COLLECTION* c, int w, int round) {
             std::string s = Name(w, round) + "*";
             EvpMaskSetAddItem(c, s.data(), static_cast<u32>(s.size()));
             if (round % 2) EvpMaskSetRemoveItem(c, s.data(), static_cast<u32>(s.size()));
             // One writer alone replaces the list, in rounds 0, 151, 302 and 453, while the other
             // goes on adding and removing single masks.
             if (w == 1 && round % 151 == 0) {
                 std::string list = Records({"/stable/*", s});
                 EvpMaskSetUpdate(c, list.data(), static_cast<u32>(list.size()));
             }
         },
         [](EV_COLLECTION* c, bool irq) {
             return irq ? EvpMaskSetMatchIrqSafe(c, "/stable/x", 9) && !EvpMaskSetMatchIrqSafe(c, "/stable/x/y", 11)
                        : EvpMaskSetMatch(c, "/stable/x", 9) && !EvpMaskSetMatch(c, "/never", 6);
         }},
        {"short", [](EV_COLLECTION* c) { EvpSmallStrSetCreate(c, 0); }, EvpSmallStrSetDestroy,
         [](EV_COLLECTION* c) { EvpSmallStrSetAddItem(c, "stable", 6); },
         [](EV_COLLECTION* c, int w, int round) {
             // Odd rounds append 80 characters, so "/w0/7" grows from 5 to 85 and long and short
             // strings take turns. An add that is refused is no failure here; it only leaves
             // nothing to remove.
             std::string s = Name(w, round) + std::string(round % 2 ? 80 : 0, 'x');
             if (NT_SUCCESS(EvpSmallStrSetAddItem(c, s.data(), static_cast<u32>(s.size()))))
                 EvpSmallStrSetRemoveItem(c, s.data(), static_cast<u32>(s.size()));
         },
         [](EV_COLLECTION* c, bool irq) {
             return EvpSmallStrSetMatch(c, "stable", 6, irq) && !EvpSmallStrSetMatch(c, "never", 5, irq);
         }},
    };
}

class Concurrency : public DexilTest, public ::testing::WithParamInterface<Storage> {
protected:
    // The items shared by the collections must be ready before a test creates its collection, and
    // they go only after the test has destroyed it.
    void SetUp() override {
        DexilTest::SetUp();
        EvpInitUint32Collections();
        ASSERT_EQ(EvpInitStringCollectionItems(), STATUS_SUCCESS);
    }
    void TearDown() override {
        EvpUninitStringCollectionItems();
        EvpUninitUint32Collections();
        DexilTest::TearDown();
    }
};

TEST_P(Concurrency, ReadersAlwaysSeeAConsistentSet) {
    const Storage& s = GetParam();
    EV_COLLECTION c = {};
    s.create(&c);
    // A fatal assertion leaves the function at once, so it has to stand before the first thread
    // starts: destroying a std::thread that is still joinable ends the program.
    ASSERT_NE(c.Storage, nullptr);
    s.addStable(&c);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            while (!done.load()) {
                // Reader 0 uses the plain match, readers 1 and 2 the IRQ-safe one. Misses are
                // counted in an atomic and judged after the joins.
                if (!s.check(&c, r != 0)) bad.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            for (int round = 0; round < 600; ++round) s.write(&c, w, round);
        });
    }
    // The writers are joined first so that the readers stay active through all 600 rounds of both;
    // only then does done let them finish.
    for (auto& t : writers) t.join();
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // Looks once more with no thread running, since a value lost in the last round could have
    // escaped the readers.
    EXPECT_TRUE(s.check(&c, true));
    s.destroy(&c);
}

// The storage's name becomes part of the test's name, so it must be unique and made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Storages, Concurrency, ::testing::ValuesIn(Storages()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
