#include "TaskExceptionRecords.h"

#include "../BugCheck.h"
#include "../CpuState.h"
#include "../IrqSpinLock.h"
#include "../Memory.h"

namespace hobix {

ExceptionRecordCounters gExceptionRecordCounters;

namespace {

struct TaskExceptionRecord {
    const void* task;
    TaskExceptionRecord* next;
    u64 number;  // gExceptionRecordCounters.made when it was made
    EhGlobals globals;
};

// Records come from a static reserve first: a throw may happen where the
// allocator cannot serve, and reserve records are no allocations the leak
// check of the memory counts (the unload's own entry may still hold one).
constexpr u32 kReserveRecords = 256;
TaskExceptionRecord gReserve[kReserveRecords];
TaskExceptionRecord* gFreeReserve;
u32 gReserveUsed;  // records handed out from the reserve's untouched tail
IrqSpinLock gReserveLock;

constexpr u32 kBucketCount = 64;

struct Bucket {
    IrqSpinLock lock;
    TaskExceptionRecord* head;
};

Bucket gBuckets[kBucketCount];

Bucket& BucketOf(const void* task) {
    const u64 key = reinterpret_cast<uptr>(task) >> 6;
    return gBuckets[(key * 0x9E3779B97F4A7C15ull) >> 58];
}

bool InReserve(const TaskExceptionRecord* record) {
    return record >= gReserve && record < gReserve + kReserveRecords;
}

TaskExceptionRecord* NewRecord() {
    {
        IrqSpinGuard guard(gReserveLock);
        if (TaskExceptionRecord* record = gFreeReserve) {
            gFreeReserve = record->next;
            return record;
        }
        if (gReserveUsed < kReserveRecords) return &gReserve[gReserveUsed++];
    }
    void* block = MemAllocNoWait(sizeof(TaskExceptionRecord));
    if (!block) BugCheck(kBugCxxRuntime, reinterpret_cast<u64>(CurrentTask()), 2);
    return static_cast<TaskExceptionRecord*>(block);
}

void DeleteRecord(TaskExceptionRecord* record) {
    if (!InReserve(record)) {
        MemFree(record);
        return;
    }
    IrqSpinGuard guard(gReserveLock);
    record->next = gFreeReserve;
    gFreeReserve = record;
}

TaskExceptionRecord** FindLinkLocked(Bucket& bucket, const void* task) {
    TaskExceptionRecord** link = &bucket.head;
    while (*link && (*link)->task != task) link = &(*link)->next;
    return link;
}

bool HoldsNothing(const TaskExceptionRecord* record) {
    return !record->globals.caughtExceptions && record->globals.uncaughtExceptions == 0;
}

void UnlinkLocked(TaskExceptionRecord** link) {
    *link = (*link)->next;
    __atomic_sub_fetch(&gExceptionRecordCounters.live, 1, __ATOMIC_RELAXED);
}

}  // namespace

EhGlobals* FindTaskExceptionGlobals() {
    const void* task = CurrentTask();
    Bucket& bucket = BucketOf(task);
    IrqSpinGuard guard(bucket.lock);
    TaskExceptionRecord* record = *FindLinkLocked(bucket, task);
    return record ? &record->globals : nullptr;
}

EhGlobals* TaskExceptionGlobals() {
    if (EhGlobals* globals = FindTaskExceptionGlobals()) return globals;
    // Made outside the bucket lock. Only an interrupt can run code of this
    // task meanwhile; a record its entry made is gone again when that entry
    // ended, and one still there is found below.
    TaskExceptionRecord* made = NewRecord();
    const void* task = CurrentTask();
    Bucket& bucket = BucketOf(task);
    TaskExceptionRecord* unused = nullptr;
    EhGlobals* globals;
    {
        IrqSpinGuard guard(bucket.lock);
        TaskExceptionRecord** link = FindLinkLocked(bucket, task);
        if (*link) {
            unused = made;
            globals = &(*link)->globals;
        } else {
            made->task = task;
            made->next = bucket.head;
            made->number = __atomic_add_fetch(&gExceptionRecordCounters.made, 1, __ATOMIC_RELAXED);
            made->globals = {nullptr, 0};
            bucket.head = made;
            __atomic_add_fetch(&gExceptionRecordCounters.live, 1, __ATOMIC_RELAXED);
            globals = &made->globals;
        }
    }
    if (unused) DeleteRecord(unused);
    return globals;
}

void ReleaseTaskExceptionRecordSince(u64 madeBefore) {
    const void* task = CurrentTask();
    Bucket& bucket = BucketOf(task);
    TaskExceptionRecord* released = nullptr;
    {
        IrqSpinGuard guard(bucket.lock);
        TaskExceptionRecord** link = FindLinkLocked(bucket, task);
        // An exception still in flight here (one that leaves the entry)
        // keeps the record for the entry that catches it.
        if (*link && (*link)->number > madeBefore && HoldsNothing(*link)) {
            released = *link;
            UnlinkLocked(link);
        }
    }
    if (released) DeleteRecord(released);
}

bool ForgetTaskExceptionRecord(const void* task) {
    Bucket& bucket = BucketOf(task);
    TaskExceptionRecord* released = nullptr;
    {
        IrqSpinGuard guard(bucket.lock);
        TaskExceptionRecord** link = FindLinkLocked(bucket, task);
        if (*link) {
            released = *link;
            UnlinkLocked(link);
        }
    }
    if (released) DeleteRecord(released);
    return released != nullptr;
}

u64 LeftExceptionRecords() {
    u64 live = __atomic_load_n(&gExceptionRecordCounters.live, __ATOMIC_RELAXED);
    const void* task = CurrentTask();
    Bucket& bucket = BucketOf(task);
    IrqSpinGuard guard(bucket.lock);
    if (*FindLinkLocked(bucket, task)) --live;
    return live;
}

}  // namespace hobix
