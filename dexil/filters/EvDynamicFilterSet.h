// Dynamic filter sets: for one event key and parameter values known in
// advance (a file-system instance's volume, say), the active filters whose
// conditions on those values hold, cached and rebuilt only when the active
// filter table's bucket of the key has changed. Process context (push locks).
// Lock order: the active filter table's lock, then the set registry's, then
// a set's own.
#pragma once
#include "EvConditions.h"
#include "kernel/PushLock.h"

struct EV_DYNAMIC_PARAMETERS {
    u32 Count;
    EV_KNOWN_PARAMETER* Entries;  // Count entries follow, then their values
};

struct EV_DYNAMIC_FILTER_SET {
    LIST_ENTRY Links;  // the registry's bucket
    PushLock Lock;     // guards Filters and Generation
    LIST_ENTRY Filters;
    u64 Key;
    // The bucket's change counter at the last rebuild (0: never built).
    u64 Generation;
    EV_DYNAMIC_PARAMETERS* Parameters;  // NULL when there are none
    // Rebuilds since creation, for diagnostics and tests.
    u64 Rebuilds;
};

constexpr u32 EV_DYNAMIC_SET_BUCKETS = 256;

inline u32 EvpDynamicSetBucketOf(u64 key) { return static_cast<u32>(key * 0x9E370001ull) >> 24; }

// Copies the entries and their values. 0xC000009A when memory is
// exhausted; 0xC000000D for an entry with a size but no value.
NTSTATUS EvCreateDynamicFilterSet(u64 key, const EV_KNOWN_PARAMETER* entries, u32 count,
                                  EV_DYNAMIC_FILTER_SET** out);
// The caller guarantees that nobody evaluates the set any more.
void EvDeleteDynamicFilterSet(EV_DYNAMIC_FILTER_SET* set);
// Replaces the caller's list by the cached filters that admit the pid and
// accept every entry of the block (each a new reference, marked
// scope-checked). 0xC000009A when the list could not be filled or the cache
// not rebuilt for want of memory: the caller must not act on a short list.
NTSTATUS EvEvaluateDynamicFilterSet(EV_DYNAMIC_FILTER_SET* set, u32 pid, const EV_KNOWN_PARAMETERS* block,
                                    LIST_ENTRY* list);

// The active filter table, with its lock held exclusively: the filter is
// leaving the table, so no cached list may hand it out any more.
void EvpRemoveFilterFromAllSets(EV_FILTER* filter);
void EvpRemoveFilterFromSet(EV_DYNAMIC_FILTER_SET* set, EV_FILTER* filter);

NTSTATUS EvpInitDynamicFilterSets();
void EvpUninitDynamicFilterSets();
