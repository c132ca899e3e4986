// Sorted set of 16-byte values {u64 first, u64 second}: collection type 14.
#pragma once
#include "EvCollection.h"
#include "EvSortedVector.h"
#include "EvSpinRwLock.h"
#include "kernel/PushLock.h"

// EvpU128SetUpdate sorts these as raw u64 pairs and copies them bytewise, so the two fields must
// stay adjacent and in this order.
struct EV_U128_VALUE {
    u64 First;
    u64 Second;
};
// First decides and Second breaks ties, both unsigned: {1, 9} comes before {2, 0}, and {2, 0}
// before {2, 1}.
inline bool operator<(const EV_U128_VALUE& a, const EV_U128_VALUE& b) {
    return a.First < b.First || (a.First == b.First && a.Second < b.Second);
}
inline bool operator==(const EV_U128_VALUE& a, const EV_U128_VALUE& b) {
    return a.First == b.First && a.Second == b.Second;
}

// Writers hold Lock and SpinWord together; a reader needs one of them, SpinWord where it must not
// sleep. Values is a separate allocation that lives as long as this structure.
struct EvUint128Collection {
    SpinRwLock SpinWord;
    PushLock Lock;
    EV_VECTOR<EV_U128_VALUE>* Values;
};

NTSTATUS EvpU128SetCreate(EV_COLLECTION* collection);
void EvpU128SetDestroy(EV_COLLECTION* collection);
bool EvpU128SetMatch(EV_COLLECTION* collection, u64 first, u64 second);
bool EvpU128SetMatchIrqSafe(EV_COLLECTION* collection, u64 first, u64 second);
NTSTATUS EvpU128SetAddItem(EV_COLLECTION* collection, u64 first, u64 second);
NTSTATUS EvpU128SetRemoveItem(EV_COLLECTION* collection, u64 first, u64 second);
NTSTATUS EvpU128SetAddRemoveItems(EV_COLLECTION* collection, const EV_U128_VALUE* removeEntries, u32 removeCount,
                                  const EV_U128_VALUE* addEntries, u32 addCount);
NTSTATUS EvpU128SetClear(EV_COLLECTION* collection);
// Sorts the caller's list in place.
NTSTATUS EvpU128SetUpdate(EV_COLLECTION* collection, EV_U128_VALUE* entries, u32 count);
NTSTATUS EvpU128SetGetContent(EV_COLLECTION* collection, void* buffer, u32 bufferSize, u32* needed);
