// Benchmarks of the record log and the work queues against the kernel's own
// ways, measured in the same run: selftest=wq_bench. Prints "gazo-bench:"
// lines: record rates in thousands per second (higher is better) and the
// idle queue-to-start latency in nanoseconds (lower is better); the ratio
// is ours over the baseline's.
#include "BenchReport.h"
#include "KernelTest.h"
#include "KernelThreads.h"
#include "dexil/events/RecordLog.h"
#include "dexil/workqueue/WorkQueue.h"
#include "kernel/Dispatcher.h"
#include "runtime/Memory.h"
#include "runtime/SleepCheck.h"

#include <initializer_list>

extern "C" {
unsigned long long gazo_bench_now_ns(void);
// Returns 0 on success, and so does the ring write; the callers below treat other values as
// failure.
int gazo_bench_ring_create(unsigned int size);
void gazo_bench_ring_destroy(void);
int gazo_bench_ring_write(const void* record, unsigned int size);
// Returns the number of bytes copied; 0 means the ring is empty, which ends the drain loops.
unsigned int gazo_bench_ring_read(void* buffer, unsigned int size);
unsigned long long gazo_bench_queue_work_latency(unsigned int rounds);
void gazo_bench_idle_gap(void);
}

namespace {

using ktest::Report;

constexpr u32 kRecordSize = 64;
constexpr u32 kPerWriter = 100000;
// Nothing drains the ring while the writers run, so it must hold a whole run: 4 x 100000 x 64 =
// 25600000 bytes of records, against 67108864 bytes here.
constexpr u32 kRingBytes = 64u << 20;
constexpr u32 kDrainBuffer = 64 * 1024;
constexpr u32 kLatencyRounds = 2000;

// The source of each record for both the log and the ring, so both copy the same bytes. It is
// filled before the writers start and then just read.
u8 gTemplate[kRecordSize];

void CopyTemplate(void* record, u32 size, void*) { __builtin_memcpy(record, gTemplate, size); }

// Each writer has its own start and end slot and needs no atomics for them; failures is shared and
// does.
struct WriteRun {
    DLP_LOG* log;  // NULL: the spin-lock ring
    u64 start[ktest::ThreadGroup::kMaxThreads];
    u64 end[ktest::ThreadGroup::kMaxThreads];
    u32 failures;
};

// Takes the times inside the thread, so that creating and joining threads stays out of the
// measurement.
void WriterThread(void* context, u32 index) {
    WriteRun* run = static_cast<WriteRun*>(context);
    run->start[index] = gazo_bench_now_ns();
    for (u32 i = 0; i < kPerWriter; ++i) {
        const int status = run->log ? DlpWriteRecord(run->log, kRecordSize, CopyTemplate, nullptr)
                                    : gazo_bench_ring_write(gTemplate, kRecordSize);
        if (status != 0) __atomic_add_fetch(&run->failures, 1, __ATOMIC_RELAXED);
        // Yields at 0, 4096, 8192 and so on, 25 times per writer, in both variants alike.
        if (i % 4096 == 0) ktest::Yield();
    }
    run->end[index] = gazo_bench_now_ns();
}

// Thousands of records per second over all writers; 0 when writes failed.
u64 WriteRate(DLP_LOG* log, u32 writers) {
    WriteRun run{};
    run.log = log;
    ktest::ThreadGroup group;
    const u32 started = group.Start(writers, WriterThread, &run);
    group.Join(600000);
    if (started != writers || run.failures) return 0;
    // The span runs from the earliest start to the latest end, so the rate is that of the whole
    // group and not a sum of single rates.
    u64 first = ~0ull, last = 0;
    for (u32 i = 0; i < writers; ++i) {
        if (run.start[i] < first) first = run.start[i];
        if (run.end[i] > last) last = run.end[i];
    }
    // Records x 1000000 / ns gives thousands per second: 400000 records in 40000000 ns are 10000.
    // The added 1 keeps the divisor from being zero.
    return static_cast<u64>(writers) * kPerWriter * 1000000ull / (last - first + 1);
}

// Thousands of records per second for one reader emptying what was written.
u64 DrainRate(DLP_LOG* log, u8* buffer, u64 records) {
    const u64 start = gazo_bench_now_ns();
    u64 bytes = 0;
    // A zero timeout makes an empty log return at once, which ends the loop, instead of waiting
    // for records that nobody will write.
    const s64 noWait = 0;
    while (bytes < records * kRecordSize) {
        u32 returned = 0;
        if (log) {
            if (DlpReadRecords(log, buffer, kDrainBuffer, &returned, 0, 0, &noWait) != 0) break;
        } else {
            returned = gazo_bench_ring_read(buffer, kDrainBuffer);
            if (!returned) break;
        }
        bytes += returned;
    }
    const u64 elapsed = gazo_bench_now_ns() - start + 1;
    // Reports 0 unless the byte count matches exactly, so an incomplete drain can't show up as a
    // fast one.
    return bytes == records * kRecordSize ? records * 1000000ull / elapsed : 0;
}

void RecordLogBench(Report& report) {
    for (u32 i = 0; i < kRecordSize; ++i) gTemplate[i] = static_cast<u8>(i);
    // The first four bytes are replaced by the record's size, 64, so each record starts with its
    // own length.
    __builtin_memcpy(gTemplate, &kRecordSize, sizeof(kRecordSize));
    u8* buffer = static_cast<u8*>(hobix::MemAlloc(kDrainBuffer));
    if (!report.Check(buffer != nullptr && gazo_bench_ring_create(kRingBytes) == 0, "bench_memory")) {
        hobix::MemFree(buffer);
        return;
    }
    // The log is created anew for each round, but the ring is shared by both and has to be empty
    // before the second round.
    for (u32 writers : {1u, 4u}) {
        DLP_LOG* log = nullptr;
        if (!report.Check(DlpCreateLog(&log) == 0, "bench_log")) break;
        const u64 ours = WriteRate(log, writers);
        const u64 baseline = WriteRate(nullptr, writers);
        ktest::PrintBenchRatio(writers == 1 ? "reclog_write_1_writer" : "reclog_write_4_writers", ours, baseline,
                               "krec/s");
        // Drain only after the 4-writer run: the most pages to walk.
        if (writers == 4) {
            // Expects 400000 records, or 25600000 bytes, which takes at least 391 reads with the
            // 64 KiB buffer.
            const u64 drained = DrainRate(log, buffer, 4ull * kPerWriter);
            const u64 ringDrained = DrainRate(nullptr, buffer, 4ull * kPerWriter);
            ktest::PrintBenchRatio("reclog_drain_1_reader", drained, ringDrained, "krec/s");
            report.Check(drained && ringDrained, "bench_drained_everything");
        } else {
            DlpDiscardRecords(log);
            // Records left over from the first round would be read in place of the second round's
            // and falsify its drain.
            while (gazo_bench_ring_read(buffer, kDrainBuffer)) {
            }
        }
        report.Check(ours && baseline, writers == 1 ? "bench_writes_1" : "bench_writes_4");
        DlpDestroyLog(log);
    }
    gazo_bench_ring_destroy();
    hobix::MemFree(buffer);
}

struct LatencyProbe {
    EventObject done;
    u64 started;
};

// Takes the time first, so that signalling isn't measured, and stores it before the event is set,
// so the waiter finds it there. The item isn't freed, as the next round queues it again.
void ProbeRoutine(WQ_ITEM*, void* context) {
    LatencyProbe* probe = static_cast<LatencyProbe*>(context);
    probe->started = gazo_bench_now_ns();
    SetEvent(&probe->done);
}

void WorkQueueLatencyBench(Report& report) {
    if (!report.Check(WqpInitialize() == 0, "bench_wq_initialize")) {
        WqpUninitialize();
        return;
    }
    void* handle = nullptr;
    WQ_ITEM* item = WqAllocateWorkItem();
    if (report.Check(item && WqCreateCtrlHandle(&handle) == 0, "bench_wq_item")) {
        LatencyProbe probe{};
        // One event serves all rounds with no explicit reset, so a successful wait has to consume
        // the signal.
        InitializeEvent(&probe.done, true, false);
        u64 total = 0;
        u32 rounds = 0;
        for (; rounds < kLatencyRounds; ++rounds) {
            // Comes before the start time is taken, so the pause itself isn't part of the latency.
            gazo_bench_idle_gap();
            const u64 start = gazo_bench_now_ns();
            if (WqQueueWorkItem(item, handle, ProbeRoutine, 0, &probe) != 0) break;
            // An interruptible wait can end early. It is repeated because the item and the probe
            // are still in use until the routine has signalled.
            while (WaitForSingleObject(&probe.done.Header, kWaitForever, kTaskInterruptible) != 0) {
            }
            // Covers the queueing call as well as the wake-up of the worker, up to the routine's
            // first statement.
            total += probe.started - start;
        }
        WqCloseCtrlHandle(handle);
        const u64 baseline = gazo_bench_queue_work_latency(kLatencyRounds);
        // A refused item ends the loop early; the average then covers the completed rounds, and
        // with none of them 0 is printed instead of dividing by zero.
        ktest::PrintBenchRatio("wq_idle_queue_to_start", rounds ? total / rounds : 0, baseline, "ns");
        report.Check(rounds == kLatencyRounds, "bench_wq_rounds", "%u rounds", rounds);
    }
    if (item) WqFreeWorkItem(item);
    WqpUninitialize();
}

void BenchLoad(Report& report) {
    // The product has no sleep checks; measure what it runs.
    hobix::EnableSleepChecks(false);
    RecordLogBench(report);
    WorkQueueLatencyBench(report);
    // Reached on each path, since the early returns lie inside the two benchmarks. Code added here
    // must not return before it.
    hobix::EnableSleepChecks(true);
}

GAZO_KTEST_SUITE_WITHOUT_LIBRARY("wq_bench", BenchLoad, nullptr);

}  // namespace
