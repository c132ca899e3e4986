// Capturing and printing stack traces against fake kernel routines: the
// newer array-based and the older record-based captures, the symbol printer
// being optional, and the dump's failure messages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/HostBackend.h"
#include "kernel/StackTrace.h"
#include "runtime/Imports.h"

extern "C" void HobixPreemptDisable(void) {}
extern "C" void HobixPreemptEnable(void) {}

namespace {

using hobix::KernelImportTable;
using testing::HasSubstr;

// RecordCapture receives this through a bare address, so field order and sizes must agree with
// what the caller builds: two 32-bit counts, the pointer at byte 8, then `skip` at byte 16.
struct LegacyRecord {
    u32 numberOfEntries;
    u32 maxEntries;
    u64* entries;
    u32 skip;
};

// The fakes are plain functions without a context argument, so they report what they were given,
// and take their frame count, through globals that SetUp resets.
u32 gSeenMax;
u32 gSeenSkip;
u32 gEntriesToReport;

unsigned int ArrayCapture(unsigned long* entries, unsigned int max, unsigned int skip) {
    gSeenMax = max;
    gSeenSkip = skip;
    // Addresses start at 0x1000 here and at 0x2000 in the record form, so a test can tell from the
    // entries which capture ran.
    for (u32 i = 0; i < gEntriesToReport && i < max; ++i) entries[i] = 0x1000 + i;
    return gEntriesToReport < max ? gEntriesToReport : max;
}

// This form takes no skip count. The odd value 77 leaves a mark in gSeenSkip, so a later 0 there
// must come from the record form.
unsigned int ArrayUserCapture(unsigned long* entries, unsigned int max) { return ArrayCapture(entries, max, 77); }

void RecordCapture(LegacyRecord* record) {
    gSeenMax = record->maxEntries;
    gSeenSkip = record->skip;
    for (u32 i = 0; i < gEntriesToReport && i < record->maxEntries; ++i) record->entries[i] = 0x2000 + i;
    record->numberOfEntries = gEntriesToReport;
}

// The kernel's printer writes up to its symbol-length limit (KSYM_SYMBOL_LEN,
// 666 on Debian's kernels and in host/KernelConstants.S), NUL included.
constexpr size_t kKsymSymbolLen = 666;

int FakeSprintSymbol(char* buffer, unsigned long address) {
    return snprintf(buffer, kKsymSymbolLen, "fn_%lx+0x0/0x10", address);
}

// A name that fills the printer's whole limit, as a long symbol in a module
// with a long name can.
int FakeSprintSymbolAtTheLimit(char* buffer, unsigned long) {
    // Fills 665 characters and puts the NUL at index 665, so a caller's buffer needs all 666
    // bytes.
    memset(buffer, 'n', kKsymSymbolLen - 1);
    buffer[kKsymSymbolLen - 1] = '\0';
    return static_cast<int>(kKsymSymbolLen - 1);
}

class StackTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        host::InstallLogCapture();
        gSeenMax = gSeenSkip = 0;
        gEntriesToReport = 3;
        // Both generations of capture are present by default, and a test clears the newer entry to
        // force the older path. The table holds plain addresses, so each fake's signature must
        // match the call made through it.
        KernelImportTable[hobix::kKStackTraceSave] = reinterpret_cast<uptr>(&ArrayCapture);
        KernelImportTable[hobix::kKSaveStackTrace] = reinterpret_cast<uptr>(&RecordCapture);
        KernelImportTable[hobix::kKStackTraceSaveUser] = reinterpret_cast<uptr>(&ArrayUserCapture);
        KernelImportTable[hobix::kKSaveStackTraceUser] = reinterpret_cast<uptr>(&RecordCapture);
        // No symbol printer by default; tests that want names install one.
        KernelImportTable[hobix::kKSprintSymbol] = 0;
    }
    void TearDown() override {
        EXPECT_EQ(host::OutstandingBlocks(), 0u);
        // The import table is global, so leftover fakes would be called by later tests in the same
        // program.
        for (int i : {hobix::kKStackTraceSave, hobix::kKSaveStackTrace, hobix::kKStackTraceSaveUser,
                      hobix::kKSaveStackTraceUser, hobix::kKSprintSymbol})
            KernelImportTable[i] = 0;
    }
};

TEST_F(StackTraceTest, NewerCaptureGetsMaxAndSkip) {
    u64 entries[8] = {};
    EXPECT_EQ(hobix::SaveStackTrace(entries, 8, 2), 3u);
    EXPECT_EQ(gSeenMax, 8u);
    EXPECT_EQ(gSeenSkip, 2u);
    EXPECT_EQ(entries[2], 0x1002u);
}

