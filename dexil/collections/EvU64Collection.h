// Sorted set of u64 values: collection type 3. The array grows by 128
// values per step and holds at most 63 x 128 values (one no-wait block).
#pragma once
#include "EvCollection.h"
#include "EvSpinRwLock.h"
#include "kernel/PushLock.h"

constexpr u32 EV_U64_GROWTH = 128;
constexpr u32 EV_U64_MAX_VALUES = 63 * EV_U64_GROWTH;

struct EvUint64Collection {
    SpinRwLock SpinWord;
    PushLock Lock;
    u64* Values;  // NULL until the first insertion
    u32 Capacity;
    u32 Count;
};

NTSTATUS EvpU64SetCreate(EV_COLLECTION* collection);
void EvpU64SetDestroy(EV_COLLECTION* collection);
bool EvpU64SetMatch(EV_COLLECTION* collection, u64 value);
bool EvpU64SetMatchIrqSafe(EV_COLLECTION* collection, u64 value);
NTSTATUS EvpU64SetAddItem(EV_COLLECTION* collection, u64 value);
NTSTATUS EvpU64SetRemoveItem(EV_COLLECTION* collection, u64 value);
NTSTATUS EvpU64SetAddRemoveItems(EV_COLLECTION* collection, const u64* removeValues, u32 removeCount,
                                 const u64* addValues, u32 addCount);
NTSTATUS EvpU64SetClear(EV_COLLECTION* collection);
NTSTATUS EvpU64SetUpdate(EV_COLLECTION* collection, const u64* values, u32 count);
NTSTATUS EvpU64SetGetContent(EV_COLLECTION* collection, void* buffer, u32 bufferSize, u32* needed);

// Index of a value or ~0 (binary search at every size).
u32 EvpU64SetFind(EvUint64Collection* storage, u64 value);
