// Queued indications: self-contained, reference-counted copies of a match
// (the event with its records, the indication and the event context's words)
// that outlive the call that raised the event. Offline queues hold them
// through small list items; the driver fetches items in batches and frees
// them one by one or a batch at once. Built in any context: with interrupts
// disabled the buffers come from the no-wait allocator.
#pragma once
#include "EvEvent.h"

constexpr u32 EV_OBJECT_TYPE_QUEUED_INDICATION = 0x7A720009;
// The buffers come from the allocator that may sleep (built with interrupts
// enabled); such an object is destroyed later when released with interrupts
// disabled.
constexpr u32 EV_QUEUED_SLEEPING_MEMORY = 0x1;

struct EvQueuedFilterIndication {
    ObjectHeader Header;
    u32 Flags;
    EV_EVENT* Event;  // 64-byte descriptor and every parameter record
    // The indication's fields; Filter is always NULL and Conditions points to
    // the object's own copy.
    EV_FILTER_INDICATION Indication;
    u64 TimeBase;
    u64 SequenceNumber;
    u64 ProcessUniqueId;
    u64 ThreadUniqueId;
    s64 EventTime;
    ZR_STRING_REF* ImagePath;  // a reference of its own, or NULL
    ZR_BUFFER_REF* Buffer;     // a reference of its own, or NULL
};

struct EvQueuedFilterIndicationItem {
    LIST_ENTRY Links;
    EvQueuedFilterIndication* Indication;  // one reference
};

// What a fetch hands over: the items in arrival order and the number of
// events lost to the depth limit since the previous fetch.
struct EV_OFFLINE_BATCH {
    LIST_ENTRY Items;
    u32 Dropped;
};

inline EvQueuedFilterIndicationItem* EvpQueuedItemOf(LIST_ENTRY* links) {
    return CONTAINING_RECORD(links, EvQueuedFilterIndicationItem, Links);
}

// Any context. NULL when memory is exhausted or the event is too large.
EvQueuedFilterIndicationItem* EvpBuildQueuedIndication(const EV_EVENT* event, const EV_EVENT_CONTEXT* context,
                                                       const EV_FILTER_INDICATION* indication);
NTSTATUS EvpCreateQueuedIndicationItem(u32 eventSize, u32 conditionsSize, EvQueuedFilterIndicationItem** item,
                                       EvQueuedFilterIndication** object);
NTSTATUS EvpAllocateQueuedIndication(u32 eventSize, u32 conditionsSize, EvQueuedFilterIndication** object);

// Any context: drops the item's reference and frees the item. With
// interrupts disabled, an object that holds sleeping memory or references
// to release is destroyed later by the deferred release.
void EvFreeQueuedIndicationItem(EvQueuedFilterIndicationItem* item);
// Frees every item of a fetched batch as EvFreeQueuedIndicationItem does.
void EvFreeQueuedIndicationBatch(EV_OFFLINE_BATCH* batch);
void EvpFreeQueuedIndicationList(LIST_ENTRY* list);
// Appends to destination one new item per source item, referring to the same
// objects. 0x8000001A for an empty source; no memory: the destination is
// emptied and 0xC000009A returned.
NTSTATUS EvpCopyQueuedIndicationList(LIST_ENTRY* source, LIST_ENTRY* destination);

NTSTATUS EvpInitQueuedIndications();
// Process context: waits (at most 10 s) until every object released through
// the deferred release is gone, then destroys the caches.
void EvpUninitQueuedIndications();
