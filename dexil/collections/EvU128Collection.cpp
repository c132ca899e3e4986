/*
 * Keeps a vector of 16-byte pairs behind two locks, so that it can be searched both from code that
 * may sleep and from code that may not. Changes take the push lock exclusively and then the spin
 * section through one guard object; a lookup holds just one of the two, which is enough to keep
 * writers out. Create must run first and hangs the storage on the collection. Destroy frees it
 * without taking a lock, so other users must be gone by then.
 */
#include "EvU128Collection.h"

#include "../ZrSort.h"
#include "runtime/DebugCounters.h"

namespace {

EvUint128Collection* Storage(EV_COLLECTION* collection) {
    return static_cast<EvUint128Collection*>(collection->Storage);
}

// Holds both locks for its lifetime. The push lock comes first because waiting for it may sleep,
// which must not happen inside the spin section; the destructor releases in reverse order, on
// early returns too.
struct EvU128Writer {
    explicit EvU128Writer(EvUint128Collection* s) : storage(s) {
        PushLockLockExclusive(&storage->Lock);
        section = EvpEnterWriterSection(&storage->SpinWord);
    }
    ~EvU128Writer() {
        EvpLeaveWriterSection(&storage->SpinWord, section);
        PushLockUnlock(&storage->Lock);
    }
    EvUint128Collection* storage;
    EvSpinSection section;
};

}  // namespace

