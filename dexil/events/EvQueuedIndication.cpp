/*
 * Keeps copies of indications, each with its event, beyond the processing of that event. The data
 * sits in a reference-counted object, and lists hold small items that each own one reference, so
 * several lists can share one object. EvpBuildQueuedIndication allocates object and item and fills
 * them; freeing the last item destroys the object. Allocation and release both look at whether
 * interrupts are enabled, because sleeping memory may be used only then. Everything depends on the
 * caches in gQueued, created by EvpInitQueuedIndications and destroyed after a bounded wait for
 * the remaining objects.
 */
#include "EvQueuedIndication.h"

#include "../ZrDeferredDelete.h"
#include "../ZrMemory.h"
#include "../ZrObjectCache.h"
#include "EvEventRecords.h"
#include "kernel/Scheduler.h"
#include "kernel/WaitTimeouts.h"
#include "runtime/CpuState.h"
#include "runtime/Log.h"
#include "runtime/NtStatus.h"

namespace {

constexpr u32 kStateSetUp = 0x1;
constexpr u32 kStateObjectCache = 0x2;
constexpr u32 kStateItemCache = 0x4;
// Far longer than the deferred release needs for what is left at teardown.
constexpr u64 kTeardownWaitNs = 10ull * 1000 * 1000 * 1000;

struct EvQueuedIndications {
    ZR_OBJECT_CACHE* Objects;
    ZR_OBJECT_CACHE* Items;
    // Objects alive; teardown waits for those still in the deferred release.
    u32 Live;
    // Zero before set-up and after teardown, which makes EvpAllocateQueuedIndication refuse. The
    // cache bits tell teardown which caches exist.
    u32 State;
};
EvQueuedIndications gQueued;

// Interrupts disabled: the buffers must come from the no-wait allocator.
void* AllocateBuffer(bool mayWait, u64 size) { return mayWait ? hobix::MemAlloc(size) : ZrAllocNoWait(size); }

// Runs when the last reference goes, also for an object whose allocation failed halfway. The
// object was zeroed at the start, so what was never set is null.
u32 EvpDestroyQueuedIndication(ObjectHeader* header) {
    auto* object = reinterpret_cast<EvQueuedFilterIndication*>(header);
    if (object->Buffer) ZrDereferenceBufferRef(object->Buffer);
    if (object->ImagePath) ZrDereferenceStringRef(object->ImagePath);
    // ReleaseObject does not defer for this pointer, so the routine can get here with interrupts
    // off; the release of the extra verdict is therefore deferred itself.
    if (object->Indication.ExtraVerdict) ZrDereferenceObjectDeferDelete(object->Indication.ExtraVerdict);
    hobix::MemFree(object->Indication.Conditions);
    hobix::MemFree(object->Event);
    ZrFreeToCache(gQueued.Objects, object);
    // Last, after the object is back in its cache: once teardown reads 0 it destroys that cache.
    // The release order pairs with teardown's acquire load.
    __atomic_sub_fetch(&gQueued.Live, 1, __ATOMIC_RELEASE);
    return 0;
}

u64 ConditionsSizeOf(const EV_FILTER_INDICATION* indication) {
    if (!indication->Conditions || !indication->ConditionCount) return 0;
    return GetPackedRecordsSize12(indication->ConditionCount, indication->Conditions);
}

// Whether this is the last reference is not known here, so the choice to defer rests on what the
// object holds.
void ReleaseObject(EvQueuedFilterIndication* object) {
    // Sleeping memory cannot be freed with interrupts off, nor can a string
    // or buffer reference whose last release may free its block or run its
    // owner's release routine.
    bool defer = !hobix::InterruptsEnabled() &&
                 ((object->Flags & EV_QUEUED_SLEEPING_MEMORY) || object->ImagePath || object->Buffer);
    if (defer) ZrDereferenceObjectDeferDelete(&object->Header);
    else DereferenceObject(&object->Header);
}

// Adds a reference for the item and leaves the caller's alone. On failure the object's count is
// unchanged.
EvQueuedFilterIndicationItem* NewItem(EvQueuedFilterIndication* object, bool noWait) {
    if (!gQueued.Items) return nullptr;
    auto* item = static_cast<EvQueuedFilterIndicationItem*>(ZrAllocateFromCache(gQueued.Items, noWait));
    if (!item) return nullptr;
    __builtin_memset(item, 0, sizeof(*item));
    InitializeListHead(&item->Links);
    ReferenceObject(&object->Header);
    item->Indication = object;
    return item;
}

}  // namespace