TEST_F(StackTraceTest, OlderCaptureThroughTheRecord) {
    // A zero entry means the kernel lacks the routine, which makes SaveStackTrace fall back to the
    // record form.
    KernelImportTable[hobix::kKStackTraceSave] = 0;
    u64 entries[8] = {};
    EXPECT_EQ(hobix::SaveStackTrace(entries, 8, 5), 3u);
    EXPECT_EQ(gSeenMax, 8u);
    EXPECT_EQ(gSeenSkip, 5u);
    EXPECT_EQ(entries[0], 0x2000u);
}

TEST_F(StackTraceTest, UserCaptureBothForms) {
    u64 entries[4] = {};
    EXPECT_EQ(hobix::SaveUserStackTrace(entries, 4), 3u);
    EXPECT_EQ(entries[1], 0x1001u);
    KernelImportTable[hobix::kKStackTraceSaveUser] = 0;
    EXPECT_EQ(hobix::SaveUserStackTrace(entries, 4), 3u);
    // The array form left 77 here, so 0 proves that the record was filled in with no frames to
    // skip.
    EXPECT_EQ(gSeenSkip, 0u);
    EXPECT_EQ(entries[1], 0x2001u);
}

TEST_F(StackTraceTest, WithoutSymbolPrinterFramesHaveEmptyParentheses) {
    hobix::DumpCurrentStack("dbg", 1);
    // The dump asks for at most 96 frames and hands on the caller's skip count unchanged.
    EXPECT_EQ(gSeenMax, 96u);
    EXPECT_EQ(gSeenSkip, 1u);
    const std::string& log = host::CapturedLog();
    EXPECT_THAT(log, HasSubstr("6I: [gazo] dbg: Stack trace:\n"));
    EXPECT_THAT(log, HasSubstr("6I: [gazo] dbg:    Frame 00: 0x1000 ()\n"));
    EXPECT_THAT(log, HasSubstr("6I: [gazo] dbg:    Frame 02: 0x1002 ()\n"));
    // The fake reports three frames, numbered 00 to 02, so the unused room in the 96 entries must
    // not be printed.
    EXPECT_THAT(log, testing::Not(HasSubstr("Frame 03")));
}

TEST_F(StackTraceTest, SymbolPrinterNamesEveryFrame) {
    KernelImportTable[hobix::kKSprintSymbol] = reinterpret_cast<uptr>(&FakeSprintSymbol);
    // PrintStackTrace takes ready-made entries, so this needs no capture at all.
    const u64 entries[2] = {0xabc, 0xdef};
    hobix::PrintStackTrace("vorn", entries, 2);
    EXPECT_THAT(host::CapturedLog(), HasSubstr("vorn:    Frame 00: 0xabc (fn_abc+0x0/0x10)\n"));
    EXPECT_THAT(host::CapturedLog(), HasSubstr("vorn:    Frame 01: 0xdef (fn_def+0x0/0x10)\n"));
}

TEST_F(StackTraceTest, SymbolTextAtThePrintersLimitIsPrintedWhole) {
    KernelImportTable[hobix::kKSprintSymbol] = reinterpret_cast<uptr>(&FakeSprintSymbolAtTheLimit);
    const u64 entries[1] = {0xabc};
    hobix::PrintStackTrace("vorn", entries, 1);
    // Expects all 665 characters plus the closing parenthesis and newline, so a shortened name or
    // line fails.
    EXPECT_THAT(host::CapturedLog(), HasSubstr("Frame 00: 0xabc (" + std::string(kKsymSymbolLen - 1, 'n') + ")\n"));
}

TEST_F(StackTraceTest, NoEntriesIsAnError) {
    gEntriesToReport = 0;
    hobix::DumpCurrentStack("dbg", 0);
    EXPECT_THAT(host::CapturedLog(), HasSubstr("3E: [gazo] dbg: Cannot retrieve the stack trace for current task!\n"));
    // The header must not appear before the frame count is known to be non-zero.
    EXPECT_THAT(host::CapturedLog(), testing::Not(HasSubstr("Stack trace:")));
}

TEST_F(StackTraceTest, FailedAllocationIsCritical) {
    host::FailKmallocCall(1);
    hobix::DumpCurrentStack("dbg", 0);
    EXPECT_THAT(host::CapturedLog(), HasSubstr("2C: [gazo] dbg: Cannot alloc memory for stacktrace!\n"));
    // Still the value from SetUp, so the capture was never called without a buffer to write to.
    EXPECT_EQ(gSeenMax, 0u);
}

}  // namespace
