// The record log: a lock-free multi-producer, multi-consumer log of
// variable-size records in 128 KB pages. Writers may run with interrupts
// disabled; readers wait for data and copy whole committed records out.
// Pages are reclaimed through two epochs, so a page is freed only once
// nobody who could have seen it is still inside.
#pragma once
#include "kernel/Dispatcher.h"
#include "runtime/Types.h"

constexpr u32 DLP_PAGE_SIZE = 0x20000;
constexpr u32 DLP_PAGE_HEADER_SIZE = 32;
constexpr u32 DLP_RECORD_AREA_SIZE = DLP_PAGE_SIZE - DLP_PAGE_HEADER_SIZE;  // 0x1FFE0
constexpr u32 DLP_MIN_RECORD_SIZE = 4;
constexpr u32 DLP_RECORD_COMMITTED = 0x80000000;
constexpr u32 DLP_PAGE_FULL = 0x80000000;

constexpr u32 DLP_FLAG_TIMER_ARMED = 0x1;
constexpr u32 DLP_FLAG_DATA_WRITTEN = 0x2;

struct DLP_PAGE {
    DLP_PAGE* Older;
    DLP_PAGE* Newer;       // filled by readers
    DLP_PAGE* RetireNext;
    u32 WriteOffset;       // DLP_PAGE_FULL once no record fits any more
    u32 ReadOffset;
    u8 Records[DLP_RECORD_AREA_SIZE];
};
static_assert(sizeof(DLP_PAGE) == DLP_PAGE_SIZE, "a page is 128 KB with a 32-byte header");

struct DLP_EPOCH {
    u32 StillToLeave;
    DLP_PAGE* Retired;
};

struct DLP_LOG {
    u32 Flags;
    EventObject DataEvent;
    EventObject CancelEvent;
    u64 PageWord;       // newest page >> 12 in bits 0-43, change counter above
    u32 Participants;   // bit 31 current epoch, bits 0-30 participants inside it
    DLP_EPOCH Epochs[2];
    u32 PagesInUse;
    u32 PageLimit;        // 0 = none; else at most PageLimit - 1 pages
    u32 SignalThreshold;  // pages in use above which deferred writes signal at once
    TimerObject Timer;
    s64 SignalDelay;      // 100-ns units
};

// Fills a reserved record of size bytes; its first u32 is replaced by the
// length word when the record is committed.
typedef void (*DLP_FILL_ROUTINE)(void* record, u32 size, void* context);

NTSTATUS DlpCreateLog(DLP_LOG** log);
void DlpDestroyLog(DLP_LOG* log);
u32 DlpGetMaxRecordSize();
// The page limit, 0 for none. A limit that would not allow one page is
// refused: it returns 0 and leaves the log as it was.
u32 DlpSetLogSizeLimit(DLP_LOG* log, u32 bytes);
NTSTATUS DlpWriteRecord(DLP_LOG* log, u32 size, DLP_FILL_ROUTINE fill, void* context);
NTSTATUS DlpWriteRecordDeferred(DLP_LOG* log, u32 size, DLP_FILL_ROUTINE fill, void* context);
void DlpDiscardRecords(DLP_LOG* log);
void DlpCancelRead(DLP_LOG* log);
// Process context, no lock held; the time-out is relative in 100-ns units
// (negative), none waits without limit. 0 with records; 0x102 timed out;
// 0xC0000120 after DlpCancelRead (until DlpDiscardRecords); a wait woken
// without data (a signal) returns the wait's own status (kWaitInterrupted);
// 0x80000005 the first record does not fit; 0xC0000225 nothing to read.
NTSTATUS DlpReadRecordsInterruptible(DLP_LOG* log, void* buffer, u32 size, u32* returned, const s64* timeout);
NTSTATUS DlpReadRecords(DLP_LOG* log, void* buffer, u32 size, u32* returned, u8 interruptible, u64 reserved,
                        const s64* timeout);
u32 DlpGetPageCount(DLP_LOG* log);
u32 DlpGetPageLimit(DLP_LOG* log);
