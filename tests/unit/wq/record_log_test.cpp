// The record log's single-threaded behaviour: sizes, limits, reads into
// short buffers, cancellation, discarding and page reclaim.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "dexil/events/RecordLog.h"
#include "kernel/Scheduler.h"
#include "runtime/CpuState.h"
#include "host/HostBackend.h"
#include "host/HostScheduler.h"
#include "wq/HostPages.h"

namespace {

// Drives the record log through its Dlp calls on a host-side backend that counts live pages and
// can make page allocation fail. The fixture gives each test a fresh log; tests write records
// through a fill callback, read them into a vector and compare status, byte count and bytes.
// Teardown destroys the log before it checks that nothing is still allocated. Two tests put a
// reader on a second thread, one to cancel its wait and one to wake it without data.
constexpr NTSTATUS kInvalidParameter = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS kNoResources = static_cast<NTSTATUS>(0xC000009Au);
constexpr NTSTATUS kBufferOverflow = static_cast<NTSTATUS>(0x80000005u);
constexpr NTSTATUS kCancelled = static_cast<NTSTATUS>(0xC0000120u);
constexpr NTSTATUS kNotFound = static_cast<NTSTATUS>(0xC0000225u);
constexpr NTSTATUS kTimeout = 0x102;

// Fills with a byte pattern; the first word gets garbage the commit replaces.
void FillPattern(void* record, u32 size, void* context) {
    // The seed travels in the pointer value itself, so no object has to outlive the write call.
    const u8 seed = static_cast<u8>(reinterpret_cast<uptr>(context));
    u8* bytes = static_cast<u8*>(record);
    // Byte i is seed + i cut to eight bits, which a test can recompute from the index alone: with
    // seed 3, byte 4 is 7 and byte 253 wraps to 0.
    for (u32 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(seed + i);
    // Writes four bytes whatever size says, so the callback fits only records of at least four
    // bytes.
    std::memset(bytes, 0x5A, 4);
}

void* Seed(u8 seed) { return reinterpret_cast<void*>(static_cast<uptr>(seed)); }

class RecordLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        host::InstallSchedulerImports();
        // The call takes no log, so a value left by an earlier test is replaced before this test's
        // log exists.
        host::FailPageAllocation(0);
        ASSERT_EQ(DlpCreateLog(&log_), 0);
    }
    // The counts are read after the destroy because several tests leave unread records behind, and
    // their pages go only with the log.
    void TearDown() override {
        DlpDestroyLog(log_);
        EXPECT_EQ(host::LivePageBlocks(), 0u);
        EXPECT_EQ(host::OutstandingBlocks(), 0u);
    }
    // The timeout is relative and in 100-ns units, hence negative: the default -10 * 10000 is 10
    // ms. Taking it by value gives the log an address to read without exposing a caller's
    // variable.
    NTSTATUS Read(std::vector<u8>& buffer, u32* returned, s64 timeout = -10 * 10000) {
        return DlpReadRecords(log_, buffer.data(), static_cast<u32>(buffer.size()), returned, 0, 0, &timeout);
    }
    DLP_LOG* log_ = nullptr;
};

