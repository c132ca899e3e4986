// The record log inside the kernel: writers on kernel threads write with
// interrupts disabled, immediate and deferred, while a reader drains; every
// record must arrive once, intact and in its writer's order, and the pages
// must go back. The VM runs it also with the slab allocator's red zones.
#include "KernelTest.h"
#include "KernelThreads.h"
#include "dexil/events/RecordLog.h"
#include "kernel/Scheduler.h"
#include "runtime/CpuState.h"
#include "runtime/Memory.h"

namespace {

using ktest::Report;

// Together 4 x 100000 = 400000 records, the total the reader expects and the final check compares
// with.
constexpr u32 kWriters = 4;
constexpr u32 kPerWriter = 100000;
// A soft cap: each writer tests the page count before a write without a lock, so the four of them
// can overshoot it a little.
constexpr u32 kBacklogPages = 64;
constexpr u32 kReadBuffer = 64 * 1024;

// Leads each record and carries enough for the reader to recompute size, check word and tail by
// itself. Its length counts the head too, which lets the reader step from one record to the next.
struct RecordHead {
    u32 length;
    u32 writer;
    u32 sequence;
    u32 check;
};

// The u32 products wrap by design. Writer 0 with sequence 0 gives 0xA5A5A5A5 rather than 0, so
// zeroed memory doesn't pass for a valid head.
u32 Check(u32 writer, u32 sequence) { return (writer * 2654435761u) ^ (sequence * 40503u) ^ 0xA5A5A5A5u; }
// Sizes run from 16 to 76 bytes and mostly aren't multiples of 4. Writer 1, sequence 60: (7 + 60)
// % 61 = 6, hence 22 bytes. Writer and reader both use this formula, so it can be changed in this
// one place.
u32 RecordSize(u32 writer, u32 sequence) { return sizeof(RecordHead) + (writer * 7 + sequence) % 61; }

struct FillContext {
    u32 writer;
    u32 sequence;
};

// Stores the size the log passed in, not a recomputed one, so a log that hands over a wrong size
// is caught when the reader compares it with RecordSize.
void FillRecord(void* record, u32 size, void* context) {
    const FillContext* fill = static_cast<const FillContext*>(context);
    RecordHead head{size, fill->writer, fill->sequence, Check(fill->writer, fill->sequence)};
    __builtin_memcpy(record, &head, sizeof(head));
    u8* tail = static_cast<u8*>(record) + sizeof(head);
    // The pattern starts at the low byte of the sequence: record 300 begins its tail with 44, 45,
    // 46. Bytes from a neighbouring record therefore don't match.
    for (u32 i = 0; i < size - sizeof(head); ++i) tail[i] = static_cast<u8>(fill->sequence + i);
}

// Allocated zeroed and shared by the threads. The writers' counters change atomically; the
// reader's results are plain fields because a single reader thread updates them, and the test
// looks at them after the joins.
struct Run {
    DLP_LOG* log;
    u32 writeFailures;
    u32 writersDone;
    u32 irqOnInWrite;
    // Reader's results.
    u64 delivered;
    u32 corrupt;
    u32 outOfOrder;
    u32 readErrors;
    // Last sequence seen per writer. It starts at -1, which is why it is signed, so that sequence
    // 0 counts as the proper successor.
    s64 last[kWriters];
};

// Even sequences take the immediate path and odd ones the deferred path, so the order check also
// covers the two paths mixed within one writer.
void Writer(void* context, u32 index) {
    Run* run = static_cast<Run*>(context);
    for (u32 s = 0; s < kPerWriter; ++s) {
        while (DlpGetPageCount(run->log) > kBacklogPages) ktest::Yield();
        // Lives on this stack frame for one loop pass, so the fill callback has to run before the
        // write call returns.
        FillContext fill{index, s};
        // The backlog wait above and the yield below stay outside this section, since a thread
        // must not give up the CPU with interrupts disabled.
        const unsigned long flags = hobix::LocalIrqSave();
        const NTSTATUS status = (s & 1) ? DlpWriteRecordDeferred(run->log, RecordSize(index, s), FillRecord, &fill)
                                        : DlpWriteRecord(run->log, RecordSize(index, s), FillRecord, &fill);
        // Has to come before the restore: it detects a write call that turned interrupts back on
        // behind its caller.
        if (hobix::InterruptsEnabled()) __atomic_add_fetch(&run->irqOnInWrite, 1, __ATOMIC_RELAXED);
        hobix::LocalIrqRestore(flags);
        // A failed write isn't repeated. Its sequence is skipped, so the reader reports a gap as
        // well.
        if (status != 0) __atomic_add_fetch(&run->writeFailures, 1, __ATOMIC_RELAXED);
        if ((s & 255) == 0) ktest::Yield();
    }
    // The release pairs with the reader's acquire load: once the reader sees 4, the writes made
    // before are visible to it.
    __atomic_add_fetch(&run->writersDone, 1, __ATOMIC_RELEASE);
}

// Steps through the returned bytes by each record's own length and stops at the first bad record,
// because its length can't be used to find the next one.
void CheckRecords(Run* run, const u8* buffer, u32 returned) {
    u32 offset = 0;
    while (offset < returned) {
        RecordHead head;
        __builtin_memcpy(&head, buffer + offset, sizeof(head));
        // The order matters: writer is range-checked before it indexes last, and the length must
        // equal RecordSize, which is at least 16. So the tail length can't wrap below zero and
        // offset moves forward on each pass.
        if (head.writer >= kWriters || head.sequence >= kPerWriter ||
            head.length != RecordSize(head.writer, head.sequence) ||
            head.check != Check(head.writer, head.sequence) || offset + head.length > returned) {
            ++run->corrupt;
            return;
        }
        const u8* tail = buffer + offset + sizeof(head);
        for (u32 i = 0; i < head.length - sizeof(head); ++i) {
            if (tail[i] != static_cast<u8>(head.sequence + i)) {
                ++run->corrupt;
                return;
            }
        }
        // Catches gaps, repeats and swaps. The next line then follows the sequence that really
        // came, so one lost record counts once: after 5, a 7 is counted, and 8 is fine again.
        if (static_cast<s64>(head.sequence) != run->last[head.writer] + 1) ++run->outOfOrder;
        run->last[head.writer] = head.sequence;
        ++run->delivered;
        offset += head.length;
    }
}

// Ends when the full total has arrived, at the first corrupt record, or when a read times out
// after the last writer has finished. The last case keeps lost records from hanging the test.
void Reader(void* context, u32) {
    Run* run = static_cast<Run*>(context);
    u8* buffer = static_cast<u8*>(hobix::MemAlloc(kReadBuffer));
    if (!buffer) {
        ++run->readErrors;
        return;
    }
    // Negative means relative, in units of 100 ns: 200000 x 100 ns = 20 ms.
    const s64 timeout = -20 * 10000;  // 20 ms
    constexpr u64 kTotal = static_cast<u64>(kWriters) * kPerWriter;
    while (run->delivered < kTotal && run->corrupt == 0) {
        u32 returned = 0;
        const NTSTATUS status = DlpReadRecords(run->log, buffer, kReadBuffer, &returned, 0, 0, &timeout);
        if (status == 0) {
            CheckRecords(run, buffer, returned);
        } else if (status != 0x102 && status != static_cast<NTSTATUS>(0xC0000225u)) {
            // A timeout (0x102) and 0xC0000225 are no errors here; the loop simply reads again.
            // Other failures are counted.
            ++run->readErrors;
        } else if (__atomic_load_n(&run->writersDone, __ATOMIC_ACQUIRE) == kWriters && status == 0x102) {
            // Everything written and a quiet period: nothing more will come.
            break;
        }
    }
    hobix::MemFree(buffer);
}

void WritersWithInterruptsOffAndAReader(Report& report) {
    Run* run = static_cast<Run*>(hobix::MemAllocZeroed(sizeof(Run)));
    if (!report.Check(run != nullptr, "reclog_run_memory")) return;
    for (s64& l : run->last) l = -1;
    if (!report.Check(DlpCreateLog(&run->log) == 0, "reclog_create")) {
        hobix::MemFree(run);
        return;
    }
    ktest::ThreadGroup reader, writers;
    // The writers depend on the reader: above 64 pages they wait until it has drained some.
    const u32 readers = reader.Start(1, Reader, run);
    const u32 started = writers.Start(kWriters, Writer, run);
    const bool wrote = writers.Join(300000);
    const bool read = reader.Join(300000);
    report.Check(readers == 1 && started == kWriters && wrote && read, "reclog_threads", "reader %u writers %u joined %d %d",
                 readers, started, wrote, read);
    report.Check(run->writeFailures == 0 && run->irqOnInWrite == 0, "reclog_writes_irq_off",
                 "failures %u interrupts on %u", run->writeFailures, run->irqOnInWrite);
    bool complete = true;
    // Each writer must end at 99999. Together with no order errors, this proves that its sequences
    // 0 to 99999 came once each.
    for (s64 l : run->last) complete &= l == kPerWriter - 1;
    report.Check(run->delivered == static_cast<u64>(kWriters) * kPerWriter && complete && run->outOfOrder == 0 &&
                     run->corrupt == 0 && run->readErrors == 0,
                 "reclog_every_record_once_in_order", "delivered %llu corrupt %u out of order %u read errors %u",
                 static_cast<unsigned long long>(run->delivered), run->corrupt, run->outOfOrder, run->readErrors);
    DlpDiscardRecords(run->log);
    const u32 pages = DlpGetPageCount(run->log);
    // An emptied log is expected to keep one page, so the count to look for is 1 and not 0.
    report.Check(pages == 1, "reclog_pages_reclaimed", "%u pages in use", pages);
    DlpDestroyLog(run->log);
    hobix::MemFree(run);
}

void EdgeCases(Report& report) {
    DLP_LOG* log = nullptr;
    if (!report.Check(DlpCreateLog(&log) == 0, "reclog_edge_create")) return;
    FillContext fill{0, 0};
    // Both sizes must give 0xC000000D, invalid parameter. The larger is one byte above the 0x1FFE0
    // used as a limit below.
    report.Check(DlpWriteRecord(log, 3, FillRecord, &fill) == static_cast<NTSTATUS>(0xC000000Du) &&
                     DlpWriteRecord(log, 0x1FFE1, FillRecord, &fill) == static_cast<NTSTATUS>(0xC000000Du),
                 "reclog_bad_sizes");
    report.Check(DlpSetLogSizeLimit(log, 100) == 0 && DlpGetPageLimit(log) == 0, "reclog_limit_below_page_refused");
    report.Check(DlpSetLogSizeLimit(log, 0x1FFE0) == 2, "reclog_limit_one_page");
    // Two records of 0x10000 bytes need 131072 bytes, more than the limit of 0x1FFE0 = 131040. The
    // first must fit and the second must fail with 0xC000009A.
    const NTSTATUS first = DlpWriteRecord(log, 0x10000, FillRecord, &fill);
    const NTSTATUS second = DlpWriteRecord(log, 0x10000, FillRecord, &fill);
    report.Check(first == 0 && second == static_cast<NTSTATUS>(0xC000009Au), "reclog_second_page_refused",
                 "0x%08x 0x%08x", static_cast<u32>(first), static_cast<u32>(second));
    // Pages are page aligned whatever the allocator's debugging does.
    const uptr page = static_cast<uptr>(log->PageWord & ((1ull << 44) - 1)) << 12;
    // The low 44 bits of PageWord are a page number; shifted left by 12 they give the address.
    report.Check(page != 0 && DlpGetPageCount(log) == 1, "reclog_page_word", "page 0x%lx", page);
    DlpDestroyLog(log);
}

// A reader on a kernel thread, woken while it waits: by DlpCancelRead it
// gets 0xC0000120, by a bare wake-up of its task (as a signal would) the
// wait's own interrupted status, so that the two can be told apart.
struct WokenReader {
    DLP_LOG* log;
    // Stored before the read starts, so it is valid once ReaderWaits has seen the thread on the
    // wait list.
    void* volatile task;
    volatile NTSTATUS status;
    volatile u32 done;
};

void ReadOnce(void* context, u32) {
    WokenReader* r = static_cast<WokenReader*>(context);
    r->task = hobix::CurrentTask();
    u8 buffer[64];
    u32 returned = 0;
    // 100000000 x 100 ns = 10 s, longer than the 5 s the test allows for the join after the
    // wake-up.
    const s64 tenSeconds = -100000000ll;
    r->status = DlpReadRecordsInterruptible(r->log, buffer, sizeof(buffer), &returned, &tenSeconds);
    __atomic_store_n(&r->done, 1, __ATOMIC_RELEASE);
}

// Looks at the event's wait list while holding its spin word, so that the list isn't read in the
// middle of a change.
bool ReaderWaits(DLP_LOG* log) {
    DispatcherHeader* data = &log->DataEvent.Header;
    hobix::SpinWordGuard guard(&data->SpinWord);
    return !IsListEmpty(&data->WaitList);
}

void WokenReaders(Report& report) {
    const struct {
        const char* name;
        bool cancel;
        NTSTATUS expected;
    } cases[] = {
        {"reclog_cancel_wakes_reader", true, static_cast<NTSTATUS>(0xC0000120u)},
        {"reclog_stray_wakeup_is_not_a_cancel", false, static_cast<NTSTATUS>(kWaitInterrupted)},
    };
    for (const auto& c : cases) {
        WokenReader reader{nullptr, nullptr, 0, 0};
        if (DlpCreateLog(&reader.log) != 0) {
            report.Check(false, c.name, "no log");
            continue;
        }
        ktest::ThreadGroup thread;
        bool waited = thread.Start(1, ReadOnce, &reader) == 1;
        const u64 deadline = ktest::NowMs() + 5000;
        // Waking must not start before the reader is really waiting. If that takes over 5 s,
        // waited turns false, no wake-up is sent and the case fails.
        while (waited && !ReaderWaits(reader.log)) {
            if (ktest::NowMs() > deadline) waited = false;
            ktest::Yield();
        }
        if (waited) {
            if (c.cancel)
                DlpCancelRead(reader.log);
            else
                hobix::WakeUpTask(reader.task);
        }
        const bool joined = thread.Join(5000);
        report.Check(waited && joined && reader.done && reader.status == c.expected, c.name,
                     "waited %d joined %d status 0x%08x", waited, joined, static_cast<u32>(reader.status));
        DlpDestroyLog(reader.log);
    }
}

void RecordLogLoad(Report& report) {
    EdgeCases(report);
    WokenReaders(report);
    WritersWithInterruptsOffAndAReader(report);
}

GAZO_KTEST_SUITE("reclog", RecordLogLoad, nullptr);

}  // namespace
