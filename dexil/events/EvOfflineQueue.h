// The offline queue embedded in every client. Its rundown keeps the client
// alive while filters of the client exist. Queueing matches of offline-route
// filters needs the queued indications, which this build does not have yet:
// a queue in offline mode refuses such a match with an error.
#pragma once
#include "EvEvent.h"
#include "kernel/Rundown.h"

struct EV_OFFLINE_QUEUE {
    RundownRef Rundown;
    u32 SpinWord;
    LIST_ENTRY Items;
    u32 Depth;
    u32 MaxDepth;
    u32 TimerState;
    u32 Mode;  // 1 = offline mode
    u32 LogFlags;
    u32 Dropped;
    s64 Timeout;  // 100-ns units; 0 = no timer
    u32 RundownReferences;
};

constexpr u32 EV_OFFLINE_MODE_QUEUE = 1;
constexpr u32 EV_OFFLINE_LOG_NO_AUTO_MODE = 0x1;

void EvpInitOfflineQueue(EV_OFFLINE_QUEUE* queue);
bool EvpAcquireQueueRundown(EV_OFFLINE_QUEUE* queue);
void EvpReleaseQueueRundown(EV_OFFLINE_QUEUE* queue);
// Sleeps until every filter of the client has released its reference.
void EvpRundownOfflineQueue(EV_OFFLINE_QUEUE* queue);
void EvpDestroyOfflineQueue(EV_OFFLINE_QUEUE* queue);
// No time-out can be set yet (the time-out stays 0), so there is no timer.
void EvpArmOfflineQueueTimer(EV_OFFLINE_QUEUE* queue);
void EvpCancelOfflineQueueTimer(EV_OFFLINE_QUEUE* queue);
// Offers a match; *taken false: the caller delivers to the sink.
NTSTATUS EvpEnqueueOffline(EV_OFFLINE_QUEUE* queue, const EV_EVENT* event, EV_EVENT_CONTEXT* context,
                           EV_FILTER_INDICATION* indication, bool* taken);
