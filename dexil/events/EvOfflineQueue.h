// The offline queue embedded in every client. In offline mode, matches of the
// client's offline-route filters are kept as queued indications until the
// consumer fetches them; a client whose sink goes away switches to offline
// mode on its own and, with a time-out set, back off when it expires. Its
// rundown keeps the client alive while filters of the client exist.
#pragma once
#include "EvQueuedIndication.h"
#include "kernel/Dispatcher.h"
#include "kernel/Rundown.h"

struct EV_OFFLINE_QUEUE {
    RundownRef Rundown;
    // Guards Items, Depth and Dropped; taken as writer with interrupts off.
    u32 SpinWord;
    LIST_ENTRY Items;  // EvQueuedFilterIndicationItem, oldest first
    u32 Depth;
    u32 MaxDepth;
    u32 TimerState;  // bit 0: the time-out timer is armed
    u32 Mode;        // 1 = offline mode; any other value = not queueing
    u32 LogFlags;
    u32 Dropped;  // events lost to the depth limit since the last fetch
    TimerObject Timer;
    s64 Timeout;  // 100-ns units; 0 = no timer
    u32 RundownReferences;
};

constexpr u32 EV_OFFLINE_MODE_QUEUE = 1;
constexpr u32 EV_OFFLINE_LOG_NO_AUTO_MODE = 0x1;
constexpr u32 EV_OFFLINE_LOG_KEPT = 0x4;
constexpr u32 EV_OFFLINE_LOG_DROP_NEWEST = 0x8;
constexpr u32 EV_OFFLINE_TIMER_ARMED = 0x1;

void EvpInitOfflineQueue(EV_OFFLINE_QUEUE* queue);
bool EvpAcquireQueueRundown(EV_OFFLINE_QUEUE* queue);
void EvpReleaseQueueRundown(EV_OFFLINE_QUEUE* queue);
// Sleeps until every filter of the client has released its reference.
void EvpRundownOfflineQueue(EV_OFFLINE_QUEUE* queue);
// Client destruction, process context: stops the timer, frees every item.
void EvpDestroyOfflineQueue(EV_OFFLINE_QUEUE* queue);
// Any context. Nothing when there is no time-out or the timer is armed.
void EvpArmOfflineQueueTimer(EV_OFFLINE_QUEUE* queue);
// Process context: waits for a running expiry.
void EvpCancelOfflineQueueTimer(EV_OFFLINE_QUEUE* queue);
// Offers a match, any context (interrupts disabled included). *taken false:
// not in offline mode, the caller delivers to the sink. Taken: 0 queued (the
// oldest may have been dropped), 0xC000009A no memory or full with "drop the
// newest", 0xC0000001 maximum depth 0. Nothing is freed under the spin word.
NTSTATUS EvpEnqueueOffline(EV_OFFLINE_QUEUE* queue, const EV_EVENT* event, EV_EVENT_CONTEXT* context,
                           EV_FILTER_INDICATION* indication, bool* taken);
// Any context: moves every item into the batch in arrival order and hands
// over the dropped count; depth and dropped count become 0.
void EvpDrainOfflineQueue(EV_OFFLINE_QUEUE* queue, EV_OFFLINE_BATCH* batch);
// The time-out as the kernel timer's delay: 100-ns units to nanoseconds in
// 64 bits, saturating far below where the tick conversion could wrap.
u64 EvpOfflineTimeoutNanoseconds(s64 timeout);
