/*
 * Holds a client's matches in a bounded list while its mode is 1. EvpEnqueueOffline copies a match
 * into an item, links it under the spin word and frees any displaced item afterwards;
 * EvpDrainOfflineQueue moves the whole list to the consumer. A one-shot time-out turns the mode
 * off, and a separate rundown counts the users that keep the queue alive.
 */
#include "EvOfflineQueue.h"

#include "../collections/EvSpinRwLock.h"
#include "runtime/NtStatus.h"

namespace {

// About 146 years: any tick rate keeps jiffies plus this far from wrapping.
constexpr u64 kMaxTimeoutNs = 1ull << 62;

void EvpOfflineQueueTimeoutRoutine(void* context) {
    auto* queue = static_cast<EV_OFFLINE_QUEUE*>(context);
    // Queueing stops; what is queued stays for the next fetch.
    __atomic_store_n(&queue->Mode, 0, __ATOMIC_RELAXED);
    // Cleared after the mode store and with release order, so whoever sees the timer unarmed
    // through an acquire also sees that queueing was switched off.
    __atomic_and_fetch(&queue->TimerState, ~EV_OFFLINE_TIMER_ARMED, __ATOMIC_RELEASE);
}

}  // namespace

u64 EvpOfflineTimeoutNanoseconds(s64 timeout) {
    if (timeout <= 0) return 0;
    const u64 units = static_cast<u64>(timeout);
    // Dividing the limit keeps the test itself from overflowing. 50000000 units (5 s) become
    // 5000000000 ns.
    return units > kMaxTimeoutNs / 100 ? kMaxTimeoutNs : units * 100;
}

void EvpInitOfflineQueue(EV_OFFLINE_QUEUE* queue) {
    // Must come before the list and timer set-up, which it would wipe. The zeros leave a new queue
    // not queueing and without a time-out.
    __builtin_memset(queue, 0, sizeof(*queue));
    InitializeListHead(&queue->Items);
    InitializeTimer(&queue->Timer, true, EvpOfflineQueueTimeoutRoutine, queue);
}

bool EvpAcquireQueueRundown(EV_OFFLINE_QUEUE* queue) {
    if (!AcquireRundown(&queue->Rundown)) return false;
    __atomic_add_fetch(&queue->RundownReferences, 1, __ATOMIC_RELAXED);
    return true;
}

void EvpReleaseQueueRundown(EV_OFFLINE_QUEUE* queue) {
    // Counted down before the real release: after the last one, a waiter in EvpRundownOfflineQueue
    // can go on to destroy the queue.
    __atomic_sub_fetch(&queue->RundownReferences, 1, __ATOMIC_RELAXED);
    ReleaseRundown(&queue->Rundown, 1);
}

void EvpRundownOfflineQueue(EV_OFFLINE_QUEUE* queue) { WaitForRundown(&queue->Rundown); }

void EvpDestroyOfflineQueue(EV_OFFLINE_QUEUE* queue) {
    // The timer goes first because its routine writes to the queue. The list is then freed without
    // the spin word, so no other user may remain.
    EvpCancelOfflineQueueTimer(queue);
    EvpFreeQueuedIndicationList(&queue->Items);
    queue->Depth = 0;
}

void EvpArmOfflineQueueTimer(EV_OFFLINE_QUEUE* queue) {
    const s64 timeout = __atomic_load_n(&queue->Timeout, __ATOMIC_RELAXED);
    if (timeout == 0) return;
    // The fetch returns the old bits, so of several concurrent callers just the one that turned
    // the bit on sets the timer.
    if (__atomic_fetch_or(&queue->TimerState, EV_OFFLINE_TIMER_ARMED, __ATOMIC_ACQ_REL) & EV_OFFLINE_TIMER_ARMED)
        return;
    SetTimer(&queue->Timer, EvpOfflineTimeoutNanoseconds(timeout));
}

void EvpCancelOfflineQueueTimer(EV_OFFLINE_QUEUE* queue) {
    if (!(__atomic_load_n(&queue->TimerState, __ATOMIC_ACQUIRE) & EV_OFFLINE_TIMER_ARMED)) return;
    // Synchronous: an expiry in progress has finished when this returns.
    CancelTimer(&queue->Timer);
    __atomic_and_fetch(&queue->TimerState, ~EV_OFFLINE_TIMER_ARMED, __ATOMIC_RELEASE);
}

NTSTATUS EvpEnqueueOffline(EV_OFFLINE_QUEUE* queue, const EV_EVENT* event, EV_EVENT_CONTEXT* context,
                           EV_FILTER_INDICATION* indication, bool* taken) {
    // Read outside the spin word, so a match that passes here can still be queued just after the
    // mode is switched off; it then waits for the next fetch.
    if (__atomic_load_n(&queue->Mode, __ATOMIC_RELAXED) != EV_OFFLINE_MODE_QUEUE) {
        *taken = false;
        return STATUS_SUCCESS;
    }
    *taken = true;
    // Built before the spin word is taken, which keeps the section short and the building out of
    // it.
    EvQueuedFilterIndicationItem* item = EvpBuildQueuedIndication(event, context, indication);
    if (!item) return STATUS_INSUFFICIENT_RESOURCES;
    EvQueuedFilterIndicationItem* release = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    {
        EvSpinSection section = EvpEnterWriterSection(&queue->SpinWord);
        // With MaxDepth 2 and A, B queued, a new C is either refused under "drop the newest", or
        // pushes A out and leaves B, C. Both count one drop, but only the refusal returns an
        // error.
        if (queue->Depth < queue->MaxDepth) {
            indication->IndicationFlags |= EV_INDICATION_QUEUED_OFFLINE;
            InsertTailList(&queue->Items, &item->Links);
            queue->Depth++;
        } else if (__atomic_load_n(&queue->LogFlags, __ATOMIC_RELAXED) & EV_OFFLINE_LOG_DROP_NEWEST) {
            queue->Dropped++;
            release = item;
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else if (IsListEmpty(&queue->Items)) {
            release = item;
            status = STATUS_UNSUCCESSFUL;
        } else {
            // One item out and one in, so Depth stays as it is. After MaxDepth is lowered, the
            // list therefore keeps its old length until it is drained.
            release = EvpQueuedItemOf(RemoveHeadList(&queue->Items));
            queue->Dropped++;
            indication->IndicationFlags |= EV_INDICATION_QUEUED_OFFLINE;
            InsertTailList(&queue->Items, &item->Links);
        }
        EvpLeaveWriterSection(&queue->SpinWord, section);
    }
    // Holds the refused new item, the evicted oldest one, or null when the match simply fitted.
    EvFreeQueuedIndicationItem(release);
    return status;
}

void EvpDrainOfflineQueue(EV_OFFLINE_QUEUE* queue, EV_OFFLINE_BATCH* batch) {
    InitializeListHead(&batch->Items);
    EvSpinSection section = EvpEnterWriterSection(&queue->SpinWord);
    while (!IsListEmpty(&queue->Items)) InsertTailList(&batch->Items, RemoveHeadList(&queue->Items));
    // Read and reset in the same section as the move, so each drop is reported in exactly one
    // batch.
    batch->Dropped = queue->Dropped;
    queue->Dropped = 0;
    queue->Depth = 0;
    EvpLeaveWriterSection(&queue->SpinWord, section);
}
