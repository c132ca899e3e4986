/*
 * Keeps, for each event key, sets that cache the filters whose conditions accept the set's fixed
 * parameter values. Evaluation compares the generation stored in the set with the filter table's
 * counter for the key, rebuilds the cached list when they differ, and then builds the caller's
 * list from it. A registry of hashed buckets links the sets, so a filter leaving the table can be
 * taken out of the cached lists for its key. Initialisation must come before the first creation,
 * because sets are allocated from the registry's object cache.
 */
#include "EvDynamicFilterSet.h"

#include "../ZrObjectCache.h"
#include "../events/EvLocks.h"
#include "EvActiveFilterTable.h"
#include "runtime/Memory.h"
#include "runtime/NtStatus.h"

namespace {

// The bits are separate because set-up can succeed without the cache: removal and teardown test
// the first, creation tests the second.
constexpr u32 kStateSetUp = 0x1;
constexpr u32 kStateCache = 0x2;

// Lock guards the bucket chains and the Links of the sets in them; the contents of a set are under
// that set's own lock.
struct EvDynamicSetRegistry {
    PushLock Lock;
    LIST_ENTRY Buckets[EV_DYNAMIC_SET_BUCKETS];
    ZR_OBJECT_CACHE* Cache;
    u32 State;
};
EvDynamicSetRegistry gSets;

// Makes one allocation of header, entry array and packed values, so a single free releases it all.
// Entries with sizes 4 and 8 take 16 + 32 + 12 = 60 bytes, with the values at offsets 48 and 52.
// On NULL, *status holds the reason.
EV_DYNAMIC_PARAMETERS* CopyParameters(const EV_KNOWN_PARAMETER* entries, u32 count, NTSTATUS* status) {
    u64 size = sizeof(EV_DYNAMIC_PARAMETERS) + static_cast<u64>(count) * sizeof(EV_KNOWN_PARAMETER);
    for (u32 i = 0; i < count; ++i) {
        if (entries[i].Size && !entries[i].Value) {
            *status = STATUS_INVALID_PARAMETER;
            return nullptr;
        }
        size += entries[i].Size;
    }
    auto* block = static_cast<EV_DYNAMIC_PARAMETERS*>(hobix::MemAlloc(size));
    if (!block) {
        *status = STATUS_INSUFFICIENT_RESOURCES;
        return nullptr;
    }
    block->Count = count;
    block->Entries = reinterpret_cast<EV_KNOWN_PARAMETER*>(block + 1);
    u8* values = reinterpret_cast<u8*>(block->Entries + count);
    for (u32 i = 0; i < count; ++i) {
        block->Entries[i] = {entries[i].Id, entries[i].Size, values};
        if (entries[i].Size) __builtin_memcpy(values, entries[i].Value, entries[i].Size);
        values += entries[i].Size;
    }
    *status = STATUS_SUCCESS;
    return block;
}

// Keeps the filters whose conditions accept every stored value.
void KeepAcceptingFilters(LIST_ENTRY* list, const EV_DYNAMIC_PARAMETERS* parameters) {
    if (!parameters) return;
    for (LIST_ENTRY* e = list->Flink; e != list;) {
        // Read before the entry can be unlinked and freed below.
        LIST_ENTRY* next = e->Flink;
        EvFilterRef* item = EvpFilterRefOf(e);
        bool keep = true;
        for (u32 i = 0; i < parameters->Count && keep; ++i) {
            bool failed = false;
            // The first rejecting value ends the loop. Conditions that hold are marked in the
            // entry's own bitmap, which stays with it in the cached list.
            keep = EvpPreEvaluateFilter(item->Filter, &parameters->Entries[i], item->Bitmap, item->BitCount, &failed);
        }
        if (!keep) {
            RemoveEntryList(e);
            EvFreeFilterRef(item);
        }
        e = next;
    }
}

// Outside the set lock: a rebuilt list replaces the cache as of generation.
// False when the table's filters could not all be collected.
bool Rebuild(EV_DYNAMIC_FILTER_SET* set, u64 generation) {
    LIST_ENTRY fresh;
    InitializeListHead(&fresh);
    if (!EvpCollectFiltersByKey(static_cast<u32>(set->Key), &fresh)) {
        EvFreeFilterList(&fresh);
        return false;
    }
    KeepAcceptingFilters(&fresh, set->Parameters);
    LIST_ENTRY old;
    InitializeListHead(&old);
    {
        EvExclusiveGuard guard(&set->Lock);
        // Rebuilds run in parallel; one that started earlier than the stored
        // list's must not take its place (counters only grow).
        if (generation >= set->Generation) {
            EvMoveFilterList(&set->Filters, &old);
            EvMoveFilterList(&fresh, &set->Filters);
            set->Generation = generation;
            set->Rebuilds++;
        }
    }
    // One of these lists holds entries to release: the replaced ones after a swap, or the unused
    // fresh ones. Both are freed after the set's lock is dropped.
    EvFreeFilterList(&old);
    EvFreeFilterList(&fresh);
    return true;
}

}  // namespace

