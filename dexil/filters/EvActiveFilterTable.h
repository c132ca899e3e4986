// The active filter table: every active filter of every client, indexed by
// event key and kept in descending priority order (equal priorities in
// insertion order). Writers hold its push lock exclusively; readers hold it
// shared while they walk a bucket and leave with filter references. Lock
// order: a client's filter lock, then this table's lock.
#pragma once
#include "EvConditions.h"
#include "EvFilterList.h"

constexpr u32 EV_ACTIVE_BUCKETS = 2048;

inline u32 EvpActiveBucketOf(u32 key) { return __builtin_bswap32(key * 0x9E370001u) & (EV_ACTIVE_BUCKETS - 1); }

// Caller holds the table lock exclusively.
bool EvpInsertActiveFilterLocked(EV_FILTER* filter, bool atTail);
bool EvpRemoveActiveFilterLocked(EV_FILTER* filter);

// Process context; observers are told after the lock is released.
void EvpActivateFilter(EV_FILTER* filter, bool atTail);
void EvpDeactivateFilter(EV_FILTER* filter);
NTSTATUS EvpSwitchFilterLists(LIST_ENTRY* enable, LIST_ENTRY* disable);
// The same changes for callers that hold locks of their own (a client's
// filter lock): they tell the observers once those are released, with the
// filter (true returned) or with both lists (true: either still has
// entries). Entries of filters that did not change move to unchanged, for
// the caller to free after its locks.
bool EvpActivateFilterWithoutNotify(EV_FILTER* filter, bool atTail);
bool EvpDeactivateFilterWithoutNotify(EV_FILTER* filter);
bool EvpSwitchFilterListsWithoutNotify(LIST_ENTRY* enable, LIST_ENTRY* disable, LIST_ENTRY* unchanged);
// The new filter takes the old one's place only when the old one is active;
// the bucket's change counter advances so that cached selections rebuild.
void EvpReplaceActiveFilter(EV_FILTER* oldFilter, EV_FILTER* newFilter);

// Appends every active filter of the event's key that matches it; true when
// some condition or scope could not be evaluated (the event's result then
// carries the error bit).
bool EvpCollectMatchingFilters(const EV_EVENT* event, LIST_ENTRY* list, EvFilterRefReserve* reserve = nullptr);
bool EvpMatchFilter(EV_FILTER* filter, const u64* bitmap, u32 bitCount, const EV_EVENT* event, bool scopeChecked,
                    bool* failed);
bool EvpIsFilterProcessInScope(EV_FILTER* filter, u32 pid);
void EvpRemoveClientFilters(LIST_ENTRY* list, u32 clientId);
void EvpKeepClientFilters(LIST_ENTRY* list, u32 clientId);
// EvMatchFilterList with the failure reported.
bool EvpMatchFilterList(const EV_EVENT* event, LIST_ENTRY* list, bool* failed);
NTSTATUS EvpBuildDynamicFilterList(LIST_ENTRY* source, u32 pid, const EV_KNOWN_PARAMETERS* block,
                                   LIST_ENTRY* destination);

void EvGetFiltersByKey(u32 key, LIST_ENTRY* list);
// EvGetFiltersByKey that tells whether every filter could be listed.
bool EvpCollectFiltersByKey(u32 key, LIST_ENTRY* list);
bool EvMatchFilterList(const EV_EVENT* event, LIST_ENTRY* list);
bool EvIsParameterUsedByFilters(LIST_ENTRY* list, s32 parameterId);
bool EvMatchFilter(EV_FILTER* filter, const EV_EVENT* event);
bool EvMatchFilterConditions(EV_FILTER* filter, const EV_EVENT* event);
bool EvIsHookIdFiltered(s32 hookId);
bool EvIsKeyFiltered(u32 key);
// Any context, interrupts disabled included; never sleeps.
bool EvIsKeyFilteredIrqSafe(u32 key);
u64 EvGetFilterTableGeneration(u32 key);
void EvQueryMatchingFilters(u32 key, u32 pid, const EV_KNOWN_PARAMETERS* block, LIST_ENTRY* list);
void EvFilterListByParameters(LIST_ENTRY* list, const EV_KNOWN_PARAMETERS* block);

void EvpInitActiveFilterTable();
void EvpUninitActiveFilterTable();

// Filter state changes reach dynamic filter sets (a filter that leaves the
// table leaves every cached list) and observers (told of every change).
#include "EvDynamicFilterSet.h"
#include "EvFilterStateObservers.h"
