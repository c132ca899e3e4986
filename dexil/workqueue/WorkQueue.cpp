#include "WorkQueue.h"

#include "../ZrObjectCache.h"
#include "runtime/NtStatus.h"
#include "kernel/Scheduler.h"
#include "runtime/BugCheck.h"
#include "runtime/CpuState.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"
#include "runtime/cxxrt/CxxRuntime.h"

namespace {

#define WQP_EXIT_ROUTINE (reinterpret_cast<WQ_ROUTINE>(~static_cast<uptr>(0)))

struct WQP_WORKER_QUEUE;

// One per worker or control thread, allocated before the thread starts so
// that retiring never needs memory. The thread signals Ended as its last
// action; the reaper then waits for the task itself (which it holds a
// reference on), so no module code runs once the reaper is done.
struct WQP_THREAD_RECORD {
    EventObject Ended;
    void* Task;
    WQP_WORKER_QUEUE* Queue;
    WQP_THREAD_RECORD* RetiredNext;
    WQ_ITEM* ExitItem;  // the exit item the thread took, or NULL
};

struct WQP_WORKER_QUEUE {
    QueueObject Queue;
    u32 Flags;
    u32 Minimum;
    u32 Threads;
    u32 Pending;
    u64 Completed;
    u64 Snapshot;
    RundownRef Rundown;
    WQP_THREAD_RECORD* Control;
    EventObject Stop;
    EventObject Adjust;
    TimerObject Growth;
    LIST_ENTRY ExitItems;
    // Records of ended threads; pushed one at a time, always taken as a
    // whole so that recycled entries cannot confuse a popper.
    WQP_THREAD_RECORD* Retired;
    // Set before the queue object is run down: only then does an
    // interrupted removal mean the end.
    u8 RunDown;
};

constexpr u32 WQP_FLAG_TIMER_ARMED = 0x1;

struct WQP_GLOBALS {
    u64 Initialized;
    RundownRef Rundown;
    ZR_OBJECT_CACHE* ItemCache;
    WQP_WORKER_QUEUE Queues[WQ_QUEUE_COUNT];
    NTSTATUS StartStatus[WQ_QUEUE_COUNT];
    u32 MinimumThreads[WQ_QUEUE_COUNT];
};

// Constant-initialised: teardown is safe whatever start-up reached.
WQP_GLOBALS gWqp = {0, {}, nullptr, {}, {STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL},
                    {3, 5, 3}};

typedef void* (*KthreadCreateFn)(int (*)(void*), void*, int, const char*, ...);
typedef int (*KthreadStopFn)(void*);

bool IsErrorPointer(void* p) { return reinterpret_cast<uptr>(p) >= static_cast<uptr>(-4095l); }

u32 IdleState() {
    const u32 noload = static_cast<u32>(KCONST(TaskNoload));
    const u32 base = noload ? (static_cast<u32>(KCONST(TaskKillable)) | noload) : kTaskInterruptible;
    return base | static_cast<u32>(KCONST(TaskFreezable));
}

// How long an idle thread sleeps before it passes its live-patch switch
// point again: one second, in ticks.
long IdleWaitTicks() { return static_cast<long>(1000000000ull / KCONST(NsecPerTick)); }

// A live patch's transition switches a sleeping task only when its stack can
// be walked reliably, and the kernel cannot walk frames of module code (the
// core carries no unwind data in the kernel's format): the transition would
// never end while these threads sleep. Like the kernel's idle loop, each
// thread therefore switches itself at the top of its loop, where nothing a
// patch may replace runs on its stack, and its idle waits end every second
// to come back here.
void PassLivePatchSwitchPoint() {
    if (KCONST(LivePatchVersion) != 2) return;
    typedef void (*UpdatePatchStateFn)(void*);
    hobix::KernelFn<UpdatePatchStateFn>(hobix::kKKlpUpdatePatchState)(hobix::CurrentTask());
}

// Waits until the object is really signalled: a wake-up from elsewhere (the
// freezer, a stray wake) ends a wait early with an interrupted status.
void WaitSignalled(DispatcherHeader* object) {
    while (WaitForSingleObject(object, kWaitForever, IdleState()) < 0) {
    }
}

void LogItemAllocFailure() {
    LogError("DEXIL: ", "memory alloc failed for WQ_ITEM (%d bytes)\n", static_cast<int>(sizeof(WQ_ITEM)));
}

void LogThreadFailure(WQP_WORKER_QUEUE* queue, NTSTATUS status) {
    LogError("DEXIL: ", "queue [%p] - PsCreateSystemThread() failed 0x%08X\n", static_cast<void*>(queue),
             static_cast<u32>(status));
}

WQ_ITEM* AllocateExitItem() {
    WQ_ITEM* item = static_cast<WQ_ITEM*>(ZrAllocateFromCache(gWqp.ItemCache, false));
    if (!item) return nullptr;
    __builtin_memset(item, 0, sizeof(*item));
    item->Routine = WQP_EXIT_ROUTINE;
    return item;
}

WQP_THREAD_RECORD* AllocateRecord(WQP_WORKER_QUEUE* queue) {
    WQP_THREAD_RECORD* record = static_cast<WQP_THREAD_RECORD*>(hobix::MemAlloc(sizeof(WQP_THREAD_RECORD)));
    if (!record) return nullptr;
    InitializeEvent(&record->Ended, false, false);
    record->Task = nullptr;
    record->Queue = queue;
    record->RetiredNext = nullptr;
    record->ExitItem = nullptr;
    return record;
}

// Waits for the thread's end and for the task to have left module code.
void ReapRecord(WQP_THREAD_RECORD* record) {
    WaitSignalled(&record->Ended.Header);
    hobix::KernelFn<KthreadStopFn>(hobix::kKKthreadStop)(record->Task);
    HobixPutTaskStruct(record->Task);
    if (record->ExitItem) ZrFreeToCache(gWqp.ItemCache, record->ExitItem);
    hobix::MemFree(record);
}

void WqpReapWorkerThreads(WQP_WORKER_QUEUE* queue) {
    if (!__atomic_load_n(&queue->Retired, __ATOMIC_RELAXED)) return;
    WQP_THREAD_RECORD* record = __atomic_exchange_n(&queue->Retired, nullptr, __ATOMIC_ACQUIRE);
    while (record) {
        WQP_THREAD_RECORD* next = record->RetiredNext;
        ReapRecord(record);
        record = next;
    }
}

void PushRetired(WQP_WORKER_QUEUE* queue, WQP_THREAD_RECORD* record) {
    WQP_THREAD_RECORD* head = __atomic_load_n(&queue->Retired, __ATOMIC_RELAXED);
    do {
        record->RetiredNext = head;
    } while (!__atomic_compare_exchange_n(&queue->Retired, &head, record, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
}

// Only the caller that sets the flag arms the timer.
void ArmGrowthTimer(WQP_WORKER_QUEUE* queue, u32 pending, u64 completed) {
    if (__atomic_fetch_or(&queue->Flags, WQP_FLAG_TIMER_ARMED, __ATOMIC_ACQ_REL) & WQP_FLAG_TIMER_ARMED) return;
    __atomic_store_n(&queue->Snapshot, pending + completed, __ATOMIC_RELAXED);
    queue->Growth.Deferred = nullptr;
    queue->Growth.DeferredContext = nullptr;
    SetTimer(&queue->Growth, WQ_GROWTH_DELAY_NS);
}

bool BelowMinimumLoad(WQP_WORKER_QUEUE* queue) {
    const u32 threads = __atomic_load_n(&queue->Threads, __ATOMIC_RELAXED);
    const u32 pending = __atomic_load_n(&queue->Pending, __ATOMIC_RELAXED);
    return queue->Minimum < threads && pending < queue->Minimum;
}

int WqpWorkerThread(void* argument) {
    hobix::CxxEntryScope scope;
    WQP_THREAD_RECORD* self = static_cast<WQP_THREAD_RECORD*>(argument);
    WQP_WORKER_QUEUE* queue = self->Queue;
    for (;;) {
        PassLivePatchSwitchPoint();
        LIST_ENTRY* entry = RemoveQueue(&queue->Queue, IdleWaitTicks());
        if (IsQueueStatus(entry)) {
            // A time-out only brings the thread back to its switch point.
            const int status = QueueStatus(entry);
            // The rundown wakes the workers; one that woke early for another
            // reason sees the flag as well.
            if (status != kWaitTimedOut && __atomic_load_n(&queue->RunDown, __ATOMIC_ACQUIRE)) break;
            continue;
        }
        WQ_ITEM* item = CONTAINING_RECORD(entry, WQ_ITEM, Link);
        if (item->Routine == WQP_EXIT_ROUTINE) {
            self->ExitItem = item;
            break;
        }
        RundownRef* handle = item->CtrlHandle;
        item->Routine(item, item->Context);
        __atomic_add_fetch(&queue->Completed, 1, __ATOMIC_RELEASE);
        if (!hobix::InterruptsEnabled()) hobix::BugCheck(hobix::kBugLibraryContract, 2, reinterpret_cast<u64>(item));
        ReleaseRundown(handle, 1);
        __atomic_sub_fetch(&queue->Pending, 1, __ATOMIC_RELEASE);
        WqpReapWorkerThreads(queue);
        if (BelowMinimumLoad(queue)) SetEvent(&queue->Adjust);
    }
    PushRetired(queue, self);
    ReleaseRundown(&queue->Rundown, 1);
    SetEvent(&self->Ended);
    return 0;
}

NTSTATUS WqpCreateWorkerThread(WQP_WORKER_QUEUE* queue) {
    if (!AcquireRundown(&queue->Rundown)) return STATUS_DELETE_PENDING_SHUTDOWN;
    WQP_THREAD_RECORD* record = AllocateRecord(queue);
    if (!record) {
        LogThreadFailure(queue, STATUS_NO_MEMORY);
        ReleaseRundown(&queue->Rundown, 1);
        return STATUS_NO_MEMORY;
    }
    void* task = hobix::KernelFn<KthreadCreateFn>(hobix::kKKthreadCreate)(WqpWorkerThread, record, -1, "gazoKWorker");
    if (!task || IsErrorPointer(task)) {
        LogThreadFailure(queue, STATUS_UNSUCCESSFUL);
        hobix::MemFree(record);
        ReleaseRundown(&queue->Rundown, 1);
        return STATUS_UNSUCCESSFUL;
    }
    HobixGetTaskStruct(task);
    record->Task = task;
    hobix::WakeUpTask(task);
    __atomic_add_fetch(&queue->Threads, 1, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}

void WqpAddWorkerThreads(WQP_WORKER_QUEUE* queue, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        WQ_ITEM* exitItem = AllocateExitItem();
        if (!exitItem) {
            LogItemAllocFailure();
            return;
        }
        if (WqpCreateWorkerThread(queue) < 0) {
            ZrFreeToCache(gWqp.ItemCache, exitItem);
            return;
        }
        InsertTailList(&queue->ExitItems, &exitItem->Link);
    }
}

void RetireSurplusWorkers(WQP_WORKER_QUEUE* queue) {
    if (!BelowMinimumLoad(queue)) return;
    u32 surplus = __atomic_load_n(&queue->Threads, __ATOMIC_RELAXED) - queue->Minimum;
    while (surplus-- && !IsListEmpty(&queue->ExitItems)) {
        LIST_ENTRY* exitItem = RemoveHeadList(&queue->ExitItems);
        __atomic_sub_fetch(&queue->Threads, 1, __ATOMIC_RELAXED);
        InsertQueue(&queue->Queue, exitItem);
    }
}

int WqpControlThread(void* argument) {
    hobix::CxxEntryScope scope;
    WQP_THREAD_RECORD* self = static_cast<WQP_THREAD_RECORD*>(argument);
    WQP_WORKER_QUEUE* queue = self->Queue;
    DispatcherHeader* objects[3] = {&queue->Adjust.Header, &queue->Growth.Header, &queue->Stop.Header};
    for (;;) {
        PassLivePatchSwitchPoint();
        // Only the stop event ends the thread; an early wake-up or the idle
        // time-out waits again.
        const int index = WaitForMultipleObjects(objects, 3, IdleWaitTicks(), IdleState());
        if (index < 0) continue;
        if (index == 2) break;
        if (index == 1) {
            __atomic_and_fetch(&queue->Flags, ~WQP_FLAG_TIMER_ARMED, __ATOMIC_ACQ_REL);
            const u64 completed = __atomic_load_n(&queue->Completed, __ATOMIC_ACQUIRE);
            const u32 pending = __atomic_load_n(&queue->Pending, __ATOMIC_ACQUIRE);
            const u32 threads = __atomic_load_n(&queue->Threads, __ATOMIC_RELAXED);
            if (__atomic_load_n(&queue->Snapshot, __ATOMIC_RELAXED) > completed && threads < pending &&
                threads < WQ_MAX_THREADS) {
                const u32 target = pending < WQ_MAX_THREADS ? pending : WQ_MAX_THREADS;
                WqpAddWorkerThreads(queue, target - threads);
            } else if (threads < pending && threads < WQ_MAX_THREADS) {
                // The items the timer was armed for are done, but work that
                // came while it was armed still waits for a worker: look
                // again in 500 ms, or that work waits for the next caller.
                ArmGrowthTimer(queue, pending, completed);
            }
        }
        RetireSurplusWorkers(queue);
    }
    SetEvent(&self->Ended);
    return 0;
}

NTSTATUS WqpCreateControlThread(WQP_WORKER_QUEUE* queue) {
    WQP_THREAD_RECORD* record = AllocateRecord(queue);
    if (!record) {
        LogThreadFailure(queue, STATUS_NO_MEMORY);
        return STATUS_NO_MEMORY;
    }
    void* task = hobix::KernelFn<KthreadCreateFn>(hobix::kKKthreadCreate)(WqpControlThread, record, -1, "gazoKWorker");
    if (!task || IsErrorPointer(task)) {
        LogThreadFailure(queue, STATUS_UNSUCCESSFUL);
        hobix::MemFree(record);
        return STATUS_UNSUCCESSFUL;
    }
    HobixGetTaskStruct(task);
    record->Task = task;
    queue->Control = record;
    hobix::WakeUpTask(task);
    return STATUS_SUCCESS;
}

void WqpStopControlThread(WQP_WORKER_QUEUE* queue) {
    if (queue->Control) {
        SetEvent(&queue->Stop);
        ReapRecord(queue->Control);
        queue->Control = nullptr;
    }
    CancelTimer(&queue->Growth);
}

void WqpUninitializeQueue(WQP_WORKER_QUEUE* queue) {
    WqpStopControlThread(queue);
    for (u32 n = __atomic_load_n(&queue->Threads, __ATOMIC_RELAXED); n > 0; --n) {
        if (IsListEmpty(&queue->ExitItems)) break;
        InsertQueue(&queue->Queue, RemoveHeadList(&queue->ExitItems));
        __atomic_sub_fetch(&queue->Threads, 1, __ATOMIC_RELAXED);
    }
    while (!IsListEmpty(&queue->ExitItems)) {
        ZrFreeToCache(gWqp.ItemCache, CONTAINING_RECORD(RemoveHeadList(&queue->ExitItems), WQ_ITEM, Link));
    }
    WaitForRundown(&queue->Rundown);
    const u32 count = __atomic_load_n(&queue->Rundown.Count, __ATOMIC_ACQUIRE);
    if (count > 1) hobix::BugCheck(hobix::kBugRundownLeft, reinterpret_cast<u64>(&queue->Rundown), count);
    __atomic_store_n(&queue->RunDown, 1, __ATOMIC_RELEASE);
    RundownQueue(&queue->Queue);
    WqpReapWorkerThreads(queue);
}

NTSTATUS WqpInitializeQueue(WQP_WORKER_QUEUE* queue, u32 minimum) {
    InitializeQueue(&queue->Queue);
    queue->Rundown = RundownRef{};
    InitializeEvent(&queue->Stop, false, false);
    InitializeEvent(&queue->Adjust, true, false);
    InitializeTimer(&queue->Growth, true, nullptr, nullptr);
    InitializeListHead(&queue->ExitItems);
    queue->Retired = nullptr;
    queue->Control = nullptr;
    queue->Flags = 0;
    queue->Threads = 0;
    queue->Pending = 0;
    queue->Completed = 0;
    queue->Snapshot = 0;
    queue->RunDown = 0;
    queue->Minimum = minimum;

    NTSTATUS status = STATUS_SUCCESS;
    for (u32 i = 0; i < minimum; ++i) {
        WQ_ITEM* exitItem = AllocateExitItem();
        if (!exitItem) {
            LogItemAllocFailure();
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        InsertTailList(&queue->ExitItems, &exitItem->Link);
    }
    for (u32 i = 0; status >= 0 && i < minimum; ++i) status = WqpCreateWorkerThread(queue);
    if (status >= 0) status = WqpCreateControlThread(queue);
    if (status < 0) WqpUninitializeQueue(queue);
    return status;
}

NTSTATUS WqpCreateQueues() {
    for (u32 i = 0; i < WQ_QUEUE_COUNT; ++i) {
        gWqp.StartStatus[i] = WqpInitializeQueue(&gWqp.Queues[i], gWqp.MinimumThreads[i]);
        if (gWqp.StartStatus[i] < 0) return gWqp.StartStatus[i];
    }
    return STATUS_SUCCESS;
}

bool WqpReferenceWorkerQueues() { return AcquireRundown(&gWqp.Rundown); }
void WqpDereferenceWorkerQueues() { ReleaseRundown(&gWqp.Rundown, 1); }

}  // namespace

WQ_ITEM* WqAllocateWorkItem() {
    WQ_ITEM* item = gWqp.ItemCache ? static_cast<WQ_ITEM*>(ZrAllocateFromCache(gWqp.ItemCache, false)) : nullptr;
    if (!item) LogItemAllocFailure();
    return item;
}

void WqFreeWorkItem(WQ_ITEM* item) { ZrFreeToCache(gWqp.ItemCache, item); }

NTSTATUS WqCreateCtrlHandle(void** ctrlHandle) {
    RundownRef* handle = static_cast<RundownRef*>(hobix::MemAllocNoWait(sizeof(RundownRef)));
    if (!handle) return STATUS_INSUFFICIENT_RESOURCES;
    handle->SpinWord = 0;
    handle->Task = nullptr;
    handle->Count = 0;
    *ctrlHandle = handle;
    return STATUS_SUCCESS;
}

void WqCloseCtrlHandle(void* ctrlHandle) {
    if (!ctrlHandle) return;
    WaitForRundown(static_cast<RundownRef*>(ctrlHandle));
    hobix::MemFree(ctrlHandle);
}

NTSTATUS WqQueueWorkItem(WQ_ITEM* item, void* ctrlHandle, WQ_ROUTINE routine, s32 queueType, void* context) {
    if (!ctrlHandle) {
        LogError("DEXIL: ", "invalid ctrlHandle given\n");
        return STATUS_INVALID_PARAMETER;
    }
    if (queueType < 0 || queueType >= static_cast<s32>(WQ_QUEUE_COUNT)) {
        LogError("DEXIL: ", "not supported QueueType %d\n", queueType);
        return STATUS_NOT_SUPPORTED;
    }
    if (!WqpReferenceWorkerQueues()) {
        LogError("DEXIL: ", "WqpReferenceWorkerQueues() failed 0x%08x\n",
                 static_cast<u32>(STATUS_DELETE_PENDING_SHUTDOWN));
        return STATUS_DELETE_PENDING_SHUTDOWN;
    }
    RundownRef* handle = static_cast<RundownRef*>(ctrlHandle);
    if (!AcquireRundown(handle)) {
        WqpDereferenceWorkerQueues();
        return STATUS_DELETE_PENDING_SHUTDOWN;
    }
    WQP_WORKER_QUEUE* queue = &gWqp.Queues[queueType];
    const u64 completed = __atomic_load_n(&queue->Completed, __ATOMIC_ACQUIRE);
    const u32 pending = __atomic_add_fetch(&queue->Pending, 1, __ATOMIC_ACQ_REL);
    item->Routine = routine;
    item->Context = context;
    item->CtrlHandle = handle;
    InsertQueue(&queue->Queue, &item->Link);
    const u32 threads = __atomic_load_n(&queue->Threads, __ATOMIC_RELAXED);
    if (threads < pending && threads <= WQ_MAX_THREADS - 1) ArmGrowthTimer(queue, pending, completed);
    WqpDereferenceWorkerQueues();
    return STATUS_SUCCESS;
}

NTSTATUS WqpInitialize() {
    gWqp.Rundown = RundownRef{};
    gWqp.ItemCache = ZrCreateObjectCache("tag_wqitem", sizeof(WQ_ITEM), 16);
    // Without the cache nothing can be queued; teardown then has nothing to do.
    if (!gWqp.ItemCache) return STATUS_INSUFFICIENT_RESOURCES;
    for (u32 i = 0; i < WQ_QUEUE_COUNT; ++i) gWqp.StartStatus[i] = STATUS_UNSUCCESSFUL;
    gWqp.Initialized = 1;
    return WqpCreateQueues();
}

void WqpUninitialize() {
    if (!gWqp.Initialized) return;
    WaitForRundown(&gWqp.Rundown);
    for (u32 i = 0; i < WQ_QUEUE_COUNT; ++i) {
        if (gWqp.StartStatus[i] >= 0) WqpUninitializeQueue(&gWqp.Queues[i]);
        gWqp.StartStatus[i] = STATUS_UNSUCCESSFUL;
    }
    const u32 count = __atomic_load_n(&gWqp.Rundown.Count, __ATOMIC_ACQUIRE);
    if (count > 1) hobix::BugCheck(hobix::kBugRundownLeft, reinterpret_cast<u64>(&gWqp.Rundown), count);
    ZrDestroyObjectCache(gWqp.ItemCache);
    gWqp.ItemCache = nullptr;
    gWqp.Initialized = 0;
}

bool WqpQueryQueue(u32 queueType, WQ_QUEUE_STATE* state) {
    if (queueType >= WQ_QUEUE_COUNT || !gWqp.Initialized || gWqp.StartStatus[queueType] < 0) return false;
    WQP_WORKER_QUEUE* queue = &gWqp.Queues[queueType];
    state->Threads = __atomic_load_n(&queue->Threads, __ATOMIC_RELAXED);
    state->Minimum = queue->Minimum;
    state->Pending = __atomic_load_n(&queue->Pending, __ATOMIC_RELAXED);
    state->Completed = __atomic_load_n(&queue->Completed, __ATOMIC_RELAXED);
    state->ControlRunning = queue->Control != nullptr;
    state->ControlTask = queue->Control ? queue->Control->Task : nullptr;
    state->TimerArmed = (__atomic_load_n(&queue->Flags, __ATOMIC_RELAXED) & WQP_FLAG_TIMER_ARMED) != 0;
    return true;
}
