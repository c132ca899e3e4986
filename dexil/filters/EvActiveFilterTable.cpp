/*
 * Keeps the active filters in hashed buckets and answers which of them apply to an event, a key or
 * a process. Activation sets the filter's active flag, takes a reference for the table and links
 * the filter; deactivation undoes this, and both advance the bucket's change counter. Event
 * lookups walk one bucket under the shared push lock, test key, schedule, scope and conditions,
 * and hand out references that stay usable after the lock is gone. Lists built for a known process
 * carry bitmaps that spare the later match the conditions already decided.
 * EvpInitActiveFilterTable has to run before the table is used.
 */
#include "EvActiveFilterTable.h"

#include "runtime/NtStatus.h"
#include "../collections/EvCollectionRegistry.h"
#include "../collections/EvSpinRwLock.h"
#include "../collections/EvU32Collection.h"
#include "../events/EvLocks.h"
#include "runtime/CpuState.h"

namespace {

// A list change needs both locks, the push lock first and ReaderWord inside it, so holding either
// one is enough to walk a bucket.
struct EV_ACTIVE_FILTER_TABLE {
    PushLock Lock;
    LIST_ENTRY Buckets[EV_ACTIVE_BUCKETS];
    // Readers with interrupts disabled; writers take it inside the push lock
    // for the moment of a list change.
    SpinRwLock ReaderWord;
    u64 Changes[EV_ACTIVE_BUCKETS];
    u32 SetUp;
};
EV_ACTIVE_FILTER_TABLE gTable;

EV_FILTER* FilterOf(LIST_ENTRY* links) { return CONTAINING_RECORD(links, EV_FILTER, ActiveLinks); }

void CountChange(u32 bucket) { __atomic_add_fetch(&gTable.Changes[bucket], 1, __ATOMIC_RELAXED); }

// Before the first filter of lower priority: equal priorities keep their
// order of insertion.
LIST_ENTRY* InsertionPointLocked(LIST_ENTRY* head, u64 priority) {
    // With priorities 9, 5, 5, 2 a new 5 stops at the 2 and lands behind both older fives. When no
    // entry is lower the walk ends at head, and linking before head means the tail.
    LIST_ENTRY* e = head->Flink;
    while (e != head && FilterOf(e)->Priority >= priority) e = e->Flink;
    return e;
}

void LinkBeforeLocked(LIST_ENTRY* before, LIST_ENTRY* entry) {
    // The caller already holds the push lock exclusively, which keeps other writers out; this
    // section keeps out readers that hold only ReaderWord while the pointers are half changed.
    EvSpinSection section = EvpEnterWriterSection(&gTable.ReaderWord);
    InsertTailList(before, entry);  // tail of the list that starts at before = just before it
    EvpLeaveWriterSection(&gTable.ReaderWord, section);
}

void UnlinkLocked(LIST_ENTRY* entry) {
    EvSpinSection section = EvpEnterWriterSection(&gTable.ReaderWord);
    RemoveEntryList(entry);
    // Pointing the entry back at itself is what makes IsLinked report false afterwards.
    InitializeListHead(entry);
    EvpLeaveWriterSection(&gTable.ReaderWord, section);
}

bool IsLinked(LIST_ENTRY* entry) { return entry->Flink != entry; }

bool HasScope(const EV_FILTER* filter) { return filter->IncludeCollection || filter->ExcludeCollection; }

// A null collection sets no limit. With both present the process has to be in the include set and
// not in the exclude set, so an id found in both is out of scope.
bool InScopeAt(EV_FILTER* filter, u32 pid, bool irqSafe) {
    if (filter->IncludeCollection) {
        bool in = irqSafe ? EvpU32SetMatchIrqSafe(filter->IncludeCollection, pid)
                          : EvpU32SetMatch(filter->IncludeCollection, pid);
        if (!in) return false;
    }
    if (filter->ExcludeCollection) {
        bool in = irqSafe ? EvpU32SetMatchIrqSafe(filter->ExcludeCollection, pid)
                          : EvpU32SetMatch(filter->ExcludeCollection, pid);
        if (in) return false;
    }
    return true;
}

bool InScope(EV_FILTER* filter, u32 pid) {
    return !HasScope(filter) || InScopeAt(filter, pid, !hobix::InterruptsEnabled());
}

// One filter of the event's key while the table is held: the checks a filter
// without schedule, scope or conditions does not have cost no call, and the
// interrupt state is the caller's, read once per event.
inline __attribute__((always_inline)) bool MatchFilterLocked(EV_FILTER* filter, const EV_EVENT* event,
                                                             bool interruptSafe, bool* failed) {
    if (filter->Schedule && !EvpIsScheduleActive(filter)) return false;
    if (HasScope(filter) && !InScopeAt(filter, event->ProcessId, interruptSafe)) return false;
    if (!filter->ConditionCount) return true;
    return EvpEvaluateFilterConditions(filter, nullptr, 0, event, interruptSafe, failed);
}

// Callers treat an unusable block as no knowledge: they skip the pre-evaluation and keep the
// filter with an empty bitmap.
bool UsableBlock(const EV_KNOWN_PARAMETERS* block) {
    return block && block->Kind == EV_KNOWN_PARAMETERS_KIND && block->Count != 0;
}

// Each known parameter may set more bits in the same bitmap; the first one that rules the filter
// out ends the loop, and the caller leaves the filter out of its list.
bool PreEvaluateAll(EV_FILTER* filter, const EV_KNOWN_PARAMETERS* block, u64* bitmap, bool* failed) {
    for (u32 i = 0; i < block->Count; ++i)
        if (!EvpPreEvaluateFilter(filter, &block->Entries[i], bitmap, EV_FILTER_REF_BITS, failed)) return false;
    return true;
}

// An entry goes when its ownership differs from keep: with keep true those of other clients are
// freed, with keep false those of clientId itself.
void FilterListByClient(LIST_ENTRY* list, u32 clientId, bool keep) {
    for (LIST_ENTRY* e = list->Flink; e != list;) {
        // Read before the entry can be freed, since its links go with it.
        LIST_ENTRY* next = e->Flink;
        EvFilterRef* item = EvpFilterRefOf(e);
        if ((item->Filter->ClientId == clientId) != keep) {
            RemoveEntryList(e);
            EvFreeFilterRef(item);
        }
        e = next;
    }
}

}  // namespace

