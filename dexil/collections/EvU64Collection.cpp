/*
 * Keeps a sorted array of distinct u64 values that is searched by bisection. Single changes shift
 * the array in place inside the spin section, while bulk insertions build a new array under the
 * push lock alone and enter the section just to swap it in. Writers hold the push lock exclusively
 * throughout; sleeping readers share it, and the others use the spin section. Because of that,
 * code holding the push lock exclusively may read the array without the section.
 */
#include "EvU64Collection.h"

#include "../ZrMemory.h"
#include "../ZrSort.h"
#include "runtime/NtStatus.h"
#include "runtime/DebugCounters.h"

namespace {

EvUint64Collection* Storage(EV_COLLECTION* collection) {
    return static_cast<EvUint64Collection*>(collection->Storage);
}

// The count is read without a lock for the early exits, so it is loaded and stored atomically. The
// relaxed order gives no guarantee about the array, which must not be read on the strength of this
// value.
u32 CountUnlocked(EvUint64Collection* storage) { return __atomic_load_n(&storage->Count, __ATOMIC_RELAXED); }
void SetCount(EvUint64Collection* storage, u32 count) { __atomic_store_n(&storage->Count, count, __ATOMIC_RELAXED); }

// Returns the index of the first element not below value, or count if there is none. In {10, 20,
// 30}, 20 gives 1, 25 gives 2 and 40 gives 3, so callers must check the index before reading. With
// count 0 the array is not touched and may be null.
u32 LowerBound(const u64* values, u32 count, u64 value) {
    u32 lo = 0, hi = count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (values[mid] < value)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Single insertion, O(count): the value goes to its place by one shift.
NTSTATUS EvpU64SetInsertValue(EvUint64Collection* storage, u64 value) {
    u32 at = LowerBound(storage->Values, storage->Count, value);
    if (at < storage->Count && storage->Values[at] == value) return STATUS_OBJECT_NAME_COLLISION;
    // Growth happens before anything is shifted, so a failed allocation leaves the set unchanged.
    // The caller is inside the spin section here, hence the no-wait allocation.
    if (storage->Count + 1 > storage->Capacity) {
        u64 capacity = static_cast<u64>(storage->Capacity) + EV_U64_GROWTH;
        u64* block = static_cast<u64*>(ZrAllocNoWait(capacity * sizeof(u64)));
        if (!block) return STATUS_INSUFFICIENT_RESOURCES;
        if (storage->Capacity) __builtin_memcpy(block, storage->Values, storage->Capacity * sizeof(u64));
        hobix::MemFree(storage->Values);
        storage->Values = block;
        storage->Capacity = static_cast<u32>(capacity);
    }
    // Opens a gap at the insertion point; memmove is needed because the ranges overlap. Putting 20
    // into {10, 30} moves 30 to index 2 and writes index 1. At the end of the array zero bytes are
    // moved.
    __builtin_memmove(storage->Values + at + 1, storage->Values + at, (storage->Count - at) * sizeof(u64));
    storage->Values[at] = value;
    SetCount(storage, storage->Count + 1);
    return STATUS_SUCCESS;
}

NTSTATUS EvpU64SetDeleteValue(EvUint64Collection* storage, u64 value) {
    u32 at = EvpU64SetFind(storage, value);
    if (at == ~0u) return STATUS_NOT_FOUND;
    // Closes the gap over the removed value. The capacity stays, so later insertions can reuse the
    // slot.
    __builtin_memmove(storage->Values + at, storage->Values + at + 1, (storage->Count - at - 1) * sizeof(u64));
    SetCount(storage, storage->Count - 1);
    return STATUS_SUCCESS;
}

// The index remembers the place in the caller's list, which sorting by value would otherwise lose.
struct ValueAndIndex {
    u64 Value;
    u64 Index;
};

// Exchanges the two fields so that the pair sort, which orders by the first one, can sort by list
// position. A second call restores the layout.
void SwapHalves(ValueAndIndex* items, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        u64 t = items[i].Value;
        items[i].Value = items[i].Index;
        items[i].Index = t;
    }
}

// The bulk insertion: the values of list join the content as if inserted one
// by one in list order (duplicates stored once, the values that do not fit
// any more refused), but with one sort of the list instead of one insertion
// each. Runs under the push lock with interrupts enabled and swaps the new
// array in with one short interrupts-off section. replace: the content is
// emptied first.
NTSTATUS EvpU64SetInsertList(EvUint64Collection* storage, const u64* list, u32 n, bool replace) {
    u32 existing = replace ? 0 : storage->Count;
    const u64* existingValues = storage->Values;
    auto* items = static_cast<ValueAndIndex*>(hobix::MemAlloc(static_cast<u64>(n) * sizeof(ValueAndIndex)));
    if (!items) return STATUS_INSUFFICIENT_RESOURCES;
    for (u32 i = 0; i < n; ++i) items[i] = {list[i], i};
    // Equal values end up side by side with the smallest index first, so the first of each run is
    // its earliest occurrence.
    ZrHeapSortU64Pairs(items, n, sizeof(ValueAndIndex));

    // Keep the first occurrence of every value that is not stored yet.
    u64 last = list[n - 1];
    bool lastStored = false;
    u32 kept = 0;
    for (u32 i = 0; i < n; ++i) {
        // The compaction below never writes past position i, so items[i - 1] still holds its
        // sorted value here.
        if (i > 0 && items[i].Value == items[i - 1].Value) continue;
        u32 at = LowerBound(existingValues, existing, items[i].Value);
        if (at < existing && existingValues[at] == items[i].Value) {
            // Remembered for the status: inserting the list's last value on its own would have
            // reported a collision.
            if (items[i].Value == last) lastStored = true;
            continue;
        }
        items[kept++] = items[i];
    }
    u32 room = EV_U64_MAX_VALUES - existing;
    if (kept > room) {
        // The earliest values in list order get the room that is left.
        SwapHalves(items, kept);
        // Sorted by list position now, so cutting to room keeps the earliest values. With room 2
        // and the list {7, 9, 5}, 7 and 9 stay and 5 is refused; the second sort brings back value
        // order for the merge.
        ZrHeapSortU64Pairs(items, kept, sizeof(ValueAndIndex));
        kept = room;
        SwapHalves(items, kept);
        ZrHeapSortU64Pairs(items, kept, sizeof(ValueAndIndex));
    }
    // The result is what the last single insertion would have returned. This default stands if the
    // last value was refused for lack of room.
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (lastStored) {
        status = STATUS_OBJECT_NAME_COLLISION;
    } else {
        for (u32 i = 0; i < kept; ++i) {
            if (items[i].Value == last) {
                // The kept index is that of the first occurrence. For the list {7, 7} it is 0
                // while n - 1 is 1, so the last 7 counts as a duplicate.
                status = items[i].Index == n - 1 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
                break;
            }
        }
    }

    if (kept == 0 && !replace) {
        hobix::MemFree(items);
        return status;
    }
    u32 total = existing + kept;
    // Rounds up to a whole growth step: 128 values need 128 slots, 129 need 256. The next line
    // keeps the capacity from shrinking.
    u64 capacity = (static_cast<u64>(total) + EV_U64_GROWTH - 1) / EV_U64_GROWTH * EV_U64_GROWTH;
    if (capacity < storage->Capacity) capacity = storage->Capacity;
    u64* block = capacity ? static_cast<u64*>(ZrAllocNoWait(capacity * sizeof(u64))) : nullptr;
    if (capacity && !block) {
        hobix::MemFree(items);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    u32 a = 0, b = 0, out = 0;
    // Merges two sorted runs. They share no value, as stored ones were dropped above, so exactly
    // total values are written.
    while (a < existing || b < kept) {
        if (b == kept || (a < existing && existingValues[a] < items[b].Value))
            block[out++] = existingValues[a++];
        else
            block[out++] = items[b++].Value;
    }
    hobix::MemFree(items);

    // Readers in the spin section see either the old pointer and count or the new ones, never a
    // mix. The old array is freed after the section, when none of them can still be using it.
    EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
    u64* old = storage->Values;
    storage->Values = block;
    storage->Capacity = static_cast<u32>(capacity);
    SetCount(storage, total);
    EvpLeaveWriterSection(&storage->SpinWord, section);
    hobix::MemFree(old);
    return status;
}

}  // namespace

// Takes no lock itself; the caller must hold the push lock or the spin section.
u32 EvpU64SetFind(EvUint64Collection* storage, u64 value) {
    u32 at = LowerBound(storage->Values, storage->Count, value);
    return (at < storage->Count && storage->Values[at] == value) ? at : ~0u;
}

NTSTATUS EvpU64SetCreate(EV_COLLECTION* collection) {
    auto* storage = static_cast<EvUint64Collection*>(ZrAllocNoWaitZeroed(sizeof(EvUint64Collection)));
    if (!storage) return STATUS_INSUFFICIENT_RESOURCES;
    PushLockInitialize(&storage->Lock);
    hobix::DebugCounters::Instance().CountPushLock(&storage->Lock);
    storage->SpinWord = 0;
    collection->Storage = storage;
    return STATUS_SUCCESS;
}

void EvpU64SetDestroy(EV_COLLECTION* collection) {
    EvUint64Collection* storage = Storage(collection);
    if (!storage) return;
    hobix::MemFree(storage->Values);
    hobix::DebugCounters::Instance().UncountPushLock(&storage->Lock);
    hobix::MemFree(storage);
    collection->Storage = nullptr;
}

bool EvpU64SetMatch(EV_COLLECTION* collection, u64 value) {
    EvUint64Collection* storage = Storage(collection);
    if (CountUnlocked(storage) == 0) return false;
    PushLockAcquireShared(&storage->Lock, true);
    bool found = EvpU64SetFind(storage, value) != ~0u;
    PushLockRelease(&storage->Lock);
    return found;
}

bool EvpU64SetMatchIrqSafe(EV_COLLECTION* collection, u64 value) {
    EvUint64Collection* storage = Storage(collection);
    if (CountUnlocked(storage) == 0) return false;
    EvSpinSection section = EvpEnterReaderSection(&storage->SpinWord);
    bool found = EvpU64SetFind(storage, value) != ~0u;
    EvpLeaveReaderSection(&storage->SpinWord, section);
    return found;
}

NTSTATUS EvpU64SetAddItem(EV_COLLECTION* collection, u64 value) {
    EvUint64Collection* storage = Storage(collection);
    PushLockLockExclusive(&storage->Lock);
    EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
    NTSTATUS status = EvpU64SetInsertValue(storage, value);
    EvpLeaveWriterSection(&storage->SpinWord, section);
    PushLockUnlock(&storage->Lock);
    return status;
}

NTSTATUS EvpU64SetRemoveItem(EV_COLLECTION* collection, u64 value) {
    EvUint64Collection* storage = Storage(collection);
    // An empty set reports success, a missing value in a non-empty one STATUS_NOT_FOUND.
    if (CountUnlocked(storage) == 0) return STATUS_SUCCESS;
    PushLockLockExclusive(&storage->Lock);
    EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
    NTSTATUS status = EvpU64SetDeleteValue(storage, value);
    EvpLeaveWriterSection(&storage->SpinWord, section);
    PushLockUnlock(&storage->Lock);
    return status;
}

NTSTATUS EvpU64SetAddRemoveItems(EV_COLLECTION* collection, const u64* removeValues, u32 removeCount,
                                 const u64* addValues, u32 addCount) {
    EvUint64Collection* storage = Storage(collection);
    NTSTATUS status = STATUS_SUCCESS;
    PushLockLockExclusive(&storage->Lock);
    if (removeValues && removeCount) {
        // The removals share one spin section that ends before the insertion, which allocates and
        // sorts outside it. Readers using the section can therefore see the removals without the
        // additions; those on the push lock see both or neither.
        EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
        for (u32 i = 0; i < removeCount && storage->Count != 0; ++i)
            status = EvpU64SetDeleteValue(storage, removeValues[i]);
        EvpLeaveWriterSection(&storage->SpinWord, section);
    }
    if (addValues && addCount) status = EvpU64SetInsertList(storage, addValues, addCount, false);
    PushLockUnlock(&storage->Lock);
    return status;
}

NTSTATUS EvpU64SetClear(EV_COLLECTION* collection) {
    EvUint64Collection* storage = Storage(collection);
    PushLockLockExclusive(&storage->Lock);
    EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
    // Just the count is reset; array and capacity are kept for later insertions.
    SetCount(storage, 0);
    EvpLeaveWriterSection(&storage->SpinWord, section);
    PushLockUnlock(&storage->Lock);
    return STATUS_SUCCESS;
}

NTSTATUS EvpU64SetUpdate(EV_COLLECTION* collection, const u64* values, u32 count) {
    // An empty list changes nothing, so it cannot be used to clear the set.
    if (!values || count == 0) return STATUS_SUCCESS;
    EvUint64Collection* storage = Storage(collection);
    PushLockLockExclusive(&storage->Lock);
    NTSTATUS status = EvpU64SetInsertList(storage, values, count, true);
    PushLockUnlock(&storage->Lock);
    return status;
}

NTSTATUS EvpU64SetGetContent(EV_COLLECTION* collection, void* buffer, u32 bufferSize, u32* needed) {
    EvUint64Collection* storage = Storage(collection);
    PushLockAcquireShared(&storage->Lock, true);
    u64 bytes = static_cast<u64>(storage->Count) * sizeof(u64);
    // Copies as much as fits and reports the full size in needed. Three values are 24 bytes: a
    // 16-byte buffer gets the first two and STATUS_BUFFER_TOO_SMALL.
    u64 copy = bytes < bufferSize ? bytes : bufferSize;
    if (copy) __builtin_memcpy(buffer, storage->Values, copy);
    *needed = static_cast<u32>(bytes);
    PushLockRelease(&storage->Lock);
    return bufferSize < bytes ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}
