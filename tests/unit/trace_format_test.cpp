// Translation of Windows trace placeholders into printk format, and printing of
// counted strings. Built twice: with hashed pointers ("%p", the product) and
// with GAZO_DEBUG_RAW_POINTERS ("%px").
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "host/HostBackend.h"
#include "runtime/BugCheck.h"
#include "runtime/DebugCounters.h"
#include "runtime/KernelConstants.h"
#include "runtime/Memory.h"
#include "runtime/TraceFormat.h"

namespace {

#ifdef GAZO_DEBUG_RAW_POINTERS
#define PTR "%px"
#else
#define PTR "%p"
#endif

// Every test starts and must end with the same number of live runtime blocks.
class TraceFormatTest : public testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        host::InstallLogCapture();
        liveAtStart_ = hobix::DebugCounters::Instance().LiveAllocations();
        blocksAtStart_ = host::OutstandingBlocks();
    }
    void TearDown() override {
        EXPECT_EQ(hobix::DebugCounters::Instance().LiveAllocations(), liveAtStart_) << "runtime allocation leaked";
        EXPECT_EQ(host::OutstandingBlocks(), blocksAtStart_) << "kmalloc block leaked";
        hobix::BaseImportTable[hobix::kBaseLogPrint] = 0;
    }

    static std::string Translate(const char* format, const char* function) {
        const hobix::NoWaitString text = hobix::TranslateTraceFormat(format, function);
        EXPECT_EQ(text.size(), std::strlen(text.c_str()));
        return text.c_str();
    }

private:
    u64 liveAtStart_ = 0;
    size_t blocksAtStart_ = 0;
};

struct TranslationCase {
    const char* name;
    const char* format;
    const char* function;
    const char* expected;
};

std::ostream& operator<<(std::ostream& os, const TranslationCase& c) { return os << c.name; }

const TranslationCase kTranslations[] = {
    {"StatusAndGuid", "%!STATUS! %!GUID!", "f", "0x%08x {%pU}"},
    {"FuncThenPointer", "%!FUNC!%p", "PstCreateProcessNotifyCb", "PstCreateProcessNotifyCb" PTR},
    {"FuncTwice", "[%!FUNC!] enter, [%!FUNC!] leave", "Dispatch", "[Dispatch] enter, [Dispatch] leave"},
    {"Int64Hex", "value=%I64X;", "f", "value=0x%08llx;"},
    {"Command", "cmd %!MVORN_COMMAND! done", "f", "cmd {%d} done"},
    {"CountedString", "name=%wZ.", "f", "name=%.*s."},
    {"AdjacentPlaceholders", "%!STATUS!%!STATUS!%wZ%wZ", "f", "0x%08x0x%08x%.*s%.*s"},
    {"PointerNextToGuid", "%p%!GUID!%p", "f", PTR "{%pU}" PTR},
    {"NoPlaceholder", "plain text 100% sure", "f", "plain text 100% sure"},
    {"PrintkPlaceholdersUntouched", "%d %s %llx %u", "f", "%d %s %llx %u"},
    {"Empty", "", "f", ""},
    // The inserted name is not searched again, so a name that looks like the
    // placeholder neither loops nor expands.
    {"NameLooksLikePlaceholder", "<%!FUNC!>", "%!FUNC!", "<%!FUNC!>"},
    // Names are inserted after the placeholder passes, so they stay literal.
    {"NameWithPlaceholderText", "%!FUNC!", "%!STATUS!", "%!STATUS!"},
    {"UnterminatedPlaceholder", "%!STATUS %!FUNC", "f", "%!STATUS %!FUNC"},
};

class TranslationTest : public TraceFormatTest, public testing::WithParamInterface<TranslationCase> {};

