// Filter-manager file calls over a fake kernel read: a read at an offset
// leaves the caller's offset alone, errors become 0xC0000010 with their log
// line, and set-information refuses every rename.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fltmgr/callbacks/FltFileCalls.h"
#include "host/HostBackend.h"
#include "runtime/Imports.h"
#include "runtime/NtStatus.h"

namespace {

using fltmgr::FltReadFile;
using fltmgr::FltSetInformationFile;

// Exercises FltReadFile and FltSetInformationFile without a kernel. The fixture puts
// FakeKernelRead into the import table, so a read is served from this 16-byte string, and gReadAt
// records the position that arrived. Setting gReadError makes the fake fail before it records or
// copies anything. SetUp resets both globals, because they outlive a single test.
const std::string kContent = "0123456789abcdef";
long gReadError = 0;
s64 gReadAt = -1;

// kernel_read: reads at *position and advances it, as the kernel does.
long FakeKernelRead(void*, void* buffer, unsigned long count, s64* position) {
    // Returns ahead of the gReadAt update, so a failed read leaves the recorded position as it
    // was.
    if (gReadError) return gReadError;
    gReadAt = *position;
    // This check also protects the unsigned subtraction below: at position 100, 16 - 100 would
    // wrap to a huge count.
    if (*position >= static_cast<s64>(kContent.size())) return 0;
    const size_t n = std::min<size_t>(count, kContent.size() - *position);
    std::memcpy(buffer, kContent.data() + *position, n);
    *position += n;
    return static_cast<long>(n);
}

class FileCallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::InstallLogCapture();
        // Must be in place before the first FltReadFile, which reaches the kernel read through
        // this slot.
        hobix::KernelImportTable[hobix::kKKernelRead] = reinterpret_cast<uptr>(&FakeKernelRead);
        gReadError = 0;
        gReadAt = -1;
    }
    int file_ = 0;
};

TEST_F(FileCallsTest, ReadAtAnOffsetLeavesTheCallersOffset) {
    char buffer[8] = {};
    s64 offset = 10;
    u32 read = 0;
    ASSERT_EQ(FltReadFile(nullptr, &file_, &offset, 4, buffer, 0, &read), STATUS_SUCCESS);
    EXPECT_EQ(gReadAt, 10);
    EXPECT_EQ(std::string(buffer, read), "abcd");
    // The fake advances the position it is given to 14, so an unchanged 10 shows that FltReadFile
    // passed a copy.
    EXPECT_EQ(offset, 10) << "the caller's offset moved";
}

TEST_F(FileCallsTest, ReadWithoutOffsetStartsAtZero) {
    char buffer[4] = {};
    u32 read = 0;
    ASSERT_EQ(FltReadFile(nullptr, &file_, nullptr, 4, buffer, 0, &read), STATUS_SUCCESS);
    EXPECT_EQ(gReadAt, 0);
    EXPECT_EQ(std::string(buffer, read), "0123");
}

TEST_F(FileCallsTest, ReadPastTheEndReadsNothing) {
    char buffer[4];
    s64 offset = 100;
    // Starts nonzero so that the 0 expected below must have been written by the call.
    u32 read = 7;
    EXPECT_EQ(FltReadFile(nullptr, &file_, &offset, 4, buffer, 0, &read), STATUS_SUCCESS);
    EXPECT_EQ(read, 0u);
}

TEST_F(FileCallsTest, FailuresAreReportedAndLogged) {
    char buffer[4];
    u32 read = 7;
    // gReadError is still 0 here, so the -22 in the log comes from the null buffer and not from an
    // injected failure.
    EXPECT_EQ(FltReadFile(nullptr, &file_, nullptr, 4, nullptr, 0, &read), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_NE(host::CapturedLog().find("with error -22"), std::string::npos);
    gReadError = -5;
    EXPECT_EQ(FltReadFile(nullptr, &file_, nullptr, 4, buffer, 0, &read), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_NE(host::CapturedLog().find("fltmgr: Can't read file"), std::string::npos);
    EXPECT_NE(host::CapturedLog().find("with error -5"), std::string::npos);
    // Neither failure touches the byte count, unlike a successful read of nothing, which stores 0.
    EXPECT_EQ(read, 7u);
}

TEST_F(FileCallsTest, SetInformationNeverRenames) {
    int sb = 0;
    u8 info[32] = {};
    EXPECT_EQ(FltSetInformationFile(nullptr, &file_, info, 32, 10), STATUS_INVALID_PARAMETER_1);
    EXPECT_EQ(FltSetInformationFile(&sb, nullptr, info, 32, 10), STATUS_INVALID_PARAMETER_2);
    EXPECT_EQ(FltSetInformationFile(&sb, &file_, nullptr, 32, 10), STATUS_INVALID_PARAMETER_3);
    // Class 10 is refused whatever the length; 4096 exceeds the 32-byte buffer, so the refusal
    // must come without reading that far.
    for (u32 length : {0u, 32u, 4096u})
        EXPECT_EQ(FltSetInformationFile(&sb, &file_, info, length, 10), STATUS_INFO_LENGTH_MISMATCH) << length;
    EXPECT_EQ(FltSetInformationFile(&sb, &file_, info, 32, 4), STATUS_NOT_IMPLEMENTED);
}

}  // namespace
