#include "EvOfflineQueue.h"

#include "runtime/NtStatus.h"

void EvpInitOfflineQueue(EV_OFFLINE_QUEUE* queue) {
    __builtin_memset(queue, 0, sizeof(*queue));
    InitializeListHead(&queue->Items);
}

bool EvpAcquireQueueRundown(EV_OFFLINE_QUEUE* queue) {
    if (!AcquireRundown(&queue->Rundown)) return false;
    __atomic_add_fetch(&queue->RundownReferences, 1, __ATOMIC_RELAXED);
    return true;
}

void EvpReleaseQueueRundown(EV_OFFLINE_QUEUE* queue) {
    __atomic_sub_fetch(&queue->RundownReferences, 1, __ATOMIC_RELAXED);
    ReleaseRundown(&queue->Rundown, 1);
}

void EvpRundownOfflineQueue(EV_OFFLINE_QUEUE* queue) { WaitForRundown(&queue->Rundown); }

void EvpDestroyOfflineQueue(EV_OFFLINE_QUEUE* queue) { EvpCancelOfflineQueueTimer(queue); }

void EvpArmOfflineQueueTimer(EV_OFFLINE_QUEUE*) {}

void EvpCancelOfflineQueueTimer(EV_OFFLINE_QUEUE*) {}

NTSTATUS EvpEnqueueOffline(EV_OFFLINE_QUEUE* queue, const EV_EVENT*, EV_EVENT_CONTEXT*, EV_FILTER_INDICATION*,
                           bool* taken) {
    *taken = __atomic_load_n(&queue->Mode, __ATOMIC_RELAXED) == EV_OFFLINE_MODE_QUEUE;
    return *taken ? STATUS_NOT_IMPLEMENTED : STATUS_SUCCESS;
}