NTSTATUS EvCreateDynamicFilterSet(u64 key, const EV_KNOWN_PARAMETER* entries, u32 count,
                                  EV_DYNAMIC_FILTER_SET** out) {
    if (!(gSets.State & kStateCache)) return STATUS_INSUFFICIENT_RESOURCES;
    if (count && !entries) return STATUS_INVALID_PARAMETER;
    auto* set = static_cast<EV_DYNAMIC_FILTER_SET*>(ZrAllocateFromCache(gSets.Cache, false));
    if (!set) return STATUS_INSUFFICIENT_RESOURCES;
    // Leaves Generation at 0, so the first evaluation rebuilds as soon as the table's counter is
    // not 0.
    __builtin_memset(set, 0, sizeof(*set));
    set->Key = key;
    InitializeListHead(&set->Filters);
    if (count) {
        NTSTATUS status;
        set->Parameters = CopyParameters(entries, count, &status);
        if (!set->Parameters) {
            ZrFreeToCache(gSets.Cache, set);
            return status;
        }
    }
    EvpInitLock(&set->Lock);
    {
        // Linking comes last because the removal path can reach the set, and take its lock, from
        // here on.
        EvExclusiveGuard guard(&gSets.Lock);
        InsertHeadList(&gSets.Buckets[EvpDynamicSetBucketOf(key)], &set->Links);
    }
    *out = set;
    return STATUS_SUCCESS;
}

void EvDeleteDynamicFilterSet(EV_DYNAMIC_FILTER_SET* set) {
    {
        // Unlinking first keeps the removal path from finding the set while its list and lock are
        // torn down.
        EvExclusiveGuard guard(&gSets.Lock);
        RemoveEntryList(&set->Links);
    }
    EvFreeFilterList(&set->Filters);
    hobix::MemFree(set->Parameters);
    EvpDeleteLock(&set->Lock);
    ZrFreeToCache(gSets.Cache, set);
}

NTSTATUS EvEvaluateDynamicFilterSet(EV_DYNAMIC_FILTER_SET* set, u32 pid, const EV_KNOWN_PARAMETERS* block,
                                    LIST_ENTRY* list) {
    for (bool rebuilt = false;; rebuilt = true) {
        u64 generation;
        {
            EvSharedGuard guard(&set->Lock);
            // Read before the filters are collected: a change during the rebuild leaves the stored
            // number behind the counter, so the next call rebuilds again.
            generation = EvGetFilterTableGeneration(static_cast<u32>(set->Key));
            // After one rebuild the cache holds every change made before this
            // call began; filters that keep changing would otherwise keep it
            // rebuilding for ever. The next call sees what changed meanwhile.
            if (generation == set->Generation || rebuilt)
                return EvpBuildDynamicFilterList(&set->Filters, pid, block, list);
        }
        if (!Rebuild(set, generation)) {
            // Also drops the entries the caller passed in, so a failure does not leave an earlier
            // result behind.
            EvFreeFilterList(list);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
}

void EvpRemoveFilterFromSet(EV_DYNAMIC_FILTER_SET* set, EV_FILTER* filter) {
    EvFilterRef* removed = nullptr;
    {
        EvExclusiveGuard guard(&set->Lock);
        for (LIST_ENTRY* e = set->Filters.Flink; e != &set->Filters; e = e->Flink) {
            if (EvpFilterRefOf(e)->Filter != filter) continue;
            RemoveEntryList(e);
            removed = EvpFilterRefOf(e);
            break;
        }
    }
    if (removed) EvFreeFilterRef(removed);
}

void EvpRemoveFilterFromAllSets(EV_FILTER* filter) {
    if (!(gSets.State & kStateSetUp)) return;
    LIST_ENTRY* head = &gSets.Buckets[EvpDynamicSetBucketOf(filter->Key)];
    // Shared is enough, since the chain is only read; each list is changed under its set's
    // exclusive lock.
    EvSharedGuard guard(&gSets.Lock);
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        EV_DYNAMIC_FILTER_SET* set = CONTAINING_RECORD(e, EV_DYNAMIC_FILTER_SET, Links);
        // Different keys can share a bucket, so the full key is compared.
        if (set->Key == filter->Key) EvpRemoveFilterFromSet(set, filter);
    }
}

NTSTATUS EvpInitDynamicFilterSets() {
    EvpInitLock(&gSets.Lock);
    for (LIST_ENTRY& bucket : gSets.Buckets) InitializeListHead(&bucket);
    gSets.State = kStateSetUp;
    // A missing cache fails every creation cleanly with no memory.
    gSets.Cache = ZrCreateObjectCache("tag_dynamicfilterset", sizeof(EV_DYNAMIC_FILTER_SET), 16);
    if (gSets.Cache) gSets.State |= kStateCache;
    return STATUS_SUCCESS;
}

void EvpUninitDynamicFilterSets() {
    if (!(gSets.State & kStateSetUp)) return;
    if (gSets.State & kStateCache) ZrDestroyObjectCache(gSets.Cache);
    gSets.Cache = nullptr;
    EvpDeleteLock(&gSets.Lock);
    gSets.State = 0;
}
