// The library's work queues: three queues of deferred work, each served by a
// pool of kernel threads that grows when work waits and shrinks when idle.
#pragma once
#include "kernel/Dispatcher.h"
#include "kernel/ListEntry.h"
#include "kernel/Rundown.h"
#include "runtime/Types.h"

struct WQ_ITEM;
typedef void (*WQ_ROUTINE)(WQ_ITEM* item, void* context);

struct WQ_ITEM {
    LIST_ENTRY Link;  // the queue object's while the item waits
    WQ_ROUTINE Routine;
    void* Context;
    RundownRef* CtrlHandle;
};
static_assert(sizeof(WQ_ITEM) == 40, "the item size is part of the allocation-failure message");

constexpr u32 WQ_QUEUE_COUNT = 3;
constexpr u32 WQ_MAX_THREADS = 1024;
constexpr u64 WQ_GROWTH_DELAY_NS = 500000000;

WQ_ITEM* WqAllocateWorkItem();
void WqFreeWorkItem(WQ_ITEM* item);
NTSTATUS WqCreateCtrlHandle(void** ctrlHandle);
// Sleeps until every item queued under the handle has returned from its
// routine, then frees the handle.
void WqCloseCtrlHandle(void* ctrlHandle);
NTSTATUS WqQueueWorkItem(WQ_ITEM* item, void* ctrlHandle, WQ_ROUTINE routine, s32 queueType, void* context);

NTSTATUS WqpInitialize();
void WqpUninitialize();

// What the tests read of one queue.
struct WQ_QUEUE_STATE {
    u32 Threads;
    u32 Minimum;
    u32 Pending;
    u64 Completed;
    bool ControlRunning;
    void* ControlTask;
    bool TimerArmed;
};
bool WqpQueryQueue(u32 queueType, WQ_QUEUE_STATE* state);