TEST_P(TranslationTest, RewritesPlaceholders) {
    EXPECT_EQ(Translate(GetParam().format, GetParam().function), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Formats, TranslationTest, testing::ValuesIn(kTranslations),
                         [](const testing::TestParamInfo<TranslationCase>& info) { return info.param.name; });

TEST_F(TraceFormatTest, AllocatesOnlyWithoutSleeping) {
    // Tracing may run under spin locks: every block must be a no-wait one.
    Translate("%!FUNC! %!STATUS! %I64X %!GUID! and some more text to make it grow past one block, twice over...",
              "AFunctionNameThatIsLongEnoughToForceGrowth");
    ASSERT_FALSE(host::KmallocFlags().empty());
    for (u32 flags : host::KmallocFlags()) EXPECT_EQ(flags, KCONST(GfpNoWait));
}

struct Int64Case {
    unsigned long long value;
    const char* printed;
};

class Int64PrintTest : public TraceFormatTest, public testing::WithParamInterface<Int64Case> {};

TEST_P(Int64PrintTest, PrintsThroughVsnprintfInFull) {
    const std::string format = Translate("%I64X", "f");
    char out[64];
    std::snprintf(out, sizeof(out), format.c_str(), GetParam().value);
    EXPECT_STREQ(out, GetParam().printed);
}

std::ostream& operator<<(std::ostream& os, const Int64Case& c) { return os << c.printed; }

INSTANTIATE_TEST_SUITE_P(Values, Int64PrintTest,
                         testing::Values(Int64Case{0x123456789ull, "0x123456789"}, Int64Case{0x1ull, "0x00000001"},
                                         Int64Case{0xFFFFFFFFFFFFFFFFull, "0xffffffffffffffff"}));

// A format only fails by running out of memory: the failing call must leave
// nothing behind, whichever allocation of the growth sequence it is.
TEST_F(TraceFormatTest, AllocationFailureThrowsAndLeaksNothing) {
    const std::string longName(300, 'n');
    const char* format = "%!FUNC! %!FUNC! %!FUNC! %!FUNC!";
    host::FailKmallocCall(0);
    Translate(format, longName.c_str());
    const size_t allocations = host::KmallocFlags().size();
    ASSERT_GE(allocations, 3u) << "the format should need several growths";
    for (unsigned nth = 1; nth <= allocations; ++nth) {
        SCOPED_TRACE(nth);
        host::FailKmallocCall(nth);
        EXPECT_THROW(hobix::TranslateTraceFormat(format, longName.c_str()), std::bad_alloc);
        EXPECT_EQ(host::OutstandingBlocks(), 0u);
    }
}

TEST_F(TraceFormatTest, FormatBeyondNoWaitLimitStopsWithBugCheck) {
    const std::string huge(hobix::kNoWaitLimit, 'x');
    try {
        hobix::TranslateTraceFormat(huge.c_str(), "f");
        FAIL() << "no bug check";
    } catch (const host::BugCheckRaised& stop) {
        EXPECT_EQ(stop.code, hobix::kBugNoWaitTooLarge);
    }
}

// Growth by doubling must stop at the no-wait limit: a result that still fits
// may not ask for a larger block.
TEST_F(TraceFormatTest, GrowthAboveHalfTheNoWaitLimitStillFits) {
    std::string format(40000, 'x');
    format += "%I64X";
    const hobix::NoWaitString out = hobix::TranslateTraceFormat(format.c_str(), "f");
    EXPECT_EQ(out.size(), 40000u + sizeof("0x%08llx") - 1);
}

// Early messages (imports not yet resolved) have no kernel allocator: the
// translation must not reach for it.
TEST_F(TraceFormatTest, TranslatesBeforeImportsAreResolved) {
    hobix::gImportsResolved = false;
    const uptr kmalloc = hobix::KernelImportTable[hobix::kKKmalloc];
    hobix::KernelImportTable[hobix::kKKmalloc] = 0;
    EXPECT_EQ(Translate("early %!STATUS! in %!FUNC!", "Start"), "early 0x%08x in Start");
    hobix::KernelImportTable[hobix::kKKmalloc] = kmalloc;
    hobix::gImportsResolved = true;
}

TEST_F(TraceFormatTest, TracePrintWithoutSinkDoesNothing) {
    hobix::BaseImportTable[hobix::kBaseLogPrint] = 0;
    hobix::TracePrint("f", "%!STATUS!", 1);
    EXPECT_TRUE(host::KmallocFlags().empty()) << "nothing should even be translated";
}

TEST_F(TraceFormatTest, TracePrintDropsMessageWhenMemoryRunsOut) {
    host::FailKmallocCall(1);
    EXPECT_NO_THROW(hobix::TracePrint("f", "status %!STATUS!", 5));
    EXPECT_EQ(host::CapturedLog(), "");
}

// A buffer of exactly Length bytes: reading one more is an ASan error.
std::unique_ptr<char[]> Unterminated(const char* text) {
    const size_t length = std::strlen(text);
    std::unique_ptr<char[]> buffer(new char[length]);
    std::memcpy(buffer.get(), text, length);
    return buffer;
}

TEST_F(TraceFormatTest, CountedStringPrintsExactlyLengthBytes) {
    auto buffer = Unterminated("helloWORLD");
    STRING text{5, 10, buffer.get()};
    const STRING* asConst = &text;
    hobix::TracePrint("f", "name=%wZ|%wZ.", &text, asConst);
    EXPECT_EQ(host::CapturedLog(), "name=hello|hello.");
}

TEST_F(TraceFormatTest, CountedStringOfFullBufferWithoutTerminator) {
    auto buffer = Unterminated("abc");
    STRING text{3, 3, buffer.get()};
    hobix::TracePrint("f", "[%wZ] %!STATUS!", &text, 0xC0000022u);
    EXPECT_EQ(host::CapturedLog(), "[abc] 0xc0000022");
}

TEST_F(TraceFormatTest, NullCountedStringPrintsNullMarker) {
    STRING noBuffer{4, 4, nullptr};
    hobix::TracePrint("f", "%wZ,%wZ,%d", static_cast<STRING*>(nullptr), &noBuffer, 7);
    EXPECT_EQ(host::CapturedLog(), "(null),(null),7");
}

void NamedTraceSite() { GAZO_TRACE("%!FUNC!: %I64X", 0xABCDEF0123ull); }

TEST_F(TraceFormatTest, TraceMacroNamesTheCallingFunction) {
    NamedTraceSite();
    EXPECT_EQ(host::CapturedLog(), "NamedTraceSite: 0xabcdef0123");
}

}  // namespace