TEST_F(RecordLogTest, RecordSizes) {
    struct Case {
        u32 size;
        NTSTATUS expected;
    };
    // The limits are tried on both sides: 3 fails where 4 passes, and 0x1FFE1 fails where 0x1FFE0
    // passes. The upper one is a 0x20000-byte page less 0x20 bytes.
    const Case cases[] = {{0, kInvalidParameter}, {3, kInvalidParameter}, {0x1FFE1, kInvalidParameter},
                          {4, 0}, {0x1FFE0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(DlpWriteRecord(log_, c.size, FillPattern, Seed(1)), c.expected) << "size " << c.size;
    }
    EXPECT_EQ(DlpGetMaxRecordSize(), 0x1FFE0u);
}

TEST_F(RecordLogTest, WholePageRecordFillsOnePage) {
    ASSERT_EQ(DlpWriteRecord(log_, 0x1FFE0, FillPattern, Seed(3)), 0);
    EXPECT_EQ(DlpGetPageCount(log_), 1u);
    ASSERT_EQ(DlpWriteRecord(log_, 4, FillPattern, Seed(3)), 0);
    EXPECT_EQ(DlpGetPageCount(log_), 2u);
    // Room for both records, 0x1FFE0 + 4 = 131044 bytes out of 131088, so one read has to cross
    // from the first page to the second.
    std::vector<u8> buffer(0x20000 + 16);
    u32 returned = 0;
    ASSERT_EQ(Read(buffer, &returned), 0);
    ASSERT_EQ(returned, 0x1FFE0u + 4);
    u32 length;
    std::memcpy(&length, buffer.data(), 4);
    EXPECT_EQ(length, 0x1FFE0u);
    // Starts at 4 because the first word is now the length. ASSERT stops at the first bad byte
    // instead of reporting up to 131036 of them.
    for (u32 i = 4; i < 0x1FFE0; ++i) ASSERT_EQ(buffer[i], static_cast<u8>(3 + i)) << "byte " << i;
    // The exhausted first page was retired and freed by the read.
    EXPECT_EQ(DlpGetPageCount(log_), 1u);
}

TEST_F(RecordLogTest, TwoRecordsArriveBackToBackWithPlainLengths) {
    ASSERT_EQ(DlpWriteRecord(log_, 10, FillPattern, Seed(7)), 0);
    ASSERT_EQ(DlpWriteRecord(log_, 10, FillPattern, Seed(9)), 0);
    std::vector<u8> buffer(64);
    u32 returned = 0;
    ASSERT_EQ(Read(buffer, &returned), 0);
    ASSERT_EQ(returned, 20u);
    u32 first, second;
    std::memcpy(&first, buffer.data(), 4);
    // The second record begins at byte 10 with no padding, so its length is unaligned and has to
    // be copied out rather than read through a u32 pointer.
    std::memcpy(&second, buffer.data() + 10, 4);
    EXPECT_EQ(first, 10u);
    EXPECT_EQ(second, 10u);
    for (u32 i = 4; i < 10; ++i) {
        EXPECT_EQ(buffer[i], static_cast<u8>(7 + i));
        EXPECT_EQ(buffer[10 + i], static_cast<u8>(9 + i));
    }
}

TEST_F(RecordLogTest, ShortBufferLeavesTheRecordForTheNextRead) {
    ASSERT_EQ(DlpWriteRecord(log_, 10, FillPattern, Seed(1)), 0);
    std::vector<u8> small(6), large(16);
    // Starts at 99 so that the later 0 proves the failed read stored a count.
    u32 returned = 99;
    EXPECT_EQ(Read(small, &returned), kBufferOverflow);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(Read(large, &returned), 0);
    EXPECT_EQ(returned, 10u);
}

TEST_F(RecordLogTest, SizeLimits) {
    struct Case {
        u32 bytes;
        u32 limit;   // returned
        u32 reported;  // DlpGetPageLimit
    };
    // The returned value is one more than the whole 0x1FFE0-byte blocks that fit, and the page
    // limit is that number itself: 0x500000 bytes hold 40 blocks, giving 41 and 40. Zero gives 0
    // for both.
    const Case cases[] = {{0, 0, 0}, {0x1FFE0, 2, 1}, {0x500000, 41, 40}, {0x1FFE0 * 3, 4, 3}};
    for (const Case& c : cases) {
        EXPECT_EQ(DlpSetLogSizeLimit(log_, c.bytes), c.limit) << "bytes " << c.bytes;
        EXPECT_EQ(DlpGetPageLimit(log_), c.reported) << "bytes " << c.bytes;
    }
}

TEST_F(RecordLogTest, LimitBelowOnePageIsRefused) {
    // A valid limit goes in first, so that the refused calls can be seen to leave it at 3.
    ASSERT_EQ(DlpSetLogSizeLimit(log_, 0x1FFE0 * 3), 4u);
    for (u32 bytes : {1u, 100u, 0x1FFDFu}) {
        EXPECT_EQ(DlpSetLogSizeLimit(log_, bytes), 0u) << "bytes " << bytes;
        EXPECT_EQ(DlpGetPageLimit(log_), 3u) << "bytes " << bytes;
    }
    EXPECT_EQ(DlpWriteRecord(log_, 100, FillPattern, Seed(1)), 0);
}

TEST_F(RecordLogTest, OnePageLimitRefusesTheSecondPage) {
    ASSERT_EQ(DlpSetLogSizeLimit(log_, 0x1FFE0), 2u);
    // Two records of 0x10000 need 131072 bytes, 32 more than a page holds, so the second one needs
    // the page that the limit forbids.
    ASSERT_EQ(DlpWriteRecord(log_, 0x10000, FillPattern, Seed(1)), 0);
    EXPECT_EQ(DlpWriteRecord(log_, 0x10000, FillPattern, Seed(1)), kNoResources);
    EXPECT_EQ(DlpGetPageCount(log_), 1u);
    std::vector<u8> buffer(0x20000);
    u32 returned = 0;
    ASSERT_EQ(Read(buffer, &returned), 0);
    EXPECT_EQ(returned, 0x10000u);
}

TEST_F(RecordLogTest, FailedPageAllocationIsReported) {
    host::InstallLogCapture();
    // Affects one allocation only: the first write fails and leaves no page behind, and the same
    // write repeated below succeeds.
    host::FailPageAllocation(1);
    EXPECT_EQ(DlpWriteRecord(log_, 16, FillPattern, Seed(1)), kNoResources);
    EXPECT_NE(host::CapturedLog().find("DEXIL: Can't allocate 0x20000 bytes from cache"), std::string::npos)
        << host::CapturedLog();
    EXPECT_EQ(DlpGetPageCount(log_), 0u);
    EXPECT_EQ(DlpWriteRecord(log_, 16, FillPattern, Seed(1)), 0);
}

TEST_F(RecordLogTest, ReadWithoutPageAfterTheDataEvent) {
    // Signals the event by hand with no record written. The read gets past its wait, finds no page
    // and has to say so rather than time out.
    SetEvent(&log_->DataEvent);
    std::vector<u8> buffer(64);
    u32 returned = 0;
    EXPECT_EQ(Read(buffer, &returned), kNotFound);
}

TEST_F(RecordLogTest, ReadTimesOut) {
    std::vector<u8> buffer(64);
    u32 returned = 0;
    EXPECT_EQ(Read(buffer, &returned, -20 * 10000), kTimeout);
}

TEST_F(RecordLogTest, ReadAskedToWaitLessThanATickWaitsOne) {
    std::vector<u8> buffer(64);
    u32 returned = 0;
    // Half a tick: the read sleeps before it times out instead of polling.
    const u64 sleeps = host::SleepCount();
    // -5000 is 0.5 ms. The sleep count was sampled before the call, so any increase belongs to
    // this read.
    EXPECT_EQ(Read(buffer, &returned, -5000), kTimeout);
    EXPECT_GT(host::SleepCount(), sleeps);
}

TEST_F(RecordLogTest, CancelWakesTheReaderUntilDiscard) {
    std::vector<u8> buffer(64);
    u32 returned = 0;
    NTSTATUS waited = 0;
    std::thread reader([&] {
        u32 r = 0;
        waited = DlpReadRecordsInterruptible(log_, buffer.data(), 64, &r, nullptr);
    });
    // Gives the reader time to block. A cancel that came first would end its read too, since
    // cancellation lasts until the discard.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    DlpCancelRead(log_);
    reader.join();
    EXPECT_EQ(waited, kCancelled);
    ASSERT_EQ(DlpWriteRecord(log_, 10, FillPattern, Seed(1)), 0);
    // The write was accepted, yet the read still reports the cancellation, so that state outranks
    // waiting data.
    EXPECT_EQ(Read(buffer, &returned), kCancelled);
    // Discarding drops what was written meanwhile and ends the cancellation.
    DlpDiscardRecords(log_);
    // Twelve bytes rather than ten, so the count tells this record from the discarded one.
    ASSERT_EQ(DlpWriteRecord(log_, 12, FillPattern, Seed(1)), 0);
    EXPECT_EQ(Read(buffer, &returned), 0);
    EXPECT_EQ(returned, 12u);
}

// A reader woken without data and without a cancellation (a signal, a stray
// wake-up) gets the wait's own status, which a caller can tell from
// DlpCancelRead's; the log reads on normally afterwards.
TEST_F(RecordLogTest, AnInterruptedReadIsNotACancellation) {
    std::vector<u8> buffer(64);
    std::atomic<void*> task{nullptr};
    std::atomic<NTSTATUS> waited{0};
    std::thread reader([&] {
        task = hobix::CurrentTask();
        u32 r = 0;
        waited = DlpReadRecordsInterruptible(log_, buffer.data(), 64, &r, nullptr);
    });
    // The wait list is read under the event's spin word, as the reader
    // queues itself under it. The reader queues on its objects one by one
    // and sets its sleeping state only after the last: a wake-up before that
    // is rightly lost (the kernel's would be too), so wait for both.
    auto waiting = [&] {
        DispatcherHeader* data = &log_->DataEvent.Header;
        while (__atomic_exchange_n(&data->SpinWord, 1, __ATOMIC_ACQUIRE)) std::this_thread::yield();
        // Any entry on the list counts as the reader, as no other thread waits on this log.
        const bool queued = !IsListEmpty(&data->WaitList);
        __atomic_store_n(&data->SpinWord, 0, __ATOMIC_RELEASE);
        return queued && host::TaskPreparedToSleep(task);
    };
    // Bounded at 20000 rounds of at least 100 microseconds, about two seconds, so a reader that
    // never blocks fails the assertion below instead of hanging the run.
    for (int i = 0; i < 20000 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_TRUE(waiting()) << "the reader never waited";
    // Wakes the task directly and leaves the event alone, so the wait ends with neither data nor a
    // cancel to explain it.
    hobix::WakeUpTask(task);
    reader.join();
    EXPECT_EQ(waited.load(), static_cast<NTSTATUS>(kWaitInterrupted));
    EXPECT_NE(waited.load(), kCancelled);
    u32 returned = 0;
    ASSERT_EQ(DlpWriteRecord(log_, 10, FillPattern, Seed(1)), 0);
    EXPECT_EQ(Read(buffer, &returned), 0);
    EXPECT_EQ(returned, 10u);
}

TEST_F(RecordLogTest, DeferredWriteWakesTheReaderThroughTheTimer) {
    ASSERT_EQ(DlpWriteRecordDeferred(log_, 10, FillPattern, Seed(1)), 0);
    std::vector<u8> buffer(64);
    u32 returned = 0;
    // The null timeout sets no bound, so this returns only if the deferred write wakes the reader
    // by itself.
    EXPECT_EQ(DlpReadRecords(log_, buffer.data(), 64, &returned, 0, 0, nullptr), 0);
    EXPECT_EQ(returned, 10u);
}

TEST_F(RecordLogTest, ReadPagesAreReclaimed) {
    constexpr u32 kRecord = 1000;
    constexpr u32 kRecords = 1000;  // about eight pages
    for (u32 i = 0; i < kRecords; ++i) ASSERT_EQ(DlpWriteRecord(log_, kRecord, FillPattern, Seed(1)), 0);
    // A page holds 131 records of 1000 bytes, so 1000 records take eight pages; the check leaves
    // one page of slack.
    EXPECT_GE(DlpGetPageCount(log_), 7u);
    std::vector<u8> buffer(kRecord * 64);
    u32 total = 0, returned = 0;
    while (total < kRecord * kRecords && Read(buffer, &returned) == 0) total += returned;
    EXPECT_EQ(total, kRecord * kRecords);
    // The page last written to stays after its records are read; the host's own block count has to
    // agree.
    EXPECT_EQ(DlpGetPageCount(log_), 1u);
    EXPECT_EQ(host::LivePageBlocks(), 1u);
}

}  // namespace
