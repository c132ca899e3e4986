// Comparison, upper-casing and copying of counted byte strings.
#include <gtest/gtest.h>

#include <string>

#include "host/HostBackend.h"
#include "kernel/CountedString.h"
#include "runtime/DebugCounters.h"
#include "runtime/Memory.h"

namespace {

// The result points into the text and owns nothing, so the string must outlive it and must not be
// resized meanwhile. Length and MaximumLength both equal the size; the terminator of std::string
// is not counted. The lengths are 16 bits wide, which limits the text to 65535 bytes.
STRING View(std::string& text) {
    return STRING{static_cast<u16>(text.size()), static_cast<u16>(text.size()), text.data()};
}

struct EqualCase {
    std::string a, b;
    bool caseInsensitive;
    bool equal;
};

// Found by the test framework through the namespace of its argument; it describes the parameters
// of a failing case.
void PrintTo(const EqualCase& c, std::ostream* out) {
    *out << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b)
         << (c.caseInsensitive ? " folded" : " exact");
}

class RtlEqualStringCase : public ::testing::TestWithParam<EqualCase> {};

TEST_P(RtlEqualStringCase, ComparesLengthThenBytes) {
    // A copy, because GetParam gives a const reference and View needs strings it can point into as
    // writable.
    EqualCase c = GetParam();
    const STRING a = View(c.a), b = View(c.b);
    EXPECT_EQ(RtlEqualString(&a, &b, c.caseInsensitive), c.equal);
    EXPECT_EQ(RtlEqualString(&b, &a, c.caseInsensitive), c.equal) << "not symmetric";
}

// '@' is 0x40 and '`' is 0x60, the same distance of 0x20 as between 'A' and 'a', so folding by
// that bit alone would wrongly make them equal. Strings with an embedded NUL are built with an
// explicit length, since the plain constructor would stop at the NUL. The 17-byte strings fill two
// eight-byte words and leave one byte over, which is where the last case differs.
INSTANTIATE_TEST_SUITE_P(
    Cases, RtlEqualStringCase,
    ::testing::Values(EqualCase{"Abc", "aBC", true, true}, EqualCase{"Abc", "aBC", false, false},
                      EqualCase{"abc", "abc", false, true}, EqualCase{"", "", false, true},
                      EqualCase{"abc", "abcd", true, false}, EqualCase{"abc", "ab", false, false},
                      // Only letters fold: '@'/'`' and '['/'{' differ by the case bit too.
                      EqualCase{"@[", "`{", true, false}, EqualCase{"\xE9", "\xC9", true, false},
                      EqualCase{"\xE9\xFF", "\xE9\xFF", false, true}, EqualCase{"a\xE9z", "A\xE9Z", true, true},
                      // Embedded NULs are bytes like any other.
                      EqualCase{std::string("a\0b", 3), std::string("a\0c", 3), false, false},
                      EqualCase{std::string("a\0b", 3), std::string("A\0B", 3), true, true},
                      // Past the first word: differences in the tail, and case in both.
                      EqualCase{"abcdefghX", "abcdefghY", true, false},
                      EqualCase{"abcdefghijklmnopq", "ABCDEFGHIJKLMNOPQ", true, true},
                      EqualCase{"abcdefghijklmnopq", "abcdefghIjklmnopq", false, false},
                      EqualCase{"abcdefghijklmnopq", "abcdefgh!jklmnopq", true, false},
                      EqualCase{"abcdefghijklmnopq", "abcdefghijklmnopr", true, false}));

TEST(RtlEqualString, LengthNotTerminatorBoundsTheComparison) {
    std::string a = "abcX", b = "abcY";
    STRING x = View(a), y = View(b);
    // With the length cut to 3, the differing fourth bytes lie outside both strings, although no
    // NUL stands before them.
    x.Length = y.Length = 3;
    EXPECT_TRUE(RtlEqualString(&x, &y, false));
}

// When RtlUpcaseString is told to allocate, the new buffer belongs to the caller. The counter
// compared in TearDown catches a test that does not free it.
class RtlUpcaseStringTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        liveAtStart_ = hobix::DebugCounters::Instance().LiveAllocations();
    }
    void TearDown() override { EXPECT_EQ(hobix::DebugCounters::Instance().LiveAllocations(), liveAtStart_); }
    u64 liveAtStart_ = 0;
};

TEST_F(RtlUpcaseStringTest, ChangesOnlyTheLettersAToZ) {
    struct Case {
        std::string in, out;
    };
    for (Case c : {Case{"\x61\xE9\x7A", "\x41\xE9\x5A"}, Case{"`az{@AZ[", "`AZ{@AZ["}, Case{"", ""}}) {
        // The filler shows which bytes were written: the one just after the result must still be
        // 0x7F. For the empty string that is byte 0, so nothing may be written at all.
        std::string buffer(16, '\x7F');
        STRING dest{0, static_cast<u16>(buffer.size()), buffer.data()};
        const STRING src = View(c.in);
        ASSERT_EQ(RtlUpcaseString(&dest, &src, false), 0);
        EXPECT_EQ(std::string(dest.Buffer, dest.Length), c.out);
        EXPECT_EQ(dest.MaximumLength, buffer.size());
        EXPECT_EQ(buffer[c.out.size()], '\x7F') << "no terminator is written";
    }
    // Runs through each possible byte value once. A MaximumLength of 256 for 256 source bytes also
    // shows that no room for a terminator is required.
    std::string all(256, '\0'), upper(256, '\0');
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    STRING dest{0, 256, upper.data()};
    const STRING src{256, 256, all.data()};
    ASSERT_EQ(RtlUpcaseString(&dest, &src, false), 0);
    for (int i = 0; i < 256; ++i) {
        const int expected = (i >= 'a' && i <= 'z') ? i - 0x20 : i;
        // The cast keeps bytes from 0x80 up positive where char is signed; 0xE9 would otherwise
        // compare as -23.
        EXPECT_EQ(static_cast<u8>(upper[i]), expected) << "byte " << i;
    }
}

