/*
 * Builds waits on events, timers and queues from the kernel's task sleep and wake calls. A waiter
 * puts blocks of its on-stack context on the objects' lists and sleeps; whoever signals an object
 * walks its list, records in the context which object satisfied the wait, and wakes the task. An
 * object's spin word guards its state and list; a wait on several objects also has a word of its
 * own, taken after the object's. Queues pass on list entries instead of signals.
 */
#include "Dispatcher.h"

#include "../runtime/CpuState.h"
#include "../runtime/Imports.h"
#include "../runtime/KernelConstants.h"
#include "../runtime/KernelWrappers.h"
#include "../runtime/Log.h"
#include "../runtime/SleepCheck.h"
#include "Scheduler.h"

using hobix::SpinWordAcquire;
using hobix::SpinWordGuard;
using hobix::SpinWordRelease;

// The installer compares this with the kernel's sizeof(struct timer_list).
asm(".globl __gazoTimerListSpace\n.set __gazoTimerListSpace, 96\n");
// The assembler text cannot use the C++ constant, so the number stands twice; the build stops if
// the two differ.
static_assert(kTimerListSpace == 96, "keep __gazoTimerListSpace in step");

namespace {

constexpr u32 kNotQueued = ~0u;

typedef int (*ModTimerFn)(void* timer, unsigned long expires);
typedef int (*TimerDeleteSyncFn)(void* timer);
typedef void (*GenerateUuidFn)(u8* out);

// The casts need Header to be the first member of both objects. Every kind but an event is read as
// a timer.
bool IsSignalled(DispatcherHeader* object) {
    return object->Kind == kDispatcherEvent ? reinterpret_cast<EventObject*>(object)->Signalled != 0
                                            : reinterpret_cast<TimerObject*>(object)->Signalled != 0;
}

void ConsumeSignal(DispatcherHeader* object) {
    if (object->Kind == kDispatcherEvent) {
        EventObject* event = reinterpret_cast<EventObject*>(object);
        if (event->AutoReset) __atomic_store_n(&event->Signalled, 0, __ATOMIC_RELEASE);
    } else {
        TimerObject* timer = reinterpret_cast<TimerObject*>(object);
        if (timer->AutoReset) __atomic_store_n(&timer->Signalled, 0, __ATOMIC_RELEASE);
    }
}

// Index is also the block's place in Blocks, so stepping back by it reaches Blocks[0]. The block
// must still be queued: kNotQueued would lead out of the context.
WaitContext* ContextOf(WaitBlock* block) {
    return reinterpret_cast<WaitContext*>(reinterpret_cast<char*>(block - block->Index) -
                                          __builtin_offsetof(WaitContext, Blocks));
}

void Unqueue(WaitBlock* block) {
    if (block->Index == kNotQueued) return;
    RemoveEntryList(&block->Link);
    block->Index = kNotQueued;
}

void PrepareContext(WaitContext* context, u32 count) {
    context->Task = hobix::CurrentTask();
    context->SpinWord = 0;
    context->Count = count;
    context->Status = kWaitPending;
    // All blocks start as unqueued, so that Unqueue may be called on one that never reached a
    // list.
    for (u32 i = 0; i < kMaxWaitObjects; ++i) context->Blocks[i].Index = kNotQueued;
}

void Queue(DispatcherHeader* object, WaitBlock* block, u32 index) {
    block->Index = index;
    InsertTailList(&object->WaitList, &block->Link);
}

// Object spin word held.
void SatisfyWaitBlock(DispatcherHeader* object, WaitBlock* block) {
    WaitContext* context = ContextOf(block);
    const bool multiple = context->Count > 1;
    unsigned long flags = 0;
    if (multiple) flags = SpinWordAcquire(&context->SpinWord);
    if (context->Status == kWaitPending) {
        // The index is saved before Unqueue overwrites it.
        context->Status = static_cast<s32>(block->Index);
        Unqueue(block);
        ConsumeSignal(object);
        // The context is on the waiter's stack but may still be used after the wake, because the
        // waiter takes this object's word again before it returns.
        hobix::WakeUpTask(context->Task);
    } else {
        // The wait was decided elsewhere or given up, so the signal is left for the next waiter.
        Unqueue(block);
    }
    if (multiple) SpinWordRelease(&context->SpinWord, flags);
}

// Object spin word held.
void WakeWaiters(DispatcherHeader* object) {
    LIST_ENTRY* entry = object->WaitList.Flink;
    while (entry != &object->WaitList) {
        // Read first, since satisfying the entry takes it off the list.
        LIST_ENTRY* next = entry->Flink;
        SatisfyWaitBlock(object, CONTAINING_RECORD(entry, WaitBlock, Link));
        const bool waitable = object->Kind == kDispatcherEvent || object->Kind == kDispatcherTimer;
        // The first pending waiter uses up an auto-reset signal, which ends the walk; a
        // manual-reset one stays set and the whole list is served.
        if (!waitable || !IsSignalled(object)) break;
        entry = next;
    }
}

// Sets the sleep state (with the warnings), drops the spin word, sleeps,
// takes it again; returns the ticks left.
long SleepReleasing(u32* spinWord, unsigned long& flags, long timeout, u32 taskState) {
    // The sleep state is set before the word is dropped: a wake that comes between the release and
    // the sleep then makes the task runnable again instead of being missed.
    hobix::SetCurrentTaskState(hobix::PrepareSleepState(taskState));
    SpinWordRelease(spinWord, flags);
    const long left = hobix::ScheduleTimeout(timeout);
    flags = SpinWordAcquire(spinWord);
    hobix::SetCurrentTaskState(0);
    return left;
}

}  // namespace

