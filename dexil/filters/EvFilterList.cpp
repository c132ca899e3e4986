/*
 * Builds, copies, filters, moves and empties lists of filter references. An item takes a reference
 * on its filter when it is appended and gives it up when it is freed; moving only relinks items,
 * so no count changes. The appends made here pass no reserve, so they draw on the item cache and
 * can fail.
 */
#include "EvFilterList.h"

#include "../ZrDeferredDelete.h"
#include "../ZrObjectCache.h"
#include "runtime/NtStatus.h"

namespace {
ZR_OBJECT_CACHE* gFilterRefCache;
// Includes NOTIFY (0x20), WAITS_FOR_VERDICT (0x4000) and OFFLINE_ROUTE (0x8000). One filter with
// any of these bits makes EvCheckFilterListFlags return false; an empty list gives true.
constexpr u32 kListFlagsNeedingClient = 0xE020;
}  // namespace

namespace {
EvFilterRef* InitializeItem(EvFilterRef* item) {
    __builtin_memset(item, 0, sizeof(*item));
    InitializeListHead(&item->Links);
    item->BitCount = EV_FILTER_REF_BITS;
    // Points into the item itself, so a plain struct copy would go on using the original's bits.
    item->Bitmap = item->Bits;
    return item;
}
}  // namespace

EvFilterRef* EvAllocateFilterRef() {
    if (!gFilterRefCache) return nullptr;
    auto* item = static_cast<EvFilterRef*>(ZrAllocateFromCache(gFilterRefCache, true));
    return item ? InitializeItem(item) : nullptr;
}

void EvpFreeFilterRefItem(EvFilterRef* item) { ZrFreeToCache(gFilterRefCache, item); }

void EvInitializeFilterList(LIST_ENTRY* list) { InitializeListHead(list); }

void EvFreeFilterList(LIST_ENTRY* list) {
    while (!IsListEmpty(list)) EvFreeFilterRef(EvpFilterRefOf(RemoveHeadList(list)));
}

EvFilterRef* EvpAppendAllocatedFilterRef(LIST_ENTRY* list, EV_FILTER* filter) {
    EvFilterRef* item = EvAllocateFilterRef();
    if (!item) return nullptr;
    // Taken only once the item exists, so a failed allocation leaves the filter's count alone.
    EvpReferenceFilterInline(filter);
    item->Filter = filter;
    InsertTailList(list, &item->Links);
    return item;
}

NTSTATUS EvAppendFilterList(LIST_ENTRY* list, EV_FILTER* filter) {
    return EvpAppendFilterRef(list, filter) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS EvCopyFilterList(LIST_ENTRY* source, LIST_ENTRY* destination) {
    // Emptied before the copy, so destination must not be the source list. On failure it keeps the
    // items appended so far.
    EvFreeFilterList(destination);
    for (LIST_ENTRY* e = source->Flink; e != source; e = e->Flink) {
        if (!EvpAppendFilterRef(destination, EvpFilterRefOf(e)->Filter)) return STATUS_INSUFFICIENT_RESOURCES;
    }
    return STATUS_SUCCESS;
}

bool EvCheckFilterListFlags(LIST_ENTRY* list) {
    for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink)
        if (EvGetFilterFlags(EvpFilterRefOf(e)->Filter) & kListFlagsNeedingClient) return false;
    return true;
}

void EvMoveFilterList(LIST_ENTRY* source, LIST_ENTRY* destination) {
    while (!IsListEmpty(source)) InsertTailList(destination, RemoveHeadList(source));
}

NTSTATUS EvCopyFilterListIf(LIST_ENTRY* source, LIST_ENTRY* destination, EV_FILTER_PREDICATE predicate) {
    // Collected on a private list, so a failure halfway leaves destination as it was.
    LIST_ENTRY copied;
    InitializeListHead(&copied);
    for (LIST_ENTRY* e = source->Flink; e != source; e = e->Flink) {
        EvFilterRef* from = EvpFilterRefOf(e);
        if (!predicate(from->Filter)) continue;
        EvFilterRef* item = EvpAppendFilterRef(&copied, from->Filter);
        if (!item) {
            EvFreeFilterList(&copied);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The reserved bit would make EvFreeFilterRef skip returning this cache item.
        item->Flags = from->Flags & ~EV_FILTER_REF_RESERVED;
    }
    EvMoveFilterList(&copied, destination);
    return STATUS_SUCCESS;
}

void EvRemoveFilterListIf(LIST_ENTRY* list, EV_FILTER_PREDICATE predicate) {
    for (LIST_ENTRY* e = list->Flink; e != list;) {
        // Read first, since the item may be freed below.
        LIST_ENTRY* next = e->Flink;
        EvFilterRef* item = EvpFilterRefOf(e);
        if (predicate(item->Filter)) {
            RemoveEntryList(e);
            EvFreeFilterRef(item);
        }
        e = next;
    }
}

NTSTATUS EvpInitFilterRefs() {
    gFilterRefCache = ZrCreateObjectCache("tag_evfilterref", sizeof(EvFilterRef), 16);
    return STATUS_SUCCESS;
}

void EvpUninitFilterRefs() {
    ZrDestroyObjectCache(gFilterRefCache);
    gFilterRefCache = nullptr;
}