TEST_F(RtlUpcaseStringTest, WorksWithTheSourceAsDestination) {
    std::string text = "mIxEd\xE9";
    STRING s = View(text);
    ASSERT_EQ(RtlUpcaseString(&s, &s, false), 0);
    EXPECT_EQ(text, "MIXED\xE9");

    text = "lower";
    s = View(text);
    // Here the same STRING is source and destination while a new buffer is allocated. Its Buffer
    // field moves to the new block and the old text stays in lower case.
    ASSERT_EQ(RtlUpcaseString(&s, &s, true), 0);
    EXPECT_NE(s.Buffer, text.data());
    EXPECT_EQ(std::string(s.Buffer, s.Length), "LOWER");
    EXPECT_EQ(text, "lower");
    // s.Buffer is the block from the call, not the text's own storage, so it must be freed here.
    hobix::MemFree(s.Buffer);
}

TEST_F(RtlUpcaseStringTest, AllocateGivesAnExactlySizedBuffer) {
    std::string text = "hello";
    const STRING src = View(text);
    // A destination with no buffer and no capacity will do, because its old MaximumLength sets no
    // limit when the call allocates.
    STRING dest{0, 0, nullptr};
    ASSERT_EQ(RtlUpcaseString(&dest, &src, true), 0);
    ASSERT_NE(dest.Buffer, nullptr);
    EXPECT_NE(dest.Buffer, text.data());
    EXPECT_EQ(dest.Length, 5);
    EXPECT_EQ(dest.MaximumLength, 5);
    EXPECT_EQ(std::string(dest.Buffer, dest.Length), "HELLO");
    EXPECT_EQ(text, "hello");
    hobix::MemFree(dest.Buffer);
}

TEST_F(RtlUpcaseStringTest, FailuresLeaveTheDestinationAlone) {
    struct Case {
        const char* name;
        bool allocate;
        u16 destMaximum;
        u32 status;
    };
    // In the first case 8 bytes would be enough for "hello", so only the failed allocation can be
    // the cause. In the second nothing is allocated and 4 bytes are too few for 5.
    for (const Case& c : {Case{"no memory", true, 8, 0xC0000017u}, Case{"too small", false, 4, 0x80000005u}}) {
        std::string text = "hello", buffer(8, '\x7F');
        const STRING src = View(text);
        STRING dest{2, c.destMaximum, buffer.data()};
        host::FailKmallocCall(1);
        EXPECT_EQ(static_cast<u32>(RtlUpcaseString(&dest, &src, c.allocate)), c.status) << c.name;
        // Disarms the failure so that it cannot reach a later case or test.
        host::FailKmallocCall(0);
        EXPECT_EQ(dest.Length, 2) << c.name;
        EXPECT_EQ(dest.MaximumLength, c.destMaximum) << c.name;
        EXPECT_EQ(dest.Buffer, buffer.data()) << c.name;
        EXPECT_EQ(buffer, std::string(8, '\x7F')) << c.name;
    }
}

// The expected count is the smaller of the two lengths, and a terminator is expected only if that
// leaves a byte free: 10 into 11 puts a NUL at index 10, 10 into 10 puts none.
struct CopyCase {
    u16 sourceLength;
    u16 destMaximum;
    u16 copied;
    bool terminated;
};

void PrintTo(const CopyCase& c, std::ostream* out) {
    *out << c.sourceLength << " bytes into MaximumLength " << c.destMaximum;
}

class RtlCopyStringCase : public ::testing::TestWithParam<CopyCase> {};

TEST_P(RtlCopyStringCase, CopiesWhatFitsAndTerminatesOnlyWithRoom) {
    const CopyCase& c = GetParam();
    std::string source = std::string("0123456789abcdef").substr(0, c.sourceLength);
    // Twenty bytes exceed the largest MaximumLength used, 16, so a write past the limit lands in
    // filler that is checked.
    std::string buffer(20, '\x7F');
    const STRING src = View(source);
    // The old length of 7 is stale on purpose: the call must replace it, not add to it.
    STRING dest{7, c.destMaximum, buffer.data()};
    RtlCopyString(&dest, &src);
    EXPECT_EQ(dest.Length, c.copied);
    EXPECT_EQ(dest.MaximumLength, c.destMaximum);
    EXPECT_EQ(buffer.substr(0, c.copied), source.substr(0, c.copied));
    EXPECT_EQ(buffer[c.copied], c.terminated ? '\0' : '\x7F');
    // Beyond the terminator's place nothing may change, so the rest of the destination is not
    // padded.
    EXPECT_EQ(buffer.substr(c.copied + 1), std::string(20 - c.copied - 1, '\x7F'));
}

INSTANTIATE_TEST_SUITE_P(Cases, RtlCopyStringCase,
                         ::testing::Values(CopyCase{10, 10, 10, false}, CopyCase{10, 11, 10, true},
                                           CopyCase{10, 4, 4, false}, CopyCase{3, 16, 3, true},
                                           CopyCase{0, 5, 0, true}, CopyCase{0, 0, 0, false}));

// Only Length changes. Unlike an empty source with room left, a null one writes no terminator, so
// the 'k' survives.
TEST(RtlCopyString, NullSourceEmptiesTheDestination) {
    std::string buffer = "keep";
    STRING dest = View(buffer);
    RtlCopyString(&dest, nullptr);
    EXPECT_EQ(dest.Length, 0);
    EXPECT_EQ(dest.MaximumLength, 4);
    EXPECT_EQ(buffer, "keep");
}

}  // namespace