void InitializeEvent(EventObject* event, bool autoReset, bool signalled) {
    event->Header.Kind = kDispatcherEvent;
    event->Header.SpinWord = 0;
    InitializeListHead(&event->Header.WaitList);
    event->AutoReset = autoReset;
    event->Signalled = signalled;
}

u8 SetEvent(EventObject* event) {
    // Only a manual-reset event may skip the spin word here; an auto-reset signal can be consumed
    // by a waiter at the same moment.
    if (!event->AutoReset && __atomic_load_n(&event->Signalled, __ATOMIC_ACQUIRE)) return 1;
    SpinWordGuard guard(&event->Header.SpinWord);
    const u8 previous = event->Signalled;
    if (!previous) {
        __atomic_store_n(&event->Signalled, 1, __ATOMIC_RELEASE);
        WakeWaiters(&event->Header);
    }
    return previous;
}

u8 ResetEvent(EventObject* event) {
    SpinWordGuard guard(&event->Header.SpinWord);
    const u8 previous = event->Signalled;
    __atomic_store_n(&event->Signalled, 0, __ATOMIC_RELEASE);
    return previous;
}

void EventConsumeSignal(EventObject* event) {
    if (event->AutoReset) __atomic_store_n(&event->Signalled, 0, __ATOMIC_RELEASE);
}

void InitializeTimer(TimerObject* timer, bool autoReset, TimerDeferredRoutine deferred, void* context) {
    timer->Header.Kind = kDispatcherTimer;
    timer->Header.SpinWord = 0;
    InitializeListHead(&timer->Header.WaitList);
    __builtin_memset(timer->Timer, 0, sizeof(timer->Timer));
    HobixInitTimer(timer->Timer, TimerObjectCallback, 0);
    timer->AutoReset = autoReset;
    timer->Signalled = 0;
    timer->Deferred = deferred;
    timer->DeferredContext = context;
}

void SetTimer(TimerObject* timer, u64 delayNs) {
    {
        SpinWordGuard guard(&timer->Header.SpinWord);
        // Cleared before arming, so that the signal of the expiry requested below cannot be wiped.
        timer->Signalled = 0;
    }
    const u64 expires = hobix::Jiffies() + static_cast<u64>(hobix::NsecsToJiffies(delayNs));
    hobix::KernelFn<ModTimerFn>(hobix::kKModTimer)(timer->Timer, expires);
}

// Waits for a running callback to end, so the caller must not hold this timer's spin word, which
// the callback takes. A signal already set stays.
void CancelTimer(TimerObject* timer) { hobix::KernelFn<TimerDeleteSyncFn>(hobix::kKTimerDeleteSync)(timer->Timer); }

extern "C" void TimerObjectCallback(void* timerList) {
    TimerObject* timer =
        reinterpret_cast<TimerObject*>(static_cast<char*>(timerList) - __builtin_offsetof(TimerObject, Timer));
    SpinWordGuard guard(&timer->Header.SpinWord);
    // Runs on each expiry, even if the timer is still signalled, and under the spin word, so the
    // routine must not call anything that takes this timer's word.
    if (timer->Deferred) timer->Deferred(timer->DeferredContext);
    if (!timer->Signalled) {
        timer->Signalled = 1;
        WakeWaiters(&timer->Header);
    }
}