bool EvpInsertActiveFilterLocked(EV_FILTER* filter, bool atTail) {
    // The atomic flag change decides who links the filter: a second activation sees the bit
    // already set and returns false without another reference or link.
    if (__atomic_fetch_or(&filter->Flags, EV_FILTER_ACTIVE, __ATOMIC_ACQ_REL) & EV_FILTER_ACTIVE) return false;
    // The table's own reference, given back by EvpRemoveActiveFilterLocked or, after a
    // replacement, by EvpReplaceActiveFilter.
    EvReferenceFilter(filter);
    u32 bucket = EvpActiveBucketOf(filter->Key);
    LIST_ENTRY* head = &gTable.Buckets[bucket];
    // With atTail the filter goes behind the whole bucket whatever its priority.
    LinkBeforeLocked(atTail ? head : InsertionPointLocked(head, filter->Priority), &filter->ActiveLinks);
    CountChange(bucket);
    return true;
}

// Leaves EV_FILTER_ACTIVE alone: the callers here clear the flag first and come only if it was
// set.
bool EvpRemoveActiveFilterLocked(EV_FILTER* filter) {
    u32 bucket = EvpActiveBucketOf(filter->Key);
    // An entry that is in no bucket must not give back a reference the table does not hold.
    bool linked = IsLinked(&filter->ActiveLinks);
    if (linked) {
        UnlinkLocked(&filter->ActiveLinks);
        EvDereferenceFilterDeferred(filter);
    }
    CountChange(bucket);
    return linked;
}

bool EvpActivateFilterWithoutNotify(EV_FILTER* filter, bool atTail) {
    EvExclusiveGuard guard(&gTable.Lock);
    return EvpInsertActiveFilterLocked(filter, atTail);
}

void EvpActivateFilter(EV_FILTER* filter, bool atTail) {
    if (EvpActivateFilterWithoutNotify(filter, atTail)) EvpNotifyFilterStateChange(filter, true);
}

// The table's reference is given back here while the filter is still used below and by the
// notification, so the caller needs a reference of its own.
bool EvpDeactivateFilterWithoutNotify(EV_FILTER* filter) {
    bool removed = false;
    EvExclusiveGuard guard(&gTable.Lock);
    if (__atomic_fetch_and(&filter->Flags, ~EV_FILTER_ACTIVE, __ATOMIC_ACQ_REL) & EV_FILTER_ACTIVE)
        removed = EvpRemoveActiveFilterLocked(filter);
    // Done also for a filter that was not active, so that leaving the dynamic sets does not depend
    // on the flag.
    EvpRemoveFilterFromAllSets(filter);
    return removed;
}

void EvpDeactivateFilter(EV_FILTER* filter) {
    if (EvpDeactivateFilterWithoutNotify(filter)) EvpNotifyFilterStateChange(filter, false);
}

