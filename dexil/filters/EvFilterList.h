// Filter lists: doubly linked lists of filter references, each holding one
// filter and what is already known about it for the event at hand (process
// scope checked, conditions already found true). Lists belong to one thread
// at a time; nothing here takes a lock. Items come from a no-wait cache so
// that lists can be built in any context.
#pragma once
#include "EvFilter.h"
#include "kernel/ListEntry.h"

constexpr u32 EV_FILTER_REF_BITS = 128;
constexpr u32 EV_FILTER_REF_SCOPE_CHECKED = 0x1;

struct EvFilterRef {
    LIST_ENTRY Links;
    EV_FILTER* Filter;  // one reference, released through the deferred release
    u32 Flags;
    u64 Bits[EV_FILTER_REF_BITS / 64];
    u32 BitCount;
    u64* Bitmap;
};

typedef bool (*EV_FILTER_PREDICATE)(EV_FILTER* filter);

EvFilterRef* EvAllocateFilterRef();
void EvFreeFilterRef(EvFilterRef* item);
void EvInitializeFilterList(LIST_ENTRY* list);
void EvFreeFilterList(LIST_ENTRY* list);
NTSTATUS EvAppendFilterList(LIST_ENTRY* list, EV_FILTER* filter);
NTSTATUS EvCopyFilterList(LIST_ENTRY* source, LIST_ENTRY* destination);
bool EvCheckFilterListFlags(LIST_ENTRY* list);
void EvMoveFilterList(LIST_ENTRY* source, LIST_ENTRY* destination);
NTSTATUS EvCopyFilterListIf(LIST_ENTRY* source, LIST_ENTRY* destination, EV_FILTER_PREDICATE predicate);
void EvRemoveFilterListIf(LIST_ENTRY* list, EV_FILTER_PREDICATE predicate);

// Appends a reference to the filter and returns the item, or NULL.
EvFilterRef* EvpAppendFilterRef(LIST_ENTRY* list, EV_FILTER* filter);
inline EvFilterRef* EvpFilterRefOf(LIST_ENTRY* links) { return CONTAINING_RECORD(links, EvFilterRef, Links); }

NTSTATUS EvpInitFilterRefs();
void EvpUninitFilterRefs();
