// The wildcard mask tree: syntax, sharing, removal, enumeration, the work
// bound, and a randomised comparison with a backtracking matcher.
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "DexilFixture.h"
#include "runtime/NtStatus.h"
#include "dexil/collections/MaskTree.h"

namespace {

// The STRING borrows the bytes of s and must not outlive it. Lengths are cut to 16 bits, so s has
// to stay below 65536 bytes.
STRING S(const std::string& s) { return {static_cast<u16>(s.size()), static_cast<u16>(s.size()), const_cast<char*>(s.data())}; }

// The merge callback gets only two values and no context pointer, so the count lives in a global.
// A test that reads it sets it to 0 first.
int gMerges;
// Called when a mask is inserted that the tree already holds. The status returned here becomes the
// result of the insertion.
NTSTATUS Merge(u64, u64) {
    ++gMerges;
    return STATUS_DUPLICATE_OBJECTID;
}

// Values are indexes into the test's mask list plus one; the argument of a
// selective removal is the value to drop.
bool Release(u64 value, u64 argument) { return argument == 0 || argument == value; }

// Insert gives each mask its position in masks_ plus one as its value, and Matches turns reported
// values back into texts with v - 1. No mask has the value 0, which leaves 0 free to mean "drop
// everything" in Release. The tree and masks_ therefore have to change together.
class MaskTreeTest : public DexilTest {
protected:
    void SetUp() override {
        DexilTest::SetUp();
        ASSERT_EQ(MaskTreeCreate(&tree_, Merge, Release), STATUS_SUCCESS);
    }
    void TearDown() override {
        MaskTreeDestroy(tree_);
        DexilTest::TearDown();
    }
    // The mask is recorded before the tree is asked, so it stays in masks_ even if the insertion
    // fails. A test that expects a failure calls masks_.pop_back() to bring the list back in line
    // with the tree.
    NTSTATUS Insert(const std::string& mask) {
        masks_.push_back(mask);
        STRING s = S(mask);
        return MaskTreeInsert(tree_, &s, masks_.size());
    }
    // Every mask reported for text, by text.
    std::set<std::string> Matches(const std::string& text, NTSTATUS* status = nullptr) {
        // The values are collected in a set, so a mask reported more than once for a text counts
        // once. The callback returns true to let the walk go on to further masks.
        std::set<u64> values;
        STRING s = S(text);
        NTSTATUS st = MaskTreeMatch(
            tree_, &s,
            [](void* context, u64 value, u8*) {
                static_cast<std::set<u64>*>(context)->insert(value);
                return true;
            },
            &values, nullptr);
        if (status) *status = st;
        std::set<std::string> out;
        // A value that belongs to no recorded mask makes at() throw, which fails the test.
        for (u64 v : values) out.insert(masks_.at(v - 1));
        return out;
    }
    // An unknown mask gives 0, and Release takes 0 as an order to drop every value. Pass only
    // masks that were inserted when the result goes to MaskTreeRemoveAll.
    u64 ValueOf(const std::string& mask) {
        for (size_t i = 0; i < masks_.size(); ++i)
            if (masks_[i] == mask) return i + 1;
        return 0;
    }
    // Lists the nodes in walk order, a parent before its children, with each node's own piece of
    // text and its depth. Nodes that only hold a shared prefix and carry no mask are listed too,
    // so tests can check the exact shape of the tree.
    std::vector<std::pair<std::string, u32>> Enumerate() {
        std::vector<std::pair<std::string, u32>> out;
        MaskTreeEnumerate(
            tree_,
            [](void* context, u64, const STRING* text, u32 depth, u32) {
                static_cast<std::vector<std::pair<std::string, u32>>*>(context)->push_back(
                    {std::string(text->Buffer, text->Length), depth});
                return true;
            },
            &out);
        return out;
    }
    MASK_TREE* tree_ = nullptr;
    std::vector<std::string> masks_;
};

using Set = std::set<std::string>;

TEST_F(MaskTreeTest, StarMasksWithACommonBeginningAreBothReported) {
    ASSERT_EQ(Insert("a*"), STATUS_SUCCESS);
    ASSERT_EQ(Insert("a*b"), STATUS_SUCCESS);
    EXPECT_EQ(Matches("axb"), (Set{"a*", "a*b"}));
    EXPECT_EQ(Matches("ax"), (Set{"a*"}));
    EXPECT_EQ(Matches("b"), Set{});
}

TEST_F(MaskTreeTest, SameMaskTwiceCallsTheMergeCallback) {
    gMerges = 0;
    ASSERT_EQ(Insert("a*b"), STATUS_SUCCESS);
    EXPECT_EQ(Insert("a*b"), STATUS_DUPLICATE_OBJECTID);
    EXPECT_EQ(gMerges, 1);
    // The refused copy would have been value 2. With it off the list, a report of 2 would throw in
    // Matches, so the next check also proves that the first value was kept.
    masks_.pop_back();
    EXPECT_EQ(Matches("axb"), (Set{"a*b"}));
}

TEST_F(MaskTreeTest, CommonPrefixIsSplitIntoASharedNode) {
    Insert("abc");
    Insert("abd");
    auto nodes = Enumerate();
    // The shared "ab" becomes a parent without a value, and only the differing ends hang below it.
    // That is why the text "ab" matches nothing here.
    std::vector<std::pair<std::string, u32>> want = {{"ab", 0}, {"c", 1}, {"d", 1}};
    EXPECT_EQ(nodes, want);
    EXPECT_EQ(Matches("abc"), (Set{"abc"}));
    EXPECT_EQ(Matches("abd"), (Set{"abd"}));
    EXPECT_EQ(Matches("ab"), Set{});
}

TEST_F(MaskTreeTest, TokensOfTheMaskSyntax) {
    Insert("a*b?c");
    auto nodes = Enumerate();
    // A star starts a node and takes the literal bytes after it along, while '?' stands alone. So
    // "a*b?c" gives four nodes, each one level below the last.
    std::vector<std::pair<std::string, u32>> want = {{"a", 0}, {"*b", 1}, {"?", 2}, {"c", 3}};
    EXPECT_EQ(nodes, want);
}

TEST_F(MaskTreeTest, NonPathStarMatchesEverythingIncludingTheEmptyText) {
    Insert("*");
    for (const char* text : {"", "a", "/x/y", "anything at all"}) EXPECT_EQ(Matches(text), (Set{"*"})) << text;
}

struct PathCase {
    const char* mask;
    const char* text;
    bool pathMode;
    bool match;
};

class MaskTreePathMode : public MaskTreeTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(MaskTreePathMode, StarsAndSlashes) {
    const PathCase& c = GetParam();
    // The mode is set while the tree is still empty, so the mask is stored and matched under the
    // same mode.
    MaskTreeSetFlags(tree_, c.pathMode ? MASK_TREE_FLAG_PATH_MODE : 0);
    ASSERT_EQ(Insert(c.mask), STATUS_SUCCESS);
    EXPECT_EQ(Matches(c.text).size(), c.match ? 1u : 0u) << c.mask << " vs " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskTreePathMode,
    ::testing::Values(PathCase{"/usr/*/bin", "/usr/x/bin", true, true},
                      PathCase{"/usr/*/bin", "/usr/x/y/bin", true, false},
                      PathCase{"/usr/**/bin", "/usr/x/bin", true, true},
                      PathCase{"/usr/**/bin", "/usr/x/y/bin", true, true},
                      PathCase{"/usr/*/bin", "/usr/x/y/bin", false, true},
                      PathCase{"/a/*", "/a/b", true, true}, PathCase{"/a/*", "/a/b/c", true, false},
                      PathCase{"/a/*", "/a/b/c", false, true}, PathCase{"/a/?", "/a//", true, false},
                      PathCase{"/a/?", "/a//", false, true},
                      // A later occurrence of the star's segment does not let a
                      // single star cross a '/' it skipped earlier.
                      PathCase{"/a/*x/c", "/a/b/xx/c", true, false},
                      PathCase{"/a/*x/c", "/a/bxx/c", true, true},
                      // After '**' one backslash is skipped, and a '*' right after it.
                      PathCase{"x/**\\*.so", "x/a/b/lib.so", true, true},
                      PathCase{"x/**\\*.so", "x/lib.sx", true, false},
                      PathCase{"x/**\\y", "x/q/y", true, true},
                      PathCase{"x/**\\y", "x/q\\y", true, true},
                      // Outside path mode the backslash is an ordinary byte.
                      PathCase{"x/*\\y", "x/qy", false, false},
                      PathCase{"x/*\\y", "x/q\\y", false, true}));

TEST_F(MaskTreeTest, BackslashRuleAfterDoubleStarShowsInTheTokens) {
    MaskTreeSetFlags(tree_, MASK_TREE_FLAG_PATH_MODE);
    Insert("x/**\\*.so");
    auto nodes = Enumerate();
    // The backslash and the star after it are dropped while the mask is cut up, so "**\*.so" is
    // stored as "**.so". This is why a text without any backslash can match.
    std::vector<std::pair<std::string, u32>> want = {{"x/", 0}, {"**.so", 1}};
    EXPECT_EQ(nodes, want);
}

TEST_F(MaskTreeTest, ALiteralSiblingIsNotRetriedAtALaterPosition) {
    // '*x' retries at later occurrences of 'x'; its sibling 'b' must still
    // only match the whole text "b".
    Insert("*x");
    Insert("b");
    EXPECT_EQ(Matches("xb"), Set{});
    EXPECT_EQ(Matches("b"), (Set{"b"}));
    // "*x" lets its star take the 'b', while the literal mask "b" fails because an 'x' is left
    // over.
    EXPECT_EQ(Matches("bx"), (Set{"*x"}));
}

TEST_F(MaskTreeTest, OverlappingOccurrencesOfAStarSegmentAreTried) {
    Insert("*aa*b");
    EXPECT_EQ(Matches("aaab"), (Set{"*aa*b"}));
    // In "aaab" the first "aa" is followed by another 'a', so "*aab" fits only if the search tries
    // again one byte later, at the overlapping "aa".
    Insert("*aab");
    EXPECT_EQ(Matches("aaab"), (Set{"*aa*b", "*aab"}));
}

TEST_F(MaskTreeTest, RemovalKeepsMasksThatShareAPrefix) {
    for (const char* m : {"abc", "abd", "ab", "ab*", "x"}) ASSERT_EQ(Insert(m), STATUS_SUCCESS) << m;
    // The value selects one mask. The text "abc" still matches afterwards, but only through "ab*".
    MaskTreeRemoveAll(tree_, ValueOf("abc"));
    EXPECT_EQ(Matches("abc"), (Set{"ab*"}));
    EXPECT_EQ(Matches("abd"), (Set{"abd", "ab*"}));
    EXPECT_EQ(Matches("ab"), (Set{"ab", "ab*"}));
    // The node "ab" loses its value but has to stay, because "abd" and "ab*" hang below it.
    MaskTreeRemoveAll(tree_, ValueOf("ab"));
    EXPECT_EQ(Matches("ab"), (Set{"ab*"}));
    EXPECT_EQ(Matches("abd"), (Set{"abd", "ab*"}));
    MaskTreeRemoveAll(tree_, ValueOf("ab*"));
    MaskTreeRemoveAll(tree_, ValueOf("abd"));
    EXPECT_EQ(Matches("abd"), Set{});
    EXPECT_EQ(Matches("x"), (Set{"x"}));
    auto nodes = Enumerate();
    // Nodes left with neither a value nor children must be gone, not just emptied. The same holds
    // for the last one, after which Root is null.
    std::vector<std::pair<std::string, u32>> want = {{"x", 0}};
    EXPECT_EQ(nodes, want);
    MaskTreeRemoveAll(tree_, ValueOf("x"));
    EXPECT_EQ(tree_->Root, nullptr);
    // An empty tree takes masks again.
    EXPECT_EQ(Insert("abc"), STATUS_SUCCESS);
    EXPECT_EQ(Matches("abc"), (Set{"abc"}));
}

TEST_F(MaskTreeTest, FailedNodeAllocationLeavesTheTreeAsItWas) {
    Insert("abc");
    host::FailKmallocCall(2);  // the split's second node
    EXPECT_EQ(Insert("abd"), STATUS_INSUFFICIENT_RESOURCES);
    masks_.pop_back();
    EXPECT_EQ(Matches("abc"), (Set{"abc"}));
    auto nodes = Enumerate();
    // One whole "abc" node shows that the failed split left nothing behind; a half-done one would
    // show "ab" with a child.
    std::vector<std::pair<std::string, u32>> want = {{"abc", 0}};
    EXPECT_EQ(nodes, want);
}

TEST_F(MaskTreeTest, StarHeavyMaskEndsAtTheWorkBoundWithoutAMatch) {
    std::string mask;
    for (int i = 0; i < 40; ++i) mask += "*a";
    mask += "*b";
    Insert(mask);
    Insert("zzz*");
    // The text has no 'b', so no placement of the forty "*a" pieces can succeed. The walk gives up
    // with STATUS_QUOTA_EXCEEDED, which tells the caller that the search was cut short and not
    // finished.
    std::string text(2000, 'a');
    NTSTATUS status;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Matches(text, &status), Set{});
    EXPECT_EQ(status, STATUS_QUOTA_EXCEEDED);
    // A plain text is matched completely.
    EXPECT_EQ(Matches("zzzq", &status), (Set{"zzz*"}));
    EXPECT_EQ(status, STATUS_SUCCESS);
    // The limit covers both matches together and is wide enough for a slow machine; it is there to
    // catch a walk that does not stop at the bound.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(MaskTreeTest, TenThousandLeadingStarMasksStayWithinTheBound) {
    // The fixed seed yields the same masks in every run.
    std::mt19937 rng(17);
    auto word = [&](size_t n) {
        std::string w;
        // The bytes run from '!' (33) to 'z' (122), so '~' (126) never occurs in a mask and can
        // serve as filler in the text. The range does include '*' and '?', which is why some masks
        // are skipped below.
        for (size_t i = 0; i < n; ++i) w += static_cast<char>('!' + rng() % 90);
        return w;
    };
    std::string last;
    for (int i = 0; i < 10000; ++i) {
        std::string m = "*" + word(6) + "*" + word(3);
        if (m.find('?') != std::string::npos || m.find("**") != std::string::npos) continue;
        ASSERT_EQ(Insert(m), STATUS_SUCCESS) << m;
        last = m;
    }
    // A 200-byte text that only the last mask matches.
    size_t star = last.find('*', 1);
    // The text is filler, the piece between the first two stars, more filler, then the rest of the
    // mask at the very end. For a mask with 6 and 3 byte words that is 120 + 6 + 71 + 3 = 200
    // bytes, and the stars take the filler.
    std::string text = std::string(120, '~') + last.substr(1, star - 1);
    text += std::string(200 - text.size() - (last.size() - star - 1), '~') + last.substr(star + 1);
    ASSERT_EQ(text.size(), 200u);
    NTSTATUS status;
    auto got = Matches(text, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_TRUE(got.count(last));
}

TEST_F(MaskTreeTest, WorkItemsThatCannotBeAllocatedAreDroppedAndReported) {
    Insert("a*c");
    Insert("ab*");
    Insert("*b*c");
    host::FailCacheAllocation(1);
    // The first pushed alternative is lost without a leak, and the walk says
    // that its answer is incomplete: a missed mask must not pass for "no
    // match" in a security filter.
    NTSTATUS status;
    auto got = Matches("abc", &status);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    // All three masks fit "abc", so fewer than three reports show that the failed allocation
    // really cost a match.
    EXPECT_LT(got.size(), 3u);
}

// ---- differential test ---------------------------------------------------

// The reference: whole text against whole mask, exact bytes; in path mode a
// single '*' or '?' does not match '/', '**' matches anything.
bool Reference(const std::string& m, size_t mi, const std::string& t, size_t ti, bool path,
               std::map<std::pair<size_t, size_t>, bool>& memo) {
    // The answer depends only on the two positions while mask, text and mode stay the same, so
    // each pair is worked out once. Without the memo, masks with many stars would take exponential
    // time. The map must not be reused for another mask or text, and ReferenceMatch starts a new
    // one each time.
    auto key = std::make_pair(mi, ti);
    auto it = memo.find(key);
    if (it != memo.end()) return it->second;
    bool result;
    if (mi == m.size()) {
        // A used-up mask matches only if the text is used up too, which makes this a whole-text
        // match.
        result = ti == t.size();
    } else if (m[mi] == '*') {
        bool dbl = path && mi + 1 < m.size() && m[mi + 1] == '*';
        size_t next = mi + (dbl ? 2 : 1);
        result = false;
        // k is where the star's share of the text ends, starting with an empty share and growing
        // by one byte per turn.
        for (size_t k = ti; k <= t.size() && !result; ++k) {
            // The byte just added to the share is t[k - 1], and a single star may not take a '/'.
            // For "a*b" on "a/b" in path mode, k = 1 fails on '/' against 'b', and k = 2 would
            // include the '/', so the result is false.
            if (k > ti && path && !dbl && t[k - 1] == '/') break;
            result = Reference(m, next, t, k, path, memo);
        }
    } else if (m[mi] == '?') {
        result = ti < t.size() && !(path && t[ti] == '/') && Reference(m, mi + 1, t, ti + 1, path, memo);
    } else {
        result = ti < t.size() && t[ti] == m[mi] && Reference(m, mi + 1, t, ti + 1, path, memo);
    }
    memo[key] = result;
    return result;
}

bool ReferenceMatch(const std::string& mask, const std::string& text, bool path) {
    std::map<std::pair<size_t, size_t>, bool> memo;
    return Reference(mask, 0, text, 0, path, memo);
}

// The subset where the syntax has no special cases: no '?' right after a
// star, no third star, no backslash, and outside path mode no '**'.
std::string RandomMask(std::mt19937& rng, bool path) {
    const char* alphabet = path ? "ab/*?" : "abc*?";
    std::string m;
    // A mask has 1 to 7 bytes and is never empty. A rejected byte is simply drawn again, so the
    // rules below do not shorten the mask.
    u32 n = 1 + rng() % 7;
    while (m.size() < n) {
        char c = alphabet[rng() % 5];
        // Counts the stars at the end of the mask so far. Path mode allows two in a row and plain
        // mode one; a '?' is refused after any star.
        size_t stars = 0;
        while (stars < m.size() && m[m.size() - 1 - stars] == '*') ++stars;
        if (c == '?' && stars) continue;
        if (c == '*' && stars >= (path ? 2u : 1u)) continue;
        m += c;
    }
    return m;
}

std::string RandomText(std::mt19937& rng, bool path) {
    const char* alphabet = path ? "ab/" : "abc";
    std::string t;
    // The length runs from 0 to 8, so the empty text is probed as well.
    for (u32 n = rng() % 9; n > 0; --n) t += alphabet[rng() % 3];
    return t;
}

class MaskTreeDifferential : public MaskTreeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MaskTreeDifferential, ReportsExactlyTheMasksABacktrackingMatcherAccepts) {
    bool path = GetParam();
    MaskTreeSetFlags(tree_, path ? MASK_TREE_FLAG_PATH_MODE : 0);
    // Each mode has its own fixed seed, so a round number in a failure message leads to the same
    // masks and texts on the next run.
    std::mt19937 rng(path ? 101 : 202);
    for (int round = 0; round < 300; ++round) {
        // The argument 0 makes Release drop every value. Clearing masks_ along with it lets the
        // values of the new round start at 1 again.
        MaskTreeRemoveAll(tree_, 0);
        masks_.clear();
        std::set<std::string> stored;
        // Where several bare stars end at the same place only the first is
        // reported (callers stop at the first report), so rounds with many
        // masks check that the reports are right and none is missing in
        // effect, and single-mask rounds check the exact answer.
        bool single = round % 3 == 0;
        for (u32 n = single ? 1 : 1 + rng() % 25; n > 0; --n) {
            std::string m = RandomMask(rng, path);
            // A repeated mask would reach Merge and come back as an error, so it is skipped before
            // the insertion.
            if (!stored.insert(m).second) continue;
            ASSERT_EQ(Insert(m), STATUS_SUCCESS) << m;
        }
        for (int probe = 0; probe < 60; ++probe) {
            std::string text = RandomText(rng, path);
            Set want;
            for (const auto& m : stored)
                if (ReferenceMatch(m, text, path)) want.insert(m);
            Set got = Matches(text);
            if (single) {
                ASSERT_EQ(got, want) << "text '" << text << "' round " << round;
                continue;
            }
            // No false report is allowed in any round, whatever the number of masks.
            for (const auto& m : got) ASSERT_TRUE(want.count(m)) << m << " reported for '" << text << "'";
            // This catches a text that some mask fits but for which the tree reports nothing, even
            // when every fitting mask ends in a star.
            ASSERT_EQ(got.empty(), want.empty()) << "text '" << text << "' round " << round;
            for (const auto& m : want) {
                // Masks such as "a*" and "ab*" can both end on the same text, and then one may
                // stand in for the other. A mask with any other last byte has to be reported by
                // itself.
                bool bareStarEnd = m.back() == '*';
                if (!bareStarEnd) {
                    ASSERT_TRUE(got.count(m)) << m << " missed for '" << text << "'";
                }
            }
        }
    }
}

// The name generator labels the two runs "plain" and "path" in the test output.
INSTANTIATE_TEST_SUITE_P(Modes, MaskTreeDifferential, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "path" : "plain"); });

}  // namespace
