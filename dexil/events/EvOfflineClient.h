// The client's side of its offline queue: mode, log flags, depth limit and
// time-out, and the fetch of everything queued. Any context unless noted;
// the mode and flags are plain words read without a lock.
#pragma once
#include "EvClient.h"

u32 EvGetOfflineLogFlagsClient(EV_CLIENT* client);
u32 EvGetOfflineLogModeClient(EV_CLIENT* client);
// 100-ns units.
s64 EvGetOfflineQueueTimeoutClient(EV_CLIENT* client);
u32 EvGetMaxQueueDepthClient(EV_CLIENT* client);
// 0 -> 0xC000000D.
NTSTATUS EvSetMaxQueueDepthClient(EV_CLIENT* client, u32 depth);
// 100-ns units (the driver passes milliseconds times 10000); negative ->
// 0xC000000D. Takes effect the next time the timer is armed.
NTSTATUS EvSetOfflineQueueTimeoutClient(EV_CLIENT* client, s64 timeout);
NTSTATUS EvSetOfflineLogModeClient(EV_CLIENT* client, u32 mode);
// flags := (flags & ~clear) | set, atomically.
NTSTATUS EvUpdateOfflineLogFlagsClient(EV_CLIENT* client, u32 set, u32 clear);
NTSTATUS EvUnsupportedClientOperation();
// mode := value + 1.
NTSTATUS EvStartOfflineLogClient(EV_CLIENT* client, u8 value);
// value 0: mode := 0; otherwise nothing.
NTSTATUS EvStopOfflineLogClient(EV_CLIENT* client, u8 value);
// The batch is initialised here; free it with EvFreeQueuedIndicationBatch.
NTSTATUS EvFetchOfflineQueueClient(EV_CLIENT* client, EV_OFFLINE_BATCH* batch);
