// Dispatcher objects of the emulated kernel model: events, timers, waits on
// one or several of them, and the queue object that worker threads drain.
// Time-outs are in kernel ticks: 0 = do not wait, kWaitForever = no limit.
#pragma once
#include "ListEntry.h"

constexpr u32 kDispatcherEvent = 0;
constexpr u32 kDispatcherTimer = 1;

constexpr int kWaitTimedOut = -62;
// Woken with time left and nothing satisfied: a signal or a stray wake-up.
constexpr int kWaitInterrupted = -4;
// The wait was called off: the queue was run down (the kernel's ECANCELED).
constexpr int kWaitCancelled = -125;
constexpr int kWaitPending = -37;
constexpr long kWaitForever = 0x7FFFFFFFFFFFFFFFl;
constexpr u32 kMaxWaitObjects = 8;
// The task states callers pass; killable and no-load come per kernel.
constexpr u32 kTaskInterruptible = 1;

struct DispatcherHeader {
    u32 Kind;
    u32 SpinWord;
    LIST_ENTRY WaitList;  // WaitBlock records, arrival order
};

struct EventObject {
    DispatcherHeader Header;
    u8 AutoReset;
    u8 Signalled;
};

// Room for the kernel's struct timer_list; the installer refuses a kernel
// whose timer_list is larger. 40 bytes on Debian's kernels; lockdep adds a
// lock map of 40 bytes more (56 with lock statistics).
constexpr u32 kTimerListSpace = 96;

typedef void (*TimerDeferredRoutine)(void* context);

struct TimerObject {
    DispatcherHeader Header;
    alignas(16) u8 Timer[kTimerListSpace];
    u8 AutoReset;
    u8 Signalled;
    TimerDeferredRoutine Deferred;
    void* DeferredContext;
};

struct WaitContext;
struct WaitBlock {
    LIST_ENTRY Link;
    u32 Index;  // position in the wait, -1 when not queued
};
struct WaitContext {
    void* Task;
    u32 SpinWord;
    u32 Count;
    s32 Status;
    WaitBlock Blocks[kMaxWaitObjects];
};

struct QueueWaiter {
    LIST_ENTRY Link;
    void* Task;
    LIST_ENTRY* Result;  // set by the inserter or the rundown
};

struct QueueObject {
    LIST_ENTRY Waiters;  // QueueWaiter records on the waiters' stacks
    u32 SpinWord;
    u32 InsertCount;
    LIST_ENTRY Entries;
};

struct GUID {
    u32 Data1;
    u16 Data2;
    u16 Data3;
    u8 Data4[8];
};

void InitializeEvent(EventObject* event, bool autoReset, bool signalled);
u8 SetEvent(EventObject* event);
u8 ResetEvent(EventObject* event);
void EventConsumeSignal(EventObject* event);

// A timer whose optional deferred routine runs at every expiry, with
// interrupts off and before the waiters are woken.
void InitializeTimer(TimerObject* timer, bool autoReset, TimerDeferredRoutine deferred, void* context);
// Clears signalled and (re)arms the kernel timer delayNs from now.
void SetTimer(TimerObject* timer, u64 delayNs);
// Synchronous cancel: the expiry routine is not running when this returns.
void CancelTimer(TimerObject* timer);
extern "C" void TimerObjectCallback(void* timerList);

int WaitForSingleObject(DispatcherHeader* object, long timeout, u32 taskState);
int WaitForMultipleObjects(DispatcherHeader** objects, u32 count, long timeout, u32 taskState);
void WaitForZeroCount(volatile u32* counter);

void InitializeQueue(QueueObject* queue);
u32 InsertQueue(QueueObject* queue, LIST_ENTRY* entry);
// An entry, or kWaitTimedOut / kWaitInterrupted / kWaitCancelled in pointer
// form.
LIST_ENTRY* RemoveQueue(QueueObject* queue, long timeout);
inline bool IsQueueStatus(const LIST_ENTRY* result) {
    return reinterpret_cast<uptr>(result) >= static_cast<uptr>(-4095l);
}
inline int QueueStatus(const LIST_ENTRY* result) {
    return static_cast<int>(reinterpret_cast<long>(result));
}
// Wakes every remover with kWaitCancelled; returns the first pending entry
// of a ring (last linked back to first, without the head) or NULL.
LIST_ENTRY* RundownQueue(QueueObject* queue);

NTSTATUS CreateUuid(GUID* out);
