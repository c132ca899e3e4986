// The record log under load: 8 writers of 1M records each and 4 readers.
// Every record arrives exactly once, intact, in its writer's order within
// each reader's stream, and the pages are reclaimed. Also run under TSAN.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "dexil/events/RecordLog.h"
#include "host/HostBackend.h"
#include "host/HostScheduler.h"
#include "wq/HostPages.h"

namespace {

constexpr u32 kWriters = 8;
constexpr u32 kReaders = 4;
constexpr u32 kPerWriter = 1000000;
// Writers wait while this many pages are unread, so memory stays bounded
// when the readers fall behind.
constexpr u32 kBacklogPages = 256;

struct RecordHead {
    u32 length;
    u32 writer;
    u32 sequence;
    u32 check;
};

// Depends on both writer and sequence, so a head mixing fields of two records is very likely to be
// noticed.
u32 Check(u32 writer, u32 sequence) { return (writer * 2654435761u) ^ (sequence * 40503u) ^ 0xA5A5A5A5u; }

// Sizes run from 16 to 56 bytes and are mostly not multiples of 4. Writer 2 with sequence 30 gives
// (14 + 30) % 41 = 3, so 19 bytes. The reader recomputes the size from the head to check the
// stored length.
u32 RecordSize(u32 writer, u32 sequence) { return sizeof(RecordHead) + (writer * 7 + sequence) % 41; }

struct FillContext {
    u32 writer;
    u32 sequence;
};

void FillRecord(void* record, u32 size, void* context) {
    const FillContext* fill = static_cast<const FillContext*>(context);
    // The length is deliberately wrong here. Readers demand the real record size in this field, so
    // the test passes only if the log itself writes the length after this callback has run.
    RecordHead head{0xFFFFFFFFu, fill->writer, fill->sequence, Check(fill->writer, fill->sequence)};
    std::memcpy(record, &head, sizeof(head));
    u8* tail = static_cast<u8*>(record) + sizeof(head);
    // The pattern shifts with the sequence and wraps at 256: sequence 250 puts 4 at index 10.
    for (u32 i = 0; i < size - sizeof(head); ++i) tail[i] = static_cast<u8>(fill->sequence + i);
}

TEST(RecordLogStress, EightWritersFourReadersEveryRecordOnceInOrder) {
    host::InstallMemoryImports();
    host::InstallSchedulerImports();
    DLP_LOG* log = nullptr;
    ASSERT_EQ(DlpCreateLog(&log), 0);

    // One counter per record, indexed by writer * 1000000 + sequence, so a lost record shows as 0
    // and a repeated one as 2.
    auto seen = std::make_unique<std::atomic<u8>[]>(static_cast<size_t>(kWriters) * kPerWriter);
    std::atomic<u32> writersDone{0};
    std::atomic<u64> delivered{0};
    std::atomic<u32> writeFailures{0}, corrupt{0}, outOfOrder{0};

    std::vector<std::thread> threads;
    for (u32 w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (u32 s = 0; s < kPerWriter; ++s) {
                while (DlpGetPageCount(log) > kBacklogPages) std::this_thread::yield();
                // Lives for one iteration only, so both write calls must have finished with the
                // callback's context by the time they return.
                FillContext fill{w, s};
                // Even sequences take the direct call and odd ones the deferred call, so the order
                // check also covers the switch between the two.
                const NTSTATUS status = (s & 1) ? DlpWriteRecordDeferred(log, RecordSize(w, s), FillRecord, &fill)
                                                : DlpWriteRecord(log, RecordSize(w, s), FillRecord, &fill);
                if (status != 0) writeFailures++;
            }
            writersDone++;
        });
    }
    for (u32 r = 0; r < kReaders; ++r) {
        threads.emplace_back([&] {
            std::vector<u8> buffer(64 * 1024);
            // Kept per reader, because order is promised only within one reader's stream. Starting
            // at -1 lets sequence 0 pass.
            std::vector<s64> last(kWriters, -1);
            // The wait has to be bounded: another reader may take the last records, and this one
            // must then get back to the loop condition to see that the total is reached.
            const s64 timeout = -5 * 10000;
            constexpr u64 kTotal = static_cast<u64>(kWriters) * kPerWriter;
            while (delivered.load() < kTotal) {
                u32 returned = 0;
                const NTSTATUS status =
                    DlpReadRecords(log, buffer.data(), static_cast<u32>(buffer.size()), &returned, 0, 0, &timeout);
                if (status != 0) continue;
                u32 offset = 0;
                u64 records = 0;
                while (offset < returned) {
                    RecordHead head;
                    // Records are packed at odd offsets, for example 19, so the head is copied out
                    // instead of being read through a cast pointer.
                    std::memcpy(&head, buffer.data() + offset, sizeof(head));
                    // The writer and sequence bounds come first because both values index arrays
                    // below. After a bad head the rest of the batch is dropped, as its length
                    // cannot lead to the next record.
                    if (head.writer >= kWriters || head.sequence >= kPerWriter ||
                        head.length != RecordSize(head.writer, head.sequence) ||
                        head.check != Check(head.writer, head.sequence) || offset + head.length > returned) {
                        corrupt++;
                        break;
                    }
                    const u8* tail = buffer.data() + offset + sizeof(head);
                    for (u32 i = 0; i < head.length - sizeof(head); ++i) {
                        if (tail[i] != static_cast<u8>(head.sequence + i)) {
                            corrupt++;
                            break;
                        }
                    }
                    // Gaps are fine, since other readers take the records in between: 5 then 9
                    // passes, while 9 then 7 or a second 9 counts as out of order.
                    if (static_cast<s64>(head.sequence) <= last[head.writer]) outOfOrder++;
                    last[head.writer] = head.sequence;
                    seen[static_cast<size_t>(head.writer) * kPerWriter + head.sequence]++;
                    offset += head.length;
                    ++records;
                }
                delivered += records;
                if (corrupt.load()) return;
            }
        });
    }
    for (auto& t : threads) t.join();

    EXPECT_EQ(writeFailures.load(), 0u);
    EXPECT_EQ(corrupt.load(), 0u);
    EXPECT_EQ(outOfOrder.load(), 0u);
    u64 wrong = 0;
    for (size_t i = 0; i < static_cast<size_t>(kWriters) * kPerWriter; ++i) wrong += seen[i].load() != 1;
    EXPECT_EQ(wrong, 0u);
    // Everything read: only the newest page is left.
    DlpDiscardRecords(log);
    EXPECT_EQ(DlpGetPageCount(log), 1u);
    // This count covers the whole process, so it also requires that no other log has pages left at
    // this point.
    EXPECT_EQ(host::LivePageBlocks(), 1u);
    DlpDestroyLog(log);
    EXPECT_EQ(host::LivePageBlocks(), 0u);
}

}  // namespace