// Returns 0 when satisfied, otherwise a kWait code. A zero timeout only polls, so it skips the
// sleep check.
int WaitForSingleObject(DispatcherHeader* object, long timeout, u32 taskState) {
    if (timeout != 0) hobix::AssertMaySleep(hobix::SleepSite::kWait);
    WaitContext context;
    PrepareContext(&context, 1);
    unsigned long flags = SpinWordAcquire(&object->SpinWord);
    int result;
    if (IsSignalled(object)) {
        ConsumeSignal(object);
        result = 0;
    } else {
        Queue(object, &context.Blocks[0], 0);
        if (timeout == 0) {
            result = kWaitTimedOut;
        } else {
            const long left = SleepReleasing(&object->SpinWord, flags, timeout, taskState);
            // Status is looked at before the ticks: a signal that came between the timeout and the
            // retaking of the word is already consumed for this wait and must count.
            if (context.Status >= 0) {
                result = context.Status;
            } else if (left > 0) {
                LogError("wait: ", "Single wait had been interrupted (0x%lld)\n", static_cast<long long>(left));
                result = kWaitInterrupted;
            } else {
                result = kWaitTimedOut;
            }
        }
        // Does nothing if a signaller took the block off; otherwise it must leave the list before
        // its stack memory goes.
        Unqueue(&context.Blocks[0]);
    }
    SpinWordRelease(&object->SpinWord, flags);
    return result;
}

namespace {

// The positions of objects sorted by the objects' addresses, the one order in
// which every multiple wait takes the objects' spin words.
void SortByAddress(DispatcherHeader** objects, u32 count, u32* order) {
    // An insertion sort of positions that leaves objects as it is: addresses 0x30, 0x10, 0x20 give
    // the order 1, 2, 0.
    for (u32 i = 0; i < count; ++i) {
        u32 j = i;
        for (; j > 0 && objects[order[j - 1]] > objects[i]; --j) order[j] = order[j - 1];
        order[j] = i;
    }
}

// Object spin word held: consumes the object's signal for the context unless
// another object already satisfied it. Returns whether the wait is decided.
bool DecidedUnderObject(WaitContext* context, DispatcherHeader* object, u32 index) {
    SpinWordGuard contextGuard(&context->SpinWord);
    // Tested before the signal, so that a wait already satisfied does not use up a second object's
    // signal.
    if (context->Status != kWaitPending) return true;
    if (!IsSignalled(object)) return false;
    ConsumeSignal(object);
    context->Status = static_cast<s32>(index);
    return true;
}

}  // namespace

int WaitForMultipleObjects(DispatcherHeader** objects, u32 count, long timeout, u32 taskState) {
    if (count == 0 || count > kMaxWaitObjects) return kWaitCancelled;
    // One object: its own word guards the sleep (a signaller takes no
    // context word for a wait on a single object).
    if (count == 1) return WaitForSingleObject(objects[0], timeout, taskState);
    if (timeout != 0) hobix::AssertMaySleep(hobix::SleepSite::kWait);
    // An object already signalled decides in the caller's order, the first
    // listed winning; nothing is queued yet, so no other word is held.
    for (u32 i = 0; i < count; ++i) {
        SpinWordGuard objectGuard(&objects[i]->SpinWord);
        if (IsSignalled(objects[i])) {
            ConsumeSignal(objects[i]);
            return static_cast<int>(i);
        }
    }
    WaitContext context;
    PrepareContext(&context, count);
    // Queue on the objects in address order, each object's word and then the
    // context's, as the signallers take them: waiters that list the same
    // objects in other orders never hold words the other way round. A signal
    // may satisfy the wait through an object already queued on meanwhile.
    u32 order[kMaxWaitObjects];
    SortByAddress(objects, count, order);
    for (u32 k = 0; k < count; ++k) {
        const u32 i = order[k];
        SpinWordGuard objectGuard(&objects[i]->SpinWord);
        // Blocks not reached stay marked as unqueued, which the cleanup loop relies on.
        if (DecidedUnderObject(&context, objects[i], i)) break;
        Queue(objects[i], &context.Blocks[i], i);
    }
    unsigned long flags = SpinWordAcquire(&context.SpinWord);
    int result = context.Status;
    if (result == kWaitPending) {
        if (timeout == 0) {
            result = kWaitTimedOut;
        } else {
            const long left = SleepReleasing(&context.SpinWord, flags, timeout, taskState);
            if (context.Status >= 0) {
                result = context.Status;
            } else if (left > 0) {
                LogError("wait: ", "Multiple wait had been interrupted (0x%lld)\n", static_cast<long long>(left));
                result = kWaitInterrupted;
            } else {
                result = kWaitTimedOut;
            }
        }
    }
    context.Status = kWaitCancelled;  // late signals leave this wait alone
    // Released before the objects' words are taken again: signallers hold an object's word while
    // they ask for the context's, so the reverse order could deadlock.
    SpinWordRelease(&context.SpinWord, flags);
    for (u32 k = 0; k < count; ++k) {
        const u32 i = order[k];
        // Taken even if the block is already off the list: this waits out a signaller that is
        // still using the context.
        SpinWordGuard objectGuard(&objects[i]->SpinWord);
        Unqueue(&context.Blocks[i]);
    }
    return result;
}