NTSTATUS EvpAllocateQueuedIndication(u32 eventSize, u32 conditionsSize, EvQueuedFilterIndication** out) {
    if (!(gQueued.State & kStateSetUp) || !gQueued.Objects) return STATUS_INSUFFICIENT_RESOURCES;
    const bool mayWait = hobix::InterruptsEnabled();
    auto* object = static_cast<EvQueuedFilterIndication*>(ZrAllocateFromCache(gQueued.Objects, !mayWait));
    if (!object) return STATUS_INSUFFICIENT_RESOURCES;
    __builtin_memset(object, 0, sizeof(*object));
    // The header starts with one reference and its destroy routine before a buffer is allocated,
    // and Live is raised next. A failure further down can then simply drop the reference, and the
    // count comes out even.
    object->Header = {EV_OBJECT_TYPE_QUEUED_INDICATION, 1, nullptr, EvpDestroyQueuedIndication};
    __atomic_add_fetch(&gQueued.Live, 1, __ATOMIC_RELAXED);
    if (mayWait) object->Flags |= EV_QUEUED_SLEEPING_MEMORY;
    InitializeListHead(&object->Indication.Links);
    InitializeListHead(&object->Indication.SinkLinks);
    object->Event = static_cast<EV_EVENT*>(AllocateBuffer(mayWait, eventSize));
    if (object->Event && conditionsSize)
        object->Indication.Conditions = AllocateBuffer(mayWait, conditionsSize);
    if (!object->Event || (conditionsSize && !object->Indication.Conditions)) {
        DereferenceObject(&object->Header);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *out = object;
    return STATUS_SUCCESS;
}

NTSTATUS EvpCreateQueuedIndicationItem(u32 eventSize, u32 conditionsSize, EvQueuedFilterIndicationItem** item,
                                       EvQueuedFilterIndication** object) {
    EvQueuedFilterIndication* created = nullptr;
    NTSTATUS status = EvpAllocateQueuedIndication(eventSize, conditionsSize, &created);
    if (!NT_SUCCESS(status)) return status;
    EvQueuedFilterIndicationItem* made = NewItem(created, !hobix::InterruptsEnabled());
    // The item holds the only reference from here on.
    DereferenceObject(&created->Header);
    // With no item made, the dereference above was the last one and has already destroyed the
    // object.
    if (!made) return STATUS_INSUFFICIENT_RESOURCES;
    *item = made;
    *object = created;
    return STATUS_SUCCESS;
}

EvQueuedFilterIndicationItem* EvpBuildQueuedIndication(const EV_EVENT* event, const EV_EVENT_CONTEXT* context,
                                                       const EV_FILTER_INDICATION* indication) {
    // Kept in 64 bits for the check below. Cut to 32 bits, a size of 0x100000010 would become
    // 0x10, and copying the full size would overrun the buffer.
    const u64 eventSize = EvpGetEventSize(event);
    const u64 conditionsSize = ConditionsSizeOf(indication);
    // Whole or not at all: a size that does not fit is reported like an
    // exhausted allocation, never truncated.
    if (eventSize > 0xFFFFFFFFull || conditionsSize > 0xFFFFFFFFull) return nullptr;
    EvQueuedFilterIndicationItem* item = nullptr;
    EvQueuedFilterIndication* object = nullptr;
    if (!NT_SUCCESS(EvpCreateQueuedIndicationItem(static_cast<u32>(eventSize), static_cast<u32>(conditionsSize),
                                                  &item, &object)))
        return nullptr;
    __builtin_memcpy(object->Event, event, eventSize);
    void* conditions = object->Indication.Conditions;
    object->Indication.IndicationFlags = indication->IndicationFlags;
    // The copy does not hold the filter; whoever reads it later has only the ids, flags and
    // parameter copied here.
    object->Indication.Filter = nullptr;
    object->Indication.FilterFlags = indication->FilterFlags;
    object->Indication.ClientId = indication->ClientId;
    object->Indication.FilterId = indication->FilterId;
    object->Indication.Conditions = conditionsSize ? conditions : nullptr;
    object->Indication.ConditionCount = conditionsSize ? indication->ConditionCount : 0;
    object->Indication.FilterParameter = indication->FilterParameter;
    object->Indication.Verdict = indication->Verdict;
    object->Indication.Guid = indication->Guid;
    if (indication->ExtraVerdict) {
        ReferenceObject(indication->ExtraVerdict);
        object->Indication.ExtraVerdict = indication->ExtraVerdict;
    }
    object->TimeBase = context->TimeBase;
    object->SequenceNumber = context->SequenceNumber;
    object->ProcessUniqueId = context->ProcessUniqueId;
    object->ThreadUniqueId = context->ThreadUniqueId;
    object->EventTime = context->EventTime;
    if (context->ImagePath) {
        ZrReferenceStringRef(context->ImagePath);
        object->ImagePath = context->ImagePath;
    }
    if (context->Buffer) {
        ZrReferenceBufferRef(context->Buffer);
        object->Buffer = context->Buffer;
    }
    if (conditionsSize) __builtin_memcpy(conditions, indication->Conditions, conditionsSize);
    return item;
}

void EvFreeQueuedIndicationItem(EvQueuedFilterIndicationItem* item) {
    if (!item) return;
    // Read before the item goes back to its cache.
    EvQueuedFilterIndication* object = item->Indication;
    ZrFreeToCache(gQueued.Items, item);
    if (object) ReleaseObject(object);
}

void EvpFreeQueuedIndicationList(LIST_ENTRY* list) {
    while (!IsListEmpty(list)) EvFreeQueuedIndicationItem(EvpQueuedItemOf(RemoveHeadList(list)));
}

void EvFreeQueuedIndicationBatch(EV_OFFLINE_BATCH* batch) {
    // A batch that was zeroed and never filled has a null Flink, which IsListEmpty would not take
    // for an empty list.
    if (!batch || !batch->Items.Flink) return;
    EvpFreeQueuedIndicationList(&batch->Items);
}

// Makes new items for the same objects, in the same order; events and conditions are shared, not
// copied. The destination must be an initialised list, and the caller keeps the source from
// changing meanwhile, as no lock is taken here. An empty source returns STATUS_NO_MORE_ENTRIES and
// leaves the destination alone.
NTSTATUS EvpCopyQueuedIndicationList(LIST_ENTRY* source, LIST_ENTRY* destination) {
    if (IsListEmpty(source)) return STATUS_NO_MORE_ENTRIES;
    const bool noWait = !hobix::InterruptsEnabled();
    for (LIST_ENTRY* e = source->Flink; e != source; e = e->Flink) {
        EvQueuedFilterIndicationItem* item = NewItem(EvpQueuedItemOf(e)->Indication, noWait);
        if (!item) {
            // All or nothing: this empties the whole destination, including entries that were
            // there before the call.
            EvpFreeQueuedIndicationList(destination);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        InsertTailList(destination, &item->Links);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EvpInitQueuedIndications() {
    // Only correct while no object is alive, since teardown relies on this count.
    gQueued.Live = 0;
    gQueued.State = kStateSetUp;
    // Objects and their list items: two caches of one name. A missing cache
    // makes every queueing fail cleanly with no memory.
    gQueued.Objects = ZrCreateObjectCache("tag_evqueuedfilterindication", sizeof(EvQueuedFilterIndication), 16);
    if (gQueued.Objects) gQueued.State |= kStateObjectCache;
    gQueued.Items = ZrCreateObjectCache("tag_evqueuedfilterindication", sizeof(EvQueuedFilterIndicationItem), 16);
    if (gQueued.Items) gQueued.State |= kStateItemCache;
    return STATUS_SUCCESS;
}

void EvpUninitQueuedIndications() {
    if (!(gQueued.State & kStateSetUp)) return;
    // The deferred release still runs: wait for what it holds, bounded, so
    // that an object an owner never freed is reported instead of hanging
    // the unload (the cache's destruction then names the leak too).
    const u64 deadline = hobix::Jiffies() + static_cast<u64>(hobix::NanosecondsToTicks(kTeardownWaitNs));
    // Each round sleeps a tick: a plain yield would not give the processor
    // away from an unload running at real-time priority.
    while (__atomic_load_n(&gQueued.Live, __ATOMIC_ACQUIRE) && hobix::Jiffies() < deadline) {
        // The sleep state has to be set before ScheduleTimeout for the task to give up the
        // processor for the tick.
        hobix::SetCurrentTaskState(hobix::PrepareSleepState(hobix::IdleSleepState()));
        hobix::ScheduleTimeout(1);
    }
    if (const u32 live = __atomic_load_n(&gQueued.Live, __ATOMIC_ACQUIRE))
        LogError("DEXIL: ", "%u queued indications were never freed\n", live);
    if (gQueued.State & kStateItemCache) ZrDestroyObjectCache(gQueued.Items);
    if (gQueued.State & kStateObjectCache) ZrDestroyObjectCache(gQueued.Objects);
    // Cleared together with State, so a later allocation fails with no memory and a second
    // teardown returns at once.
    gQueued.Items = nullptr;
    gQueued.Objects = nullptr;
    gQueued.State = 0;
}
