/*
 * Reads and changes the settings in a client's embedded offline queue and hands its queued items
 * to the consumer. The settings are separate words accessed with relaxed atomics, so a reader may
 * see one change before another. Nothing here arms or cancels the time-out timer.
 */
#include "EvOfflineClient.h"

#include "runtime/NtStatus.h"

u32 EvGetOfflineLogFlagsClient(EV_CLIENT* client) { return __atomic_load_n(&client->Queue.LogFlags, __ATOMIC_RELAXED); }

u32 EvGetOfflineLogModeClient(EV_CLIENT* client) { return __atomic_load_n(&client->Queue.Mode, __ATOMIC_RELAXED); }

s64 EvGetOfflineQueueTimeoutClient(EV_CLIENT* client) {
    return __atomic_load_n(&client->Queue.Timeout, __ATOMIC_RELAXED);
}

u32 EvGetMaxQueueDepthClient(EV_CLIENT* client) { return __atomic_load_n(&client->Queue.MaxDepth, __ATOMIC_RELAXED); }

NTSTATUS EvSetMaxQueueDepthClient(EV_CLIENT* client, u32 depth) {
    // With depth 0 and an empty list, EvpEnqueueOffline could neither add an item nor evict one.
    if (depth == 0) return STATUS_INVALID_PARAMETER;
    __atomic_store_n(&client->Queue.MaxDepth, depth, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}

NTSTATUS EvSetOfflineQueueTimeoutClient(EV_CLIENT* client, s64 timeout) {
    // Zero is accepted and keeps EvpArmOfflineQueueTimer from arming.
    if (timeout < 0) return STATUS_INVALID_PARAMETER;
    __atomic_store_n(&client->Queue.Timeout, timeout, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}

NTSTATUS EvSetOfflineLogModeClient(EV_CLIENT* client, u32 mode) {
    __atomic_store_n(&client->Queue.Mode, mode, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}

NTSTATUS EvUpdateOfflineLogFlagsClient(EV_CLIENT* client, u32 set, u32 clear) {
    u32 flags = __atomic_load_n(&client->Queue.LogFlags, __ATOMIC_RELAXED);
    // A failed exchange reloads flags, so the new value is recomputed from the current word. Flags
    // 0x5 with clear 0x4 and set 0x8 give 0x9; a bit in both masks ends up set.
    while (!__atomic_compare_exchange_n(&client->Queue.LogFlags, &flags, (flags & ~clear) | set, true,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return STATUS_SUCCESS;
}

NTSTATUS EvUnsupportedClientOperation() { return STATUS_NOT_SUPPORTED; }

NTSTATUS EvStartOfflineLogClient(EV_CLIENT* client, u8 value) {
    __atomic_store_n(&client->Queue.Mode, static_cast<u32>(value) + 1, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}

NTSTATUS EvStopOfflineLogClient(EV_CLIENT* client, u8 value) {
    // Only queueing stops; items already queued stay for the next fetch.
    if (value == 0) __atomic_store_n(&client->Queue.Mode, 0, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}

NTSTATUS EvFetchOfflineQueueClient(EV_CLIENT* client, EV_OFFLINE_BATCH* batch) {
    EvpDrainOfflineQueue(&client->Queue, batch);
    return STATUS_SUCCESS;
}