// One exclusive hold covers both lists, so readers under the push lock see the state before or
// after the whole switch. Disabling comes first: a filter named in both lists is unlinked, linked
// anew and ends active. The caller has to initialise unchanged as an empty list.
bool EvpSwitchFilterListsWithoutNotify(LIST_ENTRY* enable, LIST_ENTRY* disable, LIST_ENTRY* unchanged) {
    EvExclusiveGuard guard(&gTable.Lock);
    if (disable) {
        for (LIST_ENTRY* e = disable->Flink; e != disable;) {
            LIST_ENTRY* next = e->Flink;
            EV_FILTER* filter = EvpFilterRefOf(e)->Filter;
            bool wasActive = __atomic_fetch_and(&filter->Flags, ~EV_FILTER_ACTIVE, __ATOMIC_ACQ_REL) & EV_FILTER_ACTIVE;
            if (wasActive) EvpRemoveActiveFilterLocked(filter);
            EvpRemoveFilterFromAllSets(filter);
            // Only entries whose filter really changed may stay in the list, because the observers
            // are told from it.
            if (!wasActive) {
                RemoveEntryList(e);
                InsertTailList(unchanged, e);
            }
            e = next;
        }
    }
    if (enable) {
        for (LIST_ENTRY* e = enable->Flink; e != enable;) {
            LIST_ENTRY* next = e->Flink;
            // False means the filter was active already, so there is nothing to report for it.
            if (!EvpInsertActiveFilterLocked(EvpFilterRefOf(e)->Filter, false)) {
                RemoveEntryList(e);
                InsertTailList(unchanged, e);
            }
            e = next;
        }
    }
    return (enable && !IsListEmpty(enable)) || (disable && !IsListEmpty(disable));
}

NTSTATUS EvpSwitchFilterLists(LIST_ENTRY* enable, LIST_ENTRY* disable) {
    // Holds the entries without a change until the inner call has released the table lock.
    LIST_ENTRY unchanged;
    InitializeListHead(&unchanged);
    if (EvpSwitchFilterListsWithoutNotify(enable, disable, &unchanged)) EvpNotifyFilterStateObservers(enable, disable);
    EvFreeFilterList(&unchanged);
    return STATUS_SUCCESS;
}

// Both filters must share a key: the new one is linked into the bucket computed from the old one's
// key, and a lookup by another key would search elsewhere. The new filter must not be linked yet,
// as its flag is set without a test.
void EvpReplaceActiveFilter(EV_FILTER* oldFilter, EV_FILTER* newFilter) {
    bool replaced = false;
    {
        EvExclusiveGuard guard(&gTable.Lock);
        if (__atomic_load_n(&oldFilter->Flags, __ATOMIC_ACQUIRE) & EV_FILTER_ACTIVE) {
            __atomic_or_fetch(&newFilter->Flags, EV_FILTER_ACTIVE, __ATOMIC_ACQ_REL);
            __atomic_and_fetch(&oldFilter->Flags, ~EV_FILTER_ACTIVE, __ATOMIC_ACQ_REL);
            // The table's hold on the new filter is taken before the filter becomes reachable; the
            // old one's is dropped after the lock is released.
            EvReferenceFilter(newFilter);
            UnlinkLocked(&oldFilter->ActiveLinks);
            u32 bucket = EvpActiveBucketOf(oldFilter->Key);
            LIST_ENTRY* head = &gTable.Buckets[bucket];
            // The new filter's own priority picks the position, so among equals it goes last, not
            // where the old one stood.
            LinkBeforeLocked(InsertionPointLocked(head, newFilter->Priority), &newFilter->ActiveLinks);
            // Cached selections of the bucket hold the old filter: make them
            // stale, or they would keep the old and the new one.
            CountChange(bucket);
            EvpRemoveFilterFromAllSets(oldFilter);
            replaced = true;
        }
    }
    if (replaced) EvDereferenceFilterDeferred(oldFilter);
}

bool EvpIsFilterProcessInScope(EV_FILTER* filter, u32 pid) { return InScope(filter, pid); }

// Bits set in bitmap mark conditions already known to hold, and scopeChecked skips the collection
// lookups; with a null bitmap every condition counts.
bool EvpMatchFilter(EV_FILTER* filter, const u64* bitmap, u32 bitCount, const EV_EVENT* event, bool scopeChecked,
                    bool* failed) {
    if (filter->Schedule && !EvpIsScheduleActive(filter)) return false;
    if (!scopeChecked && !InScope(filter, event->ProcessId)) return false;
    if (!filter->ConditionCount) return true;
    return EvpEvaluateFilterConditions(filter, bitmap, bitCount, event, !hobix::InterruptsEnabled(), failed);
}