void WaitForZeroCount(volatile u32* counter) {
    u32* word = const_cast<u32*>(counter);
    for (;;) {
        // The add returns the count as it was. Until the subtraction it reads one too high, so a
        // second waiter may see 1 and go round again.
        const u32 old = __atomic_fetch_add(word, 1, __ATOMIC_ACQ_REL);
        __atomic_fetch_sub(word, 1, __ATOMIC_ACQ_REL);
        if (old == 0) return;
        // Runnable: this only gives the processor away for a moment.
        hobix::ScheduleTimeout(20000);
    }
}

void InitializeQueue(QueueObject* queue) {
    InitializeListHead(&queue->Waiters);
    queue->SpinWord = 0;
    queue->InsertCount = 0;
    InitializeListHead(&queue->Entries);
}

// An entry goes straight to a waiting task if there is one, so Waiters and Entries are never both
// filled. The result is the number of entries listed earlier; direct hand-overs are not counted,
// and RemoveQueue does not lower it.
u32 InsertQueue(QueueObject* queue, LIST_ENTRY* entry) {
    SpinWordGuard guard(&queue->SpinWord);
    const u32 before = queue->InsertCount;
    if (!IsListEmpty(&queue->Waiters)) {
        QueueWaiter* waiter = CONTAINING_RECORD(RemoveHeadList(&queue->Waiters), QueueWaiter, Link);
        waiter->Result = entry;
        hobix::WakeUpTask(waiter->Task);
        return before;
    }
    ++queue->InsertCount;
    InsertTailList(&queue->Entries, entry);
    return before;
}

// Returns an entry or a kWait code cast to a pointer, so the caller must compare with the codes
// before following it.
LIST_ENTRY* RemoveQueue(QueueObject* queue, long timeout) {
    if (timeout != 0) hobix::AssertMaySleep(hobix::SleepSite::kQueueRemove);
    unsigned long flags = SpinWordAcquire(&queue->SpinWord);
    LIST_ENTRY* result;
    if (!IsListEmpty(&queue->Entries)) {
        result = RemoveHeadList(&queue->Entries);
    } else if (timeout == 0) {
        result = reinterpret_cast<LIST_ENTRY*>(static_cast<long>(kWaitTimedOut));
    } else {
        QueueWaiter waiter;
        waiter.Task = hobix::CurrentTask();
        waiter.Result = nullptr;
        InsertTailList(&queue->Waiters, &waiter.Link);
        const long left = SleepReleasing(&queue->SpinWord, flags, timeout,
                                         kTaskInterruptible | static_cast<u32>(KCONST(TaskFreezable)));
        // A set Result means that InsertQueue or RundownQueue has already unlinked the waiter; it
        // must not be removed twice.
        if (waiter.Result) {
            result = waiter.Result;
        } else {
            RemoveEntryList(&waiter.Link);
            result = reinterpret_cast<LIST_ENTRY*>(static_cast<long>(left > 0 ? kWaitInterrupted : kWaitTimedOut));
        }
    }
    SpinWordRelease(&queue->SpinWord, flags);
    return result;
}

LIST_ENTRY* RundownQueue(QueueObject* queue) {
    SpinWordGuard guard(&queue->SpinWord);
    LIST_ENTRY* first = nullptr;
    if (!IsListEmpty(&queue->Entries)) {
        first = queue->Entries.Flink;
        LIST_ENTRY* last = queue->Entries.Blink;
        // Closes the entries into a ring without the queue's head: a walk ends when it is back at
        // first, and a single entry points to itself. The head still points into the ring, so the
        // queue needs InitializeQueue before further use.
        last->Flink = first;
        first->Blink = last;
    }
    while (!IsListEmpty(&queue->Waiters)) {
        QueueWaiter* waiter = CONTAINING_RECORD(RemoveHeadList(&queue->Waiters), QueueWaiter, Link);
        // RemoveQueue hands this value to its caller as if it were an entry.
        waiter->Result = reinterpret_cast<LIST_ENTRY*>(static_cast<long>(kWaitCancelled));
        hobix::WakeUpTask(waiter->Task);
    }
    return first;
}

NTSTATUS CreateUuid(GUID* out) {
    hobix::BaseFn<GenerateUuidFn>(hobix::kBaseGenerateUuid)(reinterpret_cast<u8*>(out));
    return 0;
}
