// Filter lists: doubly linked lists of filter references, each holding one
// filter and what is already known about it for the event at hand (process
// scope checked, conditions already found true). Lists belong to one thread
// at a time; nothing here takes a lock. Items come from a no-wait cache so
// that lists can be built in any context.
#pragma once
#include "EvFilter.h"
#include "../ZrDeferredDelete.h"
#include "kernel/ListEntry.h"
#include "runtime/BugCheck.h"

constexpr u32 EV_FILTER_REF_BITS = 128;
constexpr u32 EV_FILTER_REF_SCOPE_CHECKED = 0x1;
// The item is one of an event's reserved items (below): freeing it only
// drops its filter. Never copied to another item.
constexpr u32 EV_FILTER_REF_RESERVED = 0x80000000;

struct EvFilterRef {
    LIST_ENTRY Links;
    EV_FILTER* Filter;  // one reference, released through the deferred release
    u32 Flags;
    u64 Bits[EV_FILTER_REF_BITS / 64];
    u32 BitCount;
    u64* Bitmap;
};

typedef bool (*EV_FILTER_PREDICATE)(EV_FILTER* filter);

// The first few items of an event's own list, on the stack of the event's
// processing: most events match a few filters, and a cache allocation and
// free per match cost about as much as matching a path against a mask set.
// The list must be freed before the reserve goes out of scope.
constexpr u32 EV_FILTER_REF_RESERVE = 4;
struct EvFilterRefReserve {
    EvFilterRef Items[EV_FILTER_REF_RESERVE];
    u32 Used;
};

EvFilterRef* EvAllocateFilterRef();
void EvInitializeFilterList(LIST_ENTRY* list);
void EvFreeFilterList(LIST_ENTRY* list);
NTSTATUS EvAppendFilterList(LIST_ENTRY* list, EV_FILTER* filter);
NTSTATUS EvCopyFilterList(LIST_ENTRY* source, LIST_ENTRY* destination);
bool EvCheckFilterListFlags(LIST_ENTRY* list);
void EvMoveFilterList(LIST_ENTRY* source, LIST_ENTRY* destination);
NTSTATUS EvCopyFilterListIf(LIST_ENTRY* source, LIST_ENTRY* destination, EV_FILTER_PREDICATE predicate);
void EvRemoveFilterListIf(LIST_ENTRY* list, EV_FILTER_PREDICATE predicate);

// ReferenceObject and ZrDereferenceObjectDeferDelete on a filter, without
// their calls: every filter an event matches passes here once each way.
inline void EvpReferenceFilterInline(EV_FILTER* filter) {
    const u32 previous = __atomic_fetch_add(&filter->Header.ReferenceCount, 1, __ATOMIC_RELAXED);
    if (previous == 0 || previous == 0xFFFFFFFFu)
        hobix::BugCheck(hobix::kBugReferenceCount, previous == 0 ? 16 : 17, reinterpret_cast<u64>(&filter->Header));
}

inline void EvpDereferenceFilterInline(EV_FILTER* filter) {
    const u32 previous = __atomic_fetch_sub(&filter->Header.ReferenceCount, 1, __ATOMIC_ACQ_REL);
    if (previous > 1) return;
    if (previous == 0) hobix::BugCheck(hobix::kBugLibraryContract, 19, reinterpret_cast<u64>(&filter->Header));
    ZrDeferDelete(&filter->Header);
}

// Returns an item that came from the item cache.
void EvpFreeFilterRefItem(EvFilterRef* item);

inline void EvFreeFilterRef(EvFilterRef* item) {
    if (item->Filter) EvpDereferenceFilterInline(item->Filter);
    if (!(item->Flags & EV_FILTER_REF_RESERVED)) EvpFreeFilterRefItem(item);
}

// Appends a reference to the filter and returns the item, or NULL, with an
// item from the cache.
EvFilterRef* EvpAppendAllocatedFilterRef(LIST_ENTRY* list, EV_FILTER* filter);

// The same, with the item from the reserve while it lasts (reserve may be
// NULL).
inline EvFilterRef* EvpAppendFilterRef(LIST_ENTRY* list, EV_FILTER* filter, EvFilterRefReserve* reserve = nullptr) {
    if (!reserve || reserve->Used >= EV_FILTER_REF_RESERVE) return EvpAppendAllocatedFilterRef(list, filter);
    EvFilterRef* item = &reserve->Items[reserve->Used++];
    EvpReferenceFilterInline(filter);
    item->Filter = filter;
    item->Flags = EV_FILTER_REF_RESERVED;
    item->Bits[0] = 0;
    item->Bits[1] = 0;
    item->BitCount = EV_FILTER_REF_BITS;
    item->Bitmap = item->Bits;
    InsertTailList(list, &item->Links);
    return item;
}
inline EvFilterRef* EvpFilterRefOf(LIST_ENTRY* links) { return CONTAINING_RECORD(links, EvFilterRef, Links); }

NTSTATUS EvpInitFilterRefs();
void EvpUninitFilterRefs();