bool EvpCollectMatchingFilters(const EV_EVENT* event, LIST_ENTRY* list, EvFilterRefReserve* reserve) {
    u32 key = EvpGetEventKey(event);
    u32 bucket = EvpActiveBucketOf(key);
    bool failed = false;
    LIST_ENTRY* head = &gTable.Buckets[bucket];
    const bool interruptSafe = !hobix::InterruptsEnabled();
    EvSharedGuard guard(&gTable.Lock);
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        EV_FILTER* filter = FilterOf(e);
        // Different keys can share a bucket, so being in it proves nothing yet.
        if (filter->Key != key) continue;
        if (MatchFilterLocked(filter, event, interruptSafe, &failed)) EvpAppendFilterRef(list, filter, reserve);
    }
    return failed;
}

void EvpRemoveClientFilters(LIST_ENTRY* list, u32 clientId) { FilterListByClient(list, clientId, false); }
void EvpKeepClientFilters(LIST_ENTRY* list, u32 clientId) { FilterListByClient(list, clientId, true); }

bool EvpMatchFilterList(const EV_EVENT* event, LIST_ENTRY* list, bool* failed) {
    u32 key = EvpGetEventKey(event);
    for (LIST_ENTRY* e = list->Flink; e != list;) {
        LIST_ENTRY* next = e->Flink;
        EvFilterRef* item = EvpFilterRefOf(e);
        // The key test comes first, so entries for another key are dropped without evaluating a
        // condition.
        bool keep = item->Filter->Key == key &&
                    EvpMatchFilter(item->Filter, item->Bitmap, item->BitCount, event,
                                   (item->Flags & EV_FILTER_REF_SCOPE_CHECKED) != 0, failed);
        if (!keep) {
            RemoveEntryList(e);
            EvFreeFilterRef(item);
        }
        e = next;
    }
    return !IsListEmpty(list);
}

NTSTATUS EvpBuildDynamicFilterList(LIST_ENTRY* source, u32 pid, const EV_KNOWN_PARAMETERS* block,
                                   LIST_ENTRY* destination) {
    // Emptied first, so after a failure the list holds the references appended so far, and the
    // caller still has to free them.
    EvFreeFilterList(destination);
    for (LIST_ENTRY* e = source->Flink; e != source; e = e->Flink) {
        EV_FILTER* filter = EvpFilterRefOf(e)->Filter;
        if (!InScope(filter, pid)) continue;
        u64 bitmap[EV_FILTER_REF_BITS / 64] = {};
        bool failed = false;
        if (UsableBlock(block) && !PreEvaluateAll(filter, block, bitmap, &failed)) continue;
        EvFilterRef* item = EvpAppendFilterRef(destination, filter);
        if (!item) return STATUS_INSUFFICIENT_RESOURCES;
        // The scope was answered for this pid and the later match does not ask again, so the list
        // is meant for events of the same process.
        item->Flags |= EV_FILTER_REF_SCOPE_CHECKED;
        __builtin_memcpy(item->Bits, bitmap, sizeof(bitmap));
    }
    return STATUS_SUCCESS;
}

void EvGetFiltersByKey(u32 key, LIST_ENTRY* list) { EvpCollectFiltersByKey(key, list); }

bool EvpCollectFiltersByKey(u32 key, LIST_ENTRY* list) {
    LIST_ENTRY* head = &gTable.Buckets[EvpActiveBucketOf(key)];
    // An entry that cannot be appended clears this but does not stop the walk; the remaining
    // filters are still listed.
    bool complete = true;
    EvSharedGuard guard(&gTable.Lock);
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
        if (FilterOf(e)->Key == key && !EvpAppendFilterRef(list, FilterOf(e))) complete = false;
    return complete;
}

bool EvMatchFilterList(const EV_EVENT* event, LIST_ENTRY* list) {
    bool failed = false;
    return EvpMatchFilterList(event, list, &failed);
}

bool EvIsParameterUsedByFilters(LIST_ENTRY* list, s32 parameterId) {
    for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink)
        if (EvpFilterHasConditionOn(EvpFilterRefOf(e)->Filter, static_cast<u32>(parameterId))) return true;
    return false;
}

bool EvMatchFilter(EV_FILTER* filter, const EV_EVENT* event) {
    bool failed = false;
    return EvpMatchFilter(filter, nullptr, 0, event, false, &failed);
}

bool EvMatchFilterConditions(EV_FILTER* filter, const EV_EVENT* event) {
    bool failed = false;
    if (!EvpIsScheduleActive(filter) || !InScope(filter, event->ProcessId)) return false;
    // Passing true selects interrupt-safe evaluation in every context: wildcard operators such as
    // 0 and 13 then answer false before any negation.
    return EvpEvaluateFilterConditions(filter, nullptr, 0, event, true, &failed);
}

