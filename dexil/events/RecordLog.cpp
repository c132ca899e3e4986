#include "RecordLog.h"

#include "runtime/NtStatus.h"
#include "kernel/Scheduler.h"
#include "kernel/WaitTimeouts.h"
#include "runtime/DebugCounters.h"
#include "runtime/KernelConstants.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"

namespace {

// Pages come straight from the page allocator: the page word keeps only
// bits 12 and up of a page's address, so pages must be page aligned, which
// an object cache does not promise (debug red zones move its objects).
constexpr u32 kPageOrder = 5;
static_assert((4096u << kPageOrder) == DLP_PAGE_SIZE, "one page of the log is 2^5 pages");

constexpr u64 kAddressBits = 44;
constexpr u64 kAddressMask = (1ull << kAddressBits) - 1;
#ifdef GAZO_HOST_BUILD
constexpr u64 kAddressTop = 0;  // user-space addresses of the host tests
#else
constexpr u64 kAddressTop = 0xFF00000000000000ull;
#endif
constexpr u32 kEpochBit = 0x80000000;
constexpr s64 kDefaultSignalDelay = 50000;

DLP_PAGE* PageOf(u64 word) {
    const u64 bits = word & kAddressMask;
    return bits ? reinterpret_cast<DLP_PAGE*>((bits << 12) | kAddressTop) : nullptr;
}

u64 NextPageWord(u64 word, DLP_PAGE* page) {
    const u64 counter = (word >> kAddressBits) + 1;
    return (counter << kAddressBits) | ((reinterpret_cast<u64>(page) >> 12) & kAddressMask);
}

u32 RoundUp4(u32 size) { return (size + 3) & ~3u; }

void FreePage(DLP_LOG* log, DLP_PAGE* page) {
    __atomic_sub_fetch(&log->PagesInUse, 1, __ATOMIC_RELAXED);
    hobix::DebugCounters::Instance().UncountKallocChunk(page);
    HobixFreePages(page, kPageOrder);
}

void FreePageList(DLP_LOG* log, DLP_PAGE* page, bool viaRetireLinks) {
    while (page) {
        DLP_PAGE* next = viaRetireLinks ? page->RetireNext : page->Older;
        FreePage(log, page);
        page = next;
    }
}

DLP_PAGE* DlpAllocateLogPage(DLP_LOG* log) {
    const u32 inUse = __atomic_add_fetch(&log->PagesInUse, 1, __ATOMIC_RELAXED);
    const u32 limit = __atomic_load_n(&log->PageLimit, __ATOMIC_RELAXED);
    if (limit && inUse >= limit) {
        __atomic_sub_fetch(&log->PagesInUse, 1, __ATOMIC_RELAXED);
        return nullptr;
    }
    DLP_PAGE* page = static_cast<DLP_PAGE*>(HobixAllocZeroedPagesNoWait(kPageOrder));
    if (!page) {
        __atomic_sub_fetch(&log->PagesInUse, 1, __ATOMIC_RELAXED);
        LogError("DEXIL: ", "Can't allocate 0x%llx bytes from cache 0x%px (total - 0x%lx blocks)!\n\n",
                 static_cast<unsigned long long>(DLP_PAGE_SIZE), static_cast<void*>(log),
                 static_cast<unsigned long>(inUse - 1));
        return nullptr;
    }
    hobix::DebugCounters::Instance().CountKallocChunk(page, DLP_PAGE_SIZE);
    return page;
}

// Epochs. A participant is whoever holds page pointers: writers between
// reservation and commit, readers during a walk.
u32 Enter(DLP_LOG* log) { return __atomic_fetch_add(&log->Participants, 1, __ATOMIC_ACQ_REL) & kEpochBit; }

void LeaveClosed(DLP_LOG* log, u32 epoch) {
    DLP_EPOCH* closed = &log->Epochs[epoch ? 1 : 0];
    if (__atomic_fetch_sub(&closed->StillToLeave, 1, __ATOMIC_ACQ_REL) != 1) return;
    FreePageList(log, __atomic_exchange_n(&closed->Retired, nullptr, __ATOMIC_ACQUIRE), true);
}

void Leave(DLP_LOG* log, u32 epoch) {
    u32 word = __atomic_load_n(&log->Participants, __ATOMIC_RELAXED);
    while ((word & kEpochBit) == epoch) {
        if (__atomic_compare_exchange_n(&log->Participants, &word, word - 1, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED)) {
            return;
        }
    }
    LeaveClosed(log, epoch);
}

// Readers close an epoch that has retired pages once the other one is
// completely drained; everyone still inside then leaves through its count.
void LeaveAsReader(DLP_LOG* log, u32 epoch) {
    DLP_EPOCH* mine = &log->Epochs[epoch ? 1 : 0];
    DLP_EPOCH* other = &log->Epochs[epoch ? 0 : 1];
    u32 word = __atomic_load_n(&log->Participants, __ATOMIC_ACQUIRE);
    while ((word & kEpochBit) == epoch && __atomic_load_n(&mine->Retired, __ATOMIC_ACQUIRE) &&
           !__atomic_load_n(&other->Retired, __ATOMIC_ACQUIRE) &&
           __atomic_load_n(&other->StillToLeave, __ATOMIC_ACQUIRE) == 0) {
        const u32 next = epoch ^ kEpochBit;
        if (__atomic_compare_exchange_n(&log->Participants, &word, next, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            __atomic_add_fetch(&mine->StillToLeave, word & ~kEpochBit, __ATOMIC_ACQ_REL);
            LeaveClosed(log, epoch);
            return;
        }
    }
    Leave(log, epoch);
}

// Called inside an epoch, after the page was taken out of the chain: the
// page goes to the epoch that is current now. While the caller is inside,
// that epoch cannot be drained before the page is on its list.
void RetirePage(DLP_LOG* log, DLP_PAGE* page) {
    const u32 current = __atomic_load_n(&log->Participants, __ATOMIC_ACQUIRE) & kEpochBit;
    DLP_EPOCH* epoch = &log->Epochs[current ? 1 : 0];
    DLP_PAGE* head = __atomic_load_n(&epoch->Retired, __ATOMIC_RELAXED);
    do {
        page->RetireNext = head;
    } while (!__atomic_compare_exchange_n(&epoch->Retired, &head, page, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
}

// Returns the record's address with the caller inside *epoch, or NULL
// (outside any epoch) when no page can be had.
u8* DlpReserveRecord(DLP_LOG* log, u32 size, u32* epoch) {
    size = RoundUp4(size);
    DLP_PAGE* spare = nullptr;
    *epoch = Enter(log);
    for (;;) {
        u64 word = __atomic_load_n(&log->PageWord, __ATOMIC_ACQUIRE);
        DLP_PAGE* page = PageOf(word);
        if (page) {
            u32 offset = __atomic_load_n(&page->WriteOffset, __ATOMIC_ACQUIRE);
            while (!(offset & DLP_PAGE_FULL)) {
                if (offset + size > DLP_RECORD_AREA_SIZE) {
                    if (__atomic_compare_exchange_n(&page->WriteOffset, &offset, offset | DLP_PAGE_FULL, true,
                                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                        break;
                    }
                    continue;
                }
                if (__atomic_compare_exchange_n(&page->WriteOffset, &offset, offset + size, true, __ATOMIC_ACQ_REL,
                                                __ATOMIC_ACQUIRE)) {
                    if (spare) FreePage(log, spare);
                    return page->Records + offset;
                }
            }
        }
        Leave(log, *epoch);
        if (!spare) {
            spare = DlpAllocateLogPage(log);
            if (!spare) return nullptr;
            spare->WriteOffset = size;
        }
        __atomic_store_n(&spare->Older, page, __ATOMIC_RELAXED);
        const bool installed = __atomic_compare_exchange_n(&log->PageWord, &word, NextPageWord(word, spare), false,
                                                           __ATOMIC_ACQ_REL, __ATOMIC_RELAXED);
        *epoch = Enter(log);
        if (installed) return spare->Records;
    }
}

void Commit(u8* record, u32 size) {
    __atomic_exchange_n(reinterpret_cast<u32*>(record), size | DLP_RECORD_COMMITTED, __ATOMIC_SEQ_CST);
}

// An event that is still signalled has no waiter to wake, and the reader
// that consumes the signal reads after it did (the commit before the test is
// a full barrier): skip the spin word then.
void SignalData(DLP_LOG* log) {
    if (!__atomic_load_n(&log->DataEvent.Signalled, __ATOMIC_SEQ_CST)) SetEvent(&log->DataEvent);
}

NTSTATUS WriteRecord(DLP_LOG* log, u32 size, DLP_FILL_ROUTINE fill, void* context, bool deferred) {
    if (size < DLP_MIN_RECORD_SIZE || size > DLP_RECORD_AREA_SIZE) return STATUS_INVALID_PARAMETER;
    u32 epoch;
    u8* record = DlpReserveRecord(log, size, &epoch);
    if (!record) return STATUS_INSUFFICIENT_RESOURCES;
    fill(record, size, context);
    Commit(record, size);
    if (!deferred) {
        if (!(__atomic_load_n(&log->Flags, __ATOMIC_RELAXED) & DLP_FLAG_DATA_WRITTEN)) {
            __atomic_or_fetch(&log->Flags, DLP_FLAG_DATA_WRITTEN, __ATOMIC_SEQ_CST);
        }
        SignalData(log);
    }
    Leave(log, epoch);
    if (!deferred) return STATUS_SUCCESS;
    const u32 threshold = __atomic_load_n(&log->SignalThreshold, __ATOMIC_RELAXED);
    if (threshold && threshold < __atomic_load_n(&log->PagesInUse, __ATOMIC_RELAXED)) {
        SignalData(log);
    } else if (!(__atomic_fetch_or(&log->Flags, DLP_FLAG_TIMER_ARMED, __ATOMIC_ACQ_REL) & DLP_FLAG_TIMER_ARMED)) {
        SetTimer(&log->Timer, static_cast<u64>(log->SignalDelay) * 100);
    }
    return STATUS_SUCCESS;
}

void DlpTimerRoutine(void* context) {
    DLP_LOG* log = static_cast<DLP_LOG*>(context);
    __atomic_and_fetch(&log->Flags, ~DLP_FLAG_TIMER_ARMED, __ATOMIC_ACQ_REL);
    SetEvent(&log->DataEvent);
}

enum class ConsumeEnd { kEmpty, kNoRoom };

// The first word of a record is the fill's until the commit replaces it, so
// a reader may look at it while the fill writes it: a plain aligned load,
// which the thread sanitizer is told about by the ordered load that follows.
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize_thread, noinline))
#endif
u32 PeekRecordWord(const u32* word) { return *static_cast<const volatile u32*>(word); }

// A fill may write anything into the first word before the commit; a length
// that does not fit what was reserved is no commit.
bool LooksCommitted(u32 header, u32 read, u32 limit) {
    const u32 length = header & ~DLP_RECORD_COMMITTED;
    return (header & DLP_RECORD_COMMITTED) && length >= DLP_MIN_RECORD_SIZE && read + RoundUp4(length) <= limit;
}

// Copies (or, without a buffer, skips) committed records from the oldest
// page on; inside an epoch.
ConsumeEnd Consume(DLP_LOG* log, u8* buffer, u32 size, u32* returned) {
    DLP_PAGE* newest = PageOf(__atomic_load_n(&log->PageWord, __ATOMIC_ACQUIRE));
    if (!newest) return ConsumeEnd::kEmpty;
    DLP_PAGE* page = newest;
    for (DLP_PAGE* older; (older = __atomic_load_n(&page->Older, __ATOMIC_ACQUIRE)) != nullptr; page = older) {
        __atomic_store_n(&older->Newer, page, __ATOMIC_RELEASE);
    }
    for (;;) {
        u32 read = __atomic_load_n(&page->ReadOffset, __ATOMIC_ACQUIRE);
        const u32 write = __atomic_load_n(&page->WriteOffset, __ATOMIC_ACQUIRE);
        if (read == (write & ~DLP_PAGE_FULL)) {
            if (!(write & DLP_PAGE_FULL)) {
                __atomic_and_fetch(&log->Flags, ~DLP_FLAG_DATA_WRITTEN, __ATOMIC_ACQ_REL);
                return ConsumeEnd::kEmpty;
            }
            if (page == newest) return ConsumeEnd::kEmpty;
            DLP_PAGE* newer = __atomic_load_n(&page->Newer, __ATOMIC_ACQUIRE);
            if (__atomic_exchange_n(&newer->Older, nullptr, __ATOMIC_ACQ_REL) == page) RetirePage(log, page);
            page = newer;
            continue;
        }
        u32* word = reinterpret_cast<u32*>(page->Records + read);
        const u32 limit = write & ~DLP_PAGE_FULL;
        // The ordered load only once the word looks committed: it pairs
        // with the commit, after which the fill has finished with the word.
        if (!LooksCommitted(PeekRecordWord(word), read, limit) ||
            !LooksCommitted(__atomic_load_n(word, __ATOMIC_ACQUIRE), read, limit)) {
            __atomic_and_fetch(&log->Flags, ~DLP_FLAG_DATA_WRITTEN, __ATOMIC_ACQ_REL);
            return ConsumeEnd::kEmpty;
        }
        const u32 length = __atomic_load_n(word, __ATOMIC_RELAXED) & ~DLP_RECORD_COMMITTED;
        if (buffer) {
            if (length > size - *returned) {
                SetEvent(&log->DataEvent);
                return ConsumeEnd::kNoRoom;
            }
            __builtin_memcpy(buffer + *returned, page->Records + read, length);
            __builtin_memcpy(buffer + *returned, &length, sizeof(length));
        }
        if (__atomic_compare_exchange_n(&page->ReadOffset, &read, read + RoundUp4(length), false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            if (buffer) *returned += length;
        }
    }
}

u32 IdleState() {
    const u32 noload = static_cast<u32>(KCONST(TaskNoload));
    return noload ? (static_cast<u32>(KCONST(TaskKillable)) | noload) : kTaskInterruptible;
}

}  // namespace

NTSTATUS DlpCreateLog(DLP_LOG** out) {
    DLP_LOG* log = static_cast<DLP_LOG*>(hobix::MemAllocNoWait(sizeof(DLP_LOG)));
    if (!log) return STATUS_INSUFFICIENT_RESOURCES;
    __builtin_memset(log, 0, sizeof(*log));
    InitializeEvent(&log->DataEvent, true, false);
    InitializeEvent(&log->CancelEvent, false, false);
    InitializeTimer(&log->Timer, true, DlpTimerRoutine, log);
    log->SignalDelay = kDefaultSignalDelay;
    *out = log;
    return STATUS_SUCCESS;
}

void DlpDestroyLog(DLP_LOG* log) {
    if (!log) return;
    CancelTimer(&log->Timer);
    for (DLP_EPOCH& epoch : log->Epochs) FreePageList(log, epoch.Retired, true);
    FreePageList(log, PageOf(log->PageWord), false);
    hobix::MemFree(log);
}

u32 DlpGetMaxRecordSize() { return DLP_RECORD_AREA_SIZE; }

u32 DlpSetLogSizeLimit(DLP_LOG* log, u32 bytes) {
    if (bytes == 0) {
        __atomic_store_n(&log->PageLimit, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&log->SignalThreshold, 0, __ATOMIC_RELAXED);
        return 0;
    }
    // Below one page's worth no page could ever exist.
    if (bytes < DLP_RECORD_AREA_SIZE) return 0;
    const u32 limit = bytes / DLP_RECORD_AREA_SIZE + 1;
    __atomic_store_n(&log->PageLimit, limit, __ATOMIC_RELAXED);
    __atomic_store_n(&log->SignalThreshold, limit / 5 + 1, __ATOMIC_RELAXED);
    return limit;
}

NTSTATUS DlpWriteRecord(DLP_LOG* log, u32 size, DLP_FILL_ROUTINE fill, void* context) {
    return WriteRecord(log, size, fill, context, false);
}

NTSTATUS DlpWriteRecordDeferred(DLP_LOG* log, u32 size, DLP_FILL_ROUTINE fill, void* context) {
    return WriteRecord(log, size, fill, context, true);
}

void DlpDiscardRecords(DLP_LOG* log) {
    const u32 epoch = Enter(log);
    u32 none = 0;
    Consume(log, nullptr, 0, &none);
    LeaveAsReader(log, epoch);
    ResetEvent(&log->CancelEvent);
}

void DlpCancelRead(DLP_LOG* log) { SetEvent(&log->CancelEvent); }

NTSTATUS DlpReadRecords(DLP_LOG* log, void* buffer, u32 size, u32* returned, u8 interruptible, u64,
                        const s64* timeout) {
    *returned = 0;
    const long ticks = hobix::RelativeTimeoutToTicks(timeout);
    // The cancel event first: while it stays signalled every read fails at
    // once, even with records waiting.
    DispatcherHeader* objects[2] = {&log->CancelEvent.Header, &log->DataEvent.Header};
    const int waited = WaitForMultipleObjects(objects, 2, ticks, interruptible ? kTaskInterruptible : IdleState());
    if (waited == kWaitTimedOut) return STATUS_TIMEOUT;
    // A wait called off reads as a cancellation; an interrupted one (a signal,
    // a stray wake-up) returns its own status, so that the caller can tell it
    // from DlpCancelRead.
    if (waited == 0 || waited == kWaitCancelled) return STATUS_CANCELLED;
    if (waited < 0) return waited;

    const u32 epoch = Enter(log);
    if (!PageOf(__atomic_load_n(&log->PageWord, __ATOMIC_ACQUIRE))) {
        LeaveAsReader(log, epoch);
        return STATUS_NOT_FOUND;
    }
    u32 copied = 0;
    const ConsumeEnd end = Consume(log, static_cast<u8*>(buffer), size, &copied);
    if (__atomic_load_n(&log->Flags, __ATOMIC_ACQUIRE) & DLP_FLAG_DATA_WRITTEN) SetEvent(&log->DataEvent);
    LeaveAsReader(log, epoch);
    if (copied > 0) {
        *returned = copied;
        return STATUS_SUCCESS;
    }
    return end == ConsumeEnd::kNoRoom ? STATUS_BUFFER_OVERFLOW : STATUS_NOT_FOUND;
}

NTSTATUS DlpReadRecordsInterruptible(DLP_LOG* log, void* buffer, u32 size, u32* returned, const s64* timeout) {
    return DlpReadRecords(log, buffer, size, returned, 1, 0, timeout);
}

u32 DlpGetPageCount(DLP_LOG* log) { return log ? __atomic_load_n(&log->PagesInUse, __ATOMIC_RELAXED) : 0; }

u32 DlpGetPageLimit(DLP_LOG* log) {
    if (!log) return 0;
    const u32 limit = __atomic_load_n(&log->PageLimit, __ATOMIC_RELAXED);
    return limit ? limit - 1 : 0;
}
