// The backwards-built path buffer: growth keeps the text, the 65535-byte
// limit, and allocation failures.
#include <gtest/gtest.h>

#include <string>

#include "host/HostBackend.h"
#include "kernel/PathBuffer.h"

namespace {

using hobix::PathBuffer;

class PathBufferTest : public ::testing::Test {
protected:
    void SetUp() override { host::InstallMemoryImports(); }
    // Runs after the test body has returned and its local buffer has been destroyed, so a block
    // still counted here is a leak.
    void TearDown() override { EXPECT_EQ(host::OutstandingBlocks(), 0u); }
};

TEST_F(PathBufferTest, PrependsInFrontAndCountsTheText) {
    PathBuffer buffer;
    ASSERT_TRUE(buffer.Init());
    EXPECT_TRUE(buffer.Empty());
    ASSERT_EQ(buffer.Prepend("a", 1), PathBuffer::Result::kOk);
    // Parts go in from last to first: "a", "/", "usb", "/" reads as "/usb/a".
    ASSERT_EQ(buffer.Prepend("/", 1), PathBuffer::Result::kOk);
    ASSERT_EQ(buffer.Prepend("usb", 3), PathBuffer::Result::kOk);
    ASSERT_EQ(buffer.Prepend("/", 1), PathBuffer::Result::kOk);
    EXPECT_EQ(std::string(buffer.Text()), "/usb/a");
    EXPECT_EQ(buffer.Length(), 6u);
    buffer.Clear();
    EXPECT_TRUE(buffer.Empty());
    EXPECT_EQ(std::string(buffer.Text()), "");
}

TEST_F(PathBufferTest, GrowsPastTheFirstPageKeepingTheText) {
    PathBuffer buffer;
    ASSERT_TRUE(buffer.Init());
    const std::string name(200, 'd');
    std::string expected;
    // Each round adds 201 bytes, so the text ends at 5025 bytes and no longer fits one 4096-byte
    // page.
    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(buffer.Prepend(name.data(), 200), PathBuffer::Result::kOk);
        ASSERT_EQ(buffer.Prepend("/", 1), PathBuffer::Result::kOk);
        expected = "/" + name + expected;
    }
    EXPECT_EQ(buffer.Length(), expected.size());
    EXPECT_EQ(std::string(buffer.Text()), expected);
}

TEST_F(PathBufferTest, TextOf65534BytesFitsAndOneMoreIsTooLong) {
    PathBuffer buffer;
    ASSERT_TRUE(buffer.Init());
    const std::string chunk(1000, 'x');
    u32 total = 0;
    while (total + 1000 <= 65534) {
        ASSERT_EQ(buffer.Prepend(chunk.data(), 1000), PathBuffer::Result::kOk);
        total += 1000;
    }
    // The loop stops after 65 chunks, at 65000 bytes, which leaves 534. With the closing NUL the
    // full text takes exactly 65535 bytes.
    const u32 rest = 65534 - total;
    ASSERT_EQ(buffer.Prepend(chunk.data(), rest), PathBuffer::Result::kOk);
    EXPECT_EQ(buffer.Length(), 65534u);
    EXPECT_EQ(buffer.Prepend("/", 1), PathBuffer::Result::kTooLong);
    // A refused prepend must not change the length.
    EXPECT_EQ(buffer.Length(), 65534u);
}

TEST_F(PathBufferTest, FailedGrowthLeavesTheTextIntact) {
    PathBuffer buffer;
    ASSERT_TRUE(buffer.Init());
    const std::string chunk(4000, 'y');
    ASSERT_EQ(buffer.Prepend(chunk.data(), 4000), PathBuffer::Result::kOk);
    // Armed only after Init and the first prepend have succeeded, so the failure hits the growth:
    // 4000 + 200 bytes exceed a 4096-byte page.
    host::FailKmallocCall(1);
    EXPECT_EQ(buffer.Prepend(chunk.data(), 200), PathBuffer::Result::kNoMemory);
    EXPECT_EQ(std::string(buffer.Text()), chunk);
}

// A path longer than the caller's storage moves to allocated memory; the
// storage itself is never freed (ASan reports a free of the stack).
TEST_F(PathBufferTest, CallerStorageIsUsedThenOutgrownWithoutBeingFreed) {
    char storage[16];
    PathBuffer buffer;
    buffer.Init(storage, sizeof(storage));
    ASSERT_EQ(buffer.Prepend("/usr/bin", 8), PathBuffer::Result::kOk);
    // The NUL takes the last byte, index 15, so eight characters start at index 7. Pointing into
    // `storage` proves nothing was copied elsewhere.
    EXPECT_EQ(buffer.Text(), storage + sizeof(storage) - 1 - 8);
    EXPECT_EQ(host::OutstandingBlocks(), 0u);
    const std::string name(40, 'n');
    ASSERT_EQ(buffer.Prepend(name.data(), 40), PathBuffer::Result::kOk);
    EXPECT_EQ(std::string(buffer.Text()), name + "/usr/bin");
    // 48 characters and a NUL exceed 16 bytes, hence one allocated block. TearDown then checks
    // that the buffer's destructor released it.
    EXPECT_EQ(host::OutstandingBlocks(), 1u);
}

TEST_F(PathBufferTest, FailedFirstAllocation) {
    host::FailKmallocCall(1);
    PathBuffer buffer;
    // The destructor still runs on this uninitialised buffer and must cope with having no memory.
    EXPECT_FALSE(buffer.Init());
}

}  // namespace