bool EvIsHookIdFiltered(s32 hookId) {
    // Bits 1 to 7 of a key carry the hook id, so 0 to 127 is the whole range: a key ending in 0x0D
    // gives 0x0D >> 1 = 6.
    if (hookId < 0 || hookId >= 128) return false;
    for (u32 bucket = 0; bucket < EV_ACTIVE_BUCKETS; ++bucket) {
        LIST_ENTRY* head = &gTable.Buckets[bucket];
        // Taken per bucket, so writers can get in between and the answer is no snapshot of the
        // whole table.
        EvSharedGuard guard(&gTable.Lock);
        for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
            if (static_cast<s32>((FilterOf(e)->Key & 0xFF) >> 1) == hookId) return true;
    }
    return false;
}

bool EvIsKeyFiltered(u32 key) {
    LIST_ENTRY* head = &gTable.Buckets[EvpActiveBucketOf(key)];
    EvSharedGuard guard(&gTable.Lock);
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
        if (FilterOf(e)->Key == key) return true;
    return false;
}

bool EvIsKeyFilteredIrqSafe(u32 key) {
    LIST_ENTRY* head = &gTable.Buckets[EvpActiveBucketOf(key)];
    bool found = false;
    // ReaderWord alone is enough for the walk, and only a bool leaves the section, so no filter
    // reference is needed.
    EvSpinSection section = EvpEnterReaderSection(&gTable.ReaderWord);
    for (LIST_ENTRY* e = head->Flink; e != head && !found; e = e->Flink) found = FilterOf(e)->Key == key;
    EvpLeaveReaderSection(&gTable.ReaderWord, section);
    return found;
}

// Keys that share the bucket advance the same counter, so a new value does not prove that a filter
// of this key changed.
u64 EvGetFilterTableGeneration(u32 key) {
    return __atomic_load_n(&gTable.Changes[EvpActiveBucketOf(key)], __ATOMIC_RELAXED);
}

// Like EvpBuildDynamicFilterList, but straight from the table, and list is added to without being
// emptied. A filter that cannot be appended is skipped.
void EvQueryMatchingFilters(u32 key, u32 pid, const EV_KNOWN_PARAMETERS* block, LIST_ENTRY* list) {
    LIST_ENTRY* head = &gTable.Buckets[EvpActiveBucketOf(key)];
    EvSharedGuard guard(&gTable.Lock);
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        EV_FILTER* filter = FilterOf(e);
        if (filter->Key != key || !InScope(filter, pid)) continue;
        u64 bitmap[EV_FILTER_REF_BITS / 64] = {};
        bool failed = false;
        if (UsableBlock(block) && !PreEvaluateAll(filter, block, bitmap, &failed)) continue;
        EvFilterRef* item = EvpAppendFilterRef(list, filter);
        if (!item) continue;
        item->Flags |= EV_FILTER_REF_SCOPE_CHECKED;
        __builtin_memcpy(item->Bits, bitmap, sizeof(bitmap));
    }
}

void EvFilterListByParameters(LIST_ENTRY* list, const EV_KNOWN_PARAMETERS* block) {
    if (!block) return;
    for (LIST_ENTRY* e = list->Flink; e != list;) {
        LIST_ENTRY* next = e->Flink;
        EvFilterRef* item = EvpFilterRefOf(e);
        bool failed = false;
        bool keep = true;
        // Bits add up in the entry's own bitmap, so what earlier blocks decided is kept.
        for (u32 i = 0; i < block->Count && keep; ++i)
            keep = EvpPreEvaluateFilter(item->Filter, &block->Entries[i], item->Bitmap, item->BitCount, &failed);
        if (!keep) {
            RemoveEntryList(e);
            EvFreeFilterRef(item);
        }
        e = next;
    }
}

void EvpInitActiveFilterTable() {
    EvpInitLock(&gTable.Lock);
    for (u32 i = 0; i < EV_ACTIVE_BUCKETS; ++i) {
        // An empty bucket is recognised by its head pointing at itself; zeroed links would not end
        // a walk.
        InitializeListHead(&gTable.Buckets[i]);
        gTable.Changes[i] = 0;
    }
    gTable.ReaderWord = 0;
    gTable.SetUp = 1;
}

void EvpUninitActiveFilterTable() {
    // Makes a second call do nothing, so the lock is deleted once per initialisation.
    if (!gTable.SetUp) return;
    gTable.SetUp = 0;
    EvpDeleteLock(&gTable.Lock);
}