NTSTATUS EvpU128SetCreate(EV_COLLECTION* collection) {
    auto* storage = static_cast<EvUint128Collection*>(ZrAllocNoWaitZeroed(sizeof(EvUint128Collection)));
    if (!storage) return STATUS_INSUFFICIENT_RESOURCES;
    storage->Values =
        static_cast<EV_VECTOR<EV_U128_VALUE>*>(hobix::MemAllocZeroed(sizeof(EV_VECTOR<EV_U128_VALUE>)));
    if (!storage->Values) {
        hobix::MemFree(storage);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PushLockInitialize(&storage->Lock);
    hobix::DebugCounters::Instance().CountPushLock(&storage->Lock);
    storage->SpinWord = 0;
    collection->Storage = storage;
    return STATUS_SUCCESS;
}

void EvpU128SetDestroy(EV_COLLECTION* collection) {
    EvUint128Collection* storage = Storage(collection);
    // Destroy resets Storage to null at its end, so a second call returns here.
    if (!storage) return;
    EvpVectorFree(storage->Values);
    hobix::MemFree(storage->Values);
    hobix::DebugCounters::Instance().UncountPushLock(&storage->Lock);
    hobix::MemFree(storage);
    collection->Storage = nullptr;
}

bool EvpU128SetMatch(EV_COLLECTION* collection, u64 first, u64 second) {
    EvUint128Collection* storage = Storage(collection);
    // Takes no lock, so an insertion running at the same moment may be missed.
    if (EvpVectorIsEmptyUnlocked(storage->Values)) return false;
    PushLockAcquireShared(&storage->Lock, true);
    bool found = EvpVectorFind(storage->Values, EV_U128_VALUE{first, second}) != nullptr;
    PushLockRelease(&storage->Lock);
    return found;
}

bool EvpU128SetMatchIrqSafe(EV_COLLECTION* collection, u64 first, u64 second) {
    EvUint128Collection* storage = Storage(collection);
    if (EvpVectorIsEmptyUnlocked(storage->Values)) return false;
    EvSpinSection section = EvpEnterReaderSection(&storage->SpinWord);
    bool found = EvpVectorFind(storage->Values, EV_U128_VALUE{first, second}) != nullptr;
    EvpLeaveReaderSection(&storage->SpinWord, section);
    return found;
}

NTSTATUS EvpU128SetAddItem(EV_COLLECTION* collection, u64 first, u64 second) {
    EvU128Writer writer(Storage(collection));
    return EvpVectorInsertUnique(writer.storage->Values, EV_U128_VALUE{first, second});
}

NTSTATUS EvpU128SetRemoveItem(EV_COLLECTION* collection, u64 first, u64 second) {
    EvUint128Collection* storage = Storage(collection);
    // An empty set reports success, while a non-empty set without the value gives
    // STATUS_NOT_FOUND.
    if (EvpVectorIsEmptyUnlocked(storage->Values)) return STATUS_SUCCESS;
    EvU128Writer writer(storage);
    EV_U128_VALUE* at = EvpVectorFind(storage->Values, EV_U128_VALUE{first, second});
    if (!at) return STATUS_NOT_FOUND;
    EvpVectorErase(storage->Values, at);
    return STATUS_SUCCESS;
}

// Both lists are handled under one guard, so no lookup sees the state between them. Removals run
// first: a value in both lists ends up stored. Absent values to remove are skipped without an
// error.
NTSTATUS EvpU128SetAddRemoveItems(EV_COLLECTION* collection, const EV_U128_VALUE* removeEntries, u32 removeCount,
                                  const EV_U128_VALUE* addEntries, u32 addCount) {
    EvU128Writer writer(Storage(collection));
    EV_VECTOR<EV_U128_VALUE>* values = writer.storage->Values;
    if (removeEntries && removeCount) {
        for (u32 i = 0; i < removeCount && EvpVectorCount(values) != 0; ++i) {
            EV_U128_VALUE* at = EvpVectorFind(values, removeEntries[i]);
            if (at) EvpVectorErase(values, at);
        }
    }
    if (addEntries && addCount) {
        // Reserves for the worst case, no duplicates: 10 stored and 5 to add ask for 15 slots. The
        // sum is 64-bit so that it cannot wrap. On failure nothing is added, but the removals
        // above stay done.
        NTSTATUS status = EvpVectorReserve(values, static_cast<u64>(EvpVectorCount(values)) + addCount);
        if (!NT_SUCCESS(status)) return status;
        for (u32 i = 0; i < addCount; ++i) EvpVectorInsertUnique(values, addEntries[i]);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EvpU128SetClear(EV_COLLECTION* collection) {
    EvU128Writer writer(Storage(collection));
    EvpVectorClear(writer.storage->Values);
    return STATUS_SUCCESS;
}

NTSTATUS EvpU128SetUpdate(EV_COLLECTION* collection, EV_U128_VALUE* entries, u32 count) {
    if (!entries) return STATUS_INVALID_PARAMETER_1;
    if (count == 0) return STATUS_INVALID_PARAMETER_2;
    u64 bytes = static_cast<u64>(count) * sizeof(EV_U128_VALUE);
    auto* block = static_cast<EV_U128_VALUE*>(ZrAllocNoWait(bytes));
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    // Sorting and copying happen before the guard is taken, so the locks cover just the pointer
    // swap. The block is allocated earlier still: if that fails, the caller's list keeps its
    // order.
    ZrHeapSortU64Pairs(entries, count, sizeof(EV_U128_VALUE));
    __builtin_memcpy(block, entries, bytes);
    EvUint128Collection* storage = Storage(collection);
    EV_U128_VALUE* old;
    {
        EvU128Writer writer(storage);
        old = storage->Values->First;
        storage->Values->First = block;
        storage->Values->End = block + count;
        EvpVectorSetLast(storage->Values, block + count);
    }
    // The old array is freed after the guard's scope has closed, when no reader can still be
    // searching it.
    hobix::MemFree(old);
    return STATUS_SUCCESS;
}

NTSTATUS EvpU128SetGetContent(EV_COLLECTION* collection, void* buffer, u32 bufferSize, u32* needed) {
    EvUint128Collection* storage = Storage(collection);
    if (EvpVectorIsEmptyUnlocked(storage->Values)) {
        *needed = 0;
        return STATUS_SUCCESS;
    }
    PushLockAcquireShared(&storage->Lock, true);
    NTSTATUS status = EvpVectorCopyOut(storage->Values, buffer, bufferSize, needed);
    PushLockRelease(&storage->Lock);
    return status;
}
