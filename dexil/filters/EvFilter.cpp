/*
 * Creates, clones, fills in and destroys filters. A filter is allocated only under a rundown
 * reference on its client's queue and gives that reference back after its memory has returned to
 * the cache, so its uncounted Client and Queue pointers stay usable for its whole life. Creation
 * leaves one reference with the caller. The setters then write plain fields without a lock, so
 * they belong to the time before the filter is shared. The last dereference runs the destroy
 * callback from the header, which drops what was attached.
 */
#include "EvFilter.h"

#include "../ZrDeferredDelete.h"
#include "../ZrMemory.h"
#include "../ZrObjectCache.h"
#include "runtime/NtStatus.h"
#include "../collections/EvCollectionRegistry.h"
#include "../events/EvClient.h"
#include "EvConditions.h"

namespace {

ZR_OBJECT_CACHE* gFilterCache;

u32 EvpDestroyFilter(ObjectHeader* header);

// The caller must already hold a rundown reference on the queue. On success it passes to the
// filter; on NULL it is still the caller's to release.
EV_FILTER* EvpAllocateFilter(EV_OFFLINE_QUEUE* queue) {
    if (!gFilterCache) return nullptr;
    auto* filter = static_cast<EV_FILTER*>(ZrAllocateFromCache(gFilterCache, false));
    if (!filter) return nullptr;
    // The destroy path tests the pointer fields, so a filter dropped half-built must hold NULL for
    // whatever it never received.
    __builtin_memset(filter, 0, sizeof(*filter));
    filter->Header = {EV_OBJECT_TYPE_FILTER, 1, nullptr, EvpDestroyFilter};
    filter->Queue = queue;
    InitializeListHead(&filter->ActiveLinks);
    return filter;
}

void EvpFreeFilterObject(EV_FILTER* filter) {
    // Read before the free, because the queue is still needed once the filter's memory is gone.
    EV_OFFLINE_QUEUE* queue = filter->Queue;
    ZrFreeToCache(gFilterCache, filter);
    // The client may go once its last filter has gone.
    EvpReleaseQueueRundown(queue);
}

u32 EvpDestroyFilter(ObjectHeader* header) {
    auto* filter = reinterpret_cast<EV_FILTER*>(header);
    EvpFreeFilterConditions(filter);
    if (filter->IncludeCollection) EvDereferenceCollection(filter->IncludeCollection);
    if (filter->ExcludeCollection) EvDereferenceCollection(filter->ExcludeCollection);
    hobix::MemFree(filter->Schedule);
    if (filter->ExtraVerdict) DereferenceObject(filter->ExtraVerdict);
    EvpFreeFilterObject(filter);
    return 0;
}

NTSTATUS EvpAttachProcessCollection(EV_FILTER* filter, EV_COLLECTION* collection, EV_COLLECTION** slot) {
    // A permanent filter takes no process collections, and EvAttachGuidFilter refuses one that has
    // them, so the two exclude each other in either order.
    if (filter->Flags & EV_FILTER_PERMANENT) return STATUS_INVALID_PARAMETER;
    u32 type = EvGetCollectionType(collection);
    if (type != EV_COLLECTION_TYPE_U32 && type != EV_COLLECTION_TYPE_PID) return STATUS_OBJECT_TYPE_MISMATCH;
    // The new reference comes before the old one is dropped. If the slot already holds this
    // collection, the reverse order could destroy it in between.
    EvReferenceCollection(collection);
    if (*slot) EvDereferenceCollection(*slot);
    *slot = collection;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS EvCreateFilter(EV_CLIENT* client, u32 key, u32 flags, u32 parameter, u32 priority, EV_FILTER** out) {
    // EV_FILTER_LIBRARY_FLAGS is 0x102DD, so flags of 0x9 (ACTIVE and PERMANENT) are refused,
    // while 0x22 (NO_WAIT_MEMORY and NOTIFY) passes.
    if (flags & EV_FILTER_LIBRARY_FLAGS) return STATUS_INVALID_PARAMETER;
    if (!EvpAcquireQueueRundown(&client->Queue)) return STATUS_DELETE_PENDING_SHUTDOWN;
    EV_FILTER* filter = EvpAllocateFilter(&client->Queue);
    if (!filter) {
        EvpReleaseQueueRundown(&client->Queue);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    filter->Key = key;
    filter->Flags = flags;
    filter->Parameter = parameter;
    filter->Client = client;
    filter->ClientId = EvGetClientId(client);
    // The client's value fills the high half and so outranks the given priority: value 2 with
    // priority 5 gives 0x0000000200000005, above value 1 with any priority.
    filter->Priority = (static_cast<u64>(client->Value) << 32) | priority;
    *out = filter;
    return STATUS_SUCCESS;
}

NTSTATUS EvCloneFilter(EV_FILTER* source, EV_FILTER** out) {
    // The clone holds a rundown reference of its own and copies the schedule and conditions into
    // its own memory, so it may outlive its source.
    if (!EvpAcquireQueueRundown(source->Queue)) return STATUS_DELETE_PENDING_SHUTDOWN;
    EV_FILTER* clone = EvpAllocateFilter(source->Queue);
    if (!clone) {
        EvpReleaseQueueRundown(source->Queue);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    clone->ClientId = source->ClientId;
    clone->Id = source->Id;
    clone->Key = source->Key;
    // A clone is neither active nor registered until its client says so.
    clone->Flags = EvGetFilterFlags(source) & ~(EV_FILTER_ACTIVE | EV_FILTER_REGISTERED);
    clone->Parameter = source->Parameter;
    clone->Priority = source->Priority;
    clone->Client = source->Client;
    if (source->Schedule) {
        clone->Schedule = static_cast<u8*>(hobix::MemAlloc(source->ScheduleSize));
        if (!clone->Schedule) {
            // The clone owns the rundown reference by now, and destroying it gives that back.
            // Releasing it by hand as well, as the allocation failure above does, would count it
            // twice.
            EvDereferenceFilter(clone);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        __builtin_memcpy(clone->Schedule, source->Schedule, source->ScheduleSize);
        clone->ScheduleSize = source->ScheduleSize;
    }
    if (source->Conditions) {
        // The allocator follows the source's NO_WAIT_MEMORY flag, which the clone has inherited,
        // so the flag describes the clone's condition memory too.
        clone->Conditions = static_cast<u8*>((EvGetFilterFlags(source) & EV_FILTER_NO_WAIT_MEMORY)
                                                 ? ZrAllocNoWait(source->ConditionsSize)
                                                 : hobix::MemAlloc(source->ConditionsSize));
        if (!clone->Conditions) {
            EvDereferenceFilter(clone);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        __builtin_memcpy(clone->Conditions, source->Conditions, source->ConditionsSize);
        clone->ConditionsSize = source->ConditionsSize;
        clone->ConditionCount = source->ConditionCount;
    }
    *out = clone;
    return STATUS_SUCCESS;
}

u32 EvGetFilterId(EV_FILTER* filter) { return filter->Id; }
u32 EvGetFilterClientId(EV_FILTER* filter) { return filter->ClientId; }
EV_CLIENT* EvGetFilterClient(EV_FILTER* filter) { return filter->Client; }
u32 EvGetFilterKey(EV_FILTER* filter) { return filter->Key; }
u32 EvGetFilterFlags(EV_FILTER* filter) { return EvpLoadFilterFlags(filter); }
u32 EvGetFilterParam(EV_FILTER* filter) { return filter->Parameter; }

const void* EvGetFilterConditions(EV_FILTER* filter, u32* count) {
    *count = filter->ConditionCount;
    return filter->Conditions;
}

const void* EvGetFilterSchedule(EV_FILTER* filter) { return filter->Schedule; }
u64 EvGetFilterPriority(EV_FILTER* filter) { return filter->Priority; }

// On false, out is left untouched.
bool EvGetFilterGuid(EV_FILTER* filter, EV_GUID* out) {
    if (!(EvGetFilterFlags(filter) & EV_FILTER_PERMANENT)) return false;
    *out = filter->Guid;
    return true;
}

u32 EvGetFilterVerdict(EV_FILTER* filter) { return filter->Verdict; }

NTSTATUS EvSetFilterSchedule(EV_FILTER* filter, const void* blob, u32 length) {
    // No blob means there is nothing to set: the call succeeds and a schedule set earlier stays.
    if (!blob) return STATUS_SUCCESS;
    NTSTATUS status = EvpCheckSchedule(blob, length);
    if (!NT_SUCCESS(status)) return status;
    u32 size;
    // The blob opens with its own byte size, copied out so that the blob needs no alignment. With
    // length 64 and an accepted size of 40, the first 40 bytes are kept and the rest is ignored.
    __builtin_memcpy(&size, blob, 4);
    // Sleeping memory: the filter is built in process context, and the size
    // is the checked one, never above the cap.
    auto* copy = static_cast<u8*>(hobix::MemAlloc(size));
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    __builtin_memcpy(copy, blob, size);
    // The old schedule goes only after the check and the copy have succeeded, so a failed call
    // leaves it in place.
    hobix::MemFree(filter->Schedule);
    filter->Schedule = copy;
    filter->ScheduleSize = size;
    filter->Flags |= EV_FILTER_HAS_SCHEDULE;
    return STATUS_SUCCESS;
}

NTSTATUS EvAttachGuidFilter(EV_FILTER* filter, const EV_GUID* guid) {
    // The other half of the exclusion in EvpAttachProcessCollection, widened to conditions. A
    // refused filter is unchanged.
    if (filter->IncludeCollection || filter->ExcludeCollection || filter->ConditionCount ||
        filter->ConditionCollections)
        return STATUS_INVALID_PARAMETER;
    filter->Flags |= EV_FILTER_PERMANENT;
    filter->Guid = *guid;
    return STATUS_SUCCESS;
}

NTSTATUS EvAttachVerdictFilter(EV_FILTER* filter, u32 verdict) {
    filter->Verdict = verdict;
    // The flag tells an attached verdict of 0 from the zeroed field of a new filter.
    filter->Flags |= EV_FILTER_HAS_VERDICT;
    return STATUS_SUCCESS;
}

NTSTATUS EvAttachExVerdictFilter(EV_FILTER* filter, ObjectHeader* object) {
    // NULL detaches the current object. Referencing first keeps an object that is attached again
    // from being destroyed by the release below.
    if (object) ReferenceObject(object);
    if (filter->ExtraVerdict) DereferenceObject(filter->ExtraVerdict);
    filter->ExtraVerdict = object;
    return STATUS_SUCCESS;
}

NTSTATUS EvAttachProcessIncludeCollectionFilter(EV_FILTER* filter, EV_COLLECTION* collection) {
    return EvpAttachProcessCollection(filter, collection, &filter->IncludeCollection);
}

NTSTATUS EvAttachProcessExcludeCollectionFilter(EV_FILTER* filter, EV_COLLECTION* collection) {
    return EvpAttachProcessCollection(filter, collection, &filter->ExcludeCollection);
}

void EvReferenceFilter(EV_FILTER* filter) { ReferenceObject(&filter->Header); }
void EvDereferenceFilter(EV_FILTER* filter) { DereferenceObject(&filter->Header); }
void EvDereferenceFilterDeferred(EV_FILTER* filter) { ZrDereferenceObjectDeferDelete(&filter->Header); }

NTSTATUS EvpInitFilters() {
    // A missing cache fails every creation cleanly with no memory.
    gFilterCache = ZrCreateObjectCache("tag_evfilter", sizeof(EV_FILTER), 16);
    return STATUS_SUCCESS;
}

void EvpUninitFilters() {
    // Filters return their memory to this cache when destroyed, so the last one, deferred releases
    // included, must be gone before this runs.
    ZrDestroyObjectCache(gFilterCache);
    gFilterCache = nullptr;
}
