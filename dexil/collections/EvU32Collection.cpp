/*
 * Keeps sorted vectors of u32 values and links those of the process-id and thread-id kinds on a
 * global list, so that an id that goes away can be purged from them all. Changes take the
 * storage's push lock and then its spin section; a lookup holds one of the two. The global list
 * has its own lock, taken before a storage lock and never after one. EvpInitUint32Collections must
 * run before the first create, because it empties the list head.
 */
#include "EvU32Collection.h"

#include "runtime/DebugCounters.h"

namespace {

// Every live type-4 and type-5 storage, in creation order.
LIST_ENTRY gIdCollections = {&gIdCollections, &gIdCollections};
// Guards the links of the list, not the content of the storages on it.
PushLock gIdCollectionsLock = PUSH_LOCK_STATIC_INIT(gIdCollectionsLock);

EvUint32Collection* Storage(EV_COLLECTION* collection) {
    return static_cast<EvUint32Collection*>(collection->Storage);
}

bool IsIdKind(u32 kind) { return kind == EV_U32_KIND_PID || kind == EV_U32_KIND_TID; }

// Locks in the order push lock, spin section, since waiting for the push lock may sleep. The
// destructor undoes both in reverse.
struct EvU32Writer {
    explicit EvU32Writer(EvUint32Collection* s) : storage(s) {
        PushLockLockExclusive(&storage->Lock);
        section = EvpEnterWriterSection(&storage->SpinWord);
    }
    ~EvU32Writer() {
        EvpLeaveWriterSection(&storage->SpinWord, section);
        PushLockUnlock(&storage->Lock);
    }
    EvUint32Collection* storage;
    EvSpinSection section;
};

// The caller must already hold the writer guard, as the vector is changed here without locking.
NTSTATUS EvpU32Remove(EvUint32Collection* storage, u32 value) {
    u32* at = EvpVectorFind(storage->Values, value);
    if (!at) return STATUS_NOT_FOUND;
    EvpVectorErase(storage->Values, at);
    return STATUS_SUCCESS;
}

void EvpPurgeId(u32 kindBit, u32 id) {
    // Shared is enough because the walk does not alter the list. It also holds off destroy, which
    // needs this lock exclusively to unlink, so no storage is freed under the walk.
    PushLockAcquireShared(&gIdCollectionsLock, true);
    for (LIST_ENTRY* link = gIdCollections.Flink; link != &gIdCollections; link = link->Flink) {
        auto* storage = CONTAINING_RECORD(link, EvUint32Collection, Links);
        // The kinds are separate bits, so a mask test selects them: kind 4 with kindBit 1 gives 0
        // and is skipped. Empty sets are passed over without touching their locks.
        if (!(storage->Kind & kindBit) || EvpVectorIsEmptyUnlocked(storage->Values)) continue;
        EvU32Writer writer(storage);
        EvpU32Remove(storage, id);
    }
    PushLockRelease(&gIdCollectionsLock);
}

}  // namespace

NTSTATUS EvpU32SetCreate(EV_COLLECTION* collection, u32 kind) {
    auto* storage = static_cast<EvUint32Collection*>(ZrAllocNoWaitZeroed(sizeof(EvUint32Collection)));
    if (!storage) return STATUS_INSUFFICIENT_RESOURCES;
    storage->Values = static_cast<EV_VECTOR<u32>*>(hobix::MemAllocZeroed(sizeof(EV_VECTOR<u32>)));
    if (!storage->Values) {
        hobix::MemFree(storage);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    storage->Kind = kind;
    PushLockInitialize(&storage->Lock);
    hobix::DebugCounters::Instance().CountPushLock(&storage->Lock);
    storage->SpinWord = 0;
    // Linking comes after the vector and the lock are ready, because a purge can reach the storage
    // as soon as it is on the list. Plain sets are not linked and so are never purged.
    if (IsIdKind(kind)) {
        PushLockLockExclusive(&gIdCollectionsLock);
        InsertTailList(&gIdCollections, &storage->Links);
        PushLockUnlock(&gIdCollectionsLock);
    }
    collection->Storage = storage;
    return STATUS_SUCCESS;
}

void EvpU32SetDestroy(EV_COLLECTION* collection) {
    EvUint32Collection* storage = Storage(collection);
    if (!storage) return;
    // Unlinking comes first: once the exclusive lock has been held, no purge is using this storage
    // and none can find it again.
    if (IsIdKind(storage->Kind)) {
        PushLockLockExclusive(&gIdCollectionsLock);
        RemoveEntryList(&storage->Links);
        PushLockUnlock(&gIdCollectionsLock);
    }
    EvpVectorFree(storage->Values);
    hobix::MemFree(storage->Values);
    hobix::DebugCounters::Instance().UncountPushLock(&storage->Lock);
    hobix::MemFree(storage);
    collection->Storage = nullptr;
}

bool EvpU32SetMatch(EV_COLLECTION* collection, u32 value) {
    EvUint32Collection* storage = Storage(collection);
    if (EvpVectorIsEmptyUnlocked(storage->Values)) return false;
    PushLockAcquireShared(&storage->Lock, true);
    bool found = EvpVectorFind(storage->Values, value) != nullptr;
    PushLockRelease(&storage->Lock);
    return found;
}

bool EvpU32SetMatchIrqSafe(EV_COLLECTION* collection, u32 value) {
    EvUint32Collection* storage = Storage(collection);
    if (EvpVectorIsEmptyUnlocked(storage->Values)) return false;
    EvSpinSection section = EvpEnterReaderSection(&storage->SpinWord);
    bool found = EvpVectorFind(storage->Values, value) != nullptr;
    EvpLeaveReaderSection(&storage->SpinWord, section);
    return found;
}

NTSTATUS EvpU32SetAddItem(EV_COLLECTION* collection, u32 value) {
    EvU32Writer writer(Storage(collection));
    return EvpVectorInsertUnique(writer.storage->Values, value);
}

NTSTATUS EvpU32SetRemoveItem(EV_COLLECTION* collection, u32 value) {
    EvUint32Collection* storage = Storage(collection);
    // Removing from an empty set is a success; a value missing from a non-empty set gives
    // STATUS_NOT_FOUND.
    if (EvpVectorIsEmptyUnlocked(storage->Values)) return STATUS_SUCCESS;
    EvU32Writer writer(storage);
    return EvpU32Remove(storage, value);
}

// Runs both lists under one guard and returns the status of the last operation carried out, so
// earlier failures are overwritten. Removing an absent 9 and then adding 3 returns the result of
// adding 3. With both lists empty the result is STATUS_SUCCESS.
NTSTATUS EvpU32SetAddRemoveItems(EV_COLLECTION* collection, const u32* removeValues, u32 removeCount,
                                 const u32* addValues, u32 addCount) {
    EvU32Writer writer(Storage(collection));
    EV_VECTOR<u32>* values = writer.storage->Values;
    NTSTATUS status = STATUS_SUCCESS;
    if (removeValues && removeCount) {
        // Stops once the set is empty, which leaves the status of the last removal in place.
        for (u32 i = 0; i < removeCount && EvpVectorCount(values) != 0; ++i)
            status = EvpU32Remove(writer.storage, removeValues[i]);
    }
    if (addValues && addCount) {
        for (u32 i = 0; i < addCount; ++i) status = EvpVectorInsertUnique(values, addValues[i]);
    }
    return status;
}

NTSTATUS EvpU32SetClear(EV_COLLECTION* collection) {
    EvU32Writer writer(Storage(collection));
    EvpVectorClear(writer.storage->Values);
    return STATUS_SUCCESS;
}

// The new content is built beside the old one and swapped in, so that no
// reader (the unlocked emptiness check included) sees the set empty halfway.
NTSTATUS EvpU32SetUpdate(EV_COLLECTION* collection, const u32* values, u32 count) {
    // An empty list leaves the content as it is; emptying the set takes EvpU32SetClear.
    if (!values || count == 0) return STATUS_SUCCESS;
    EvUint32Collection* storage = Storage(collection);
    // The push lock is held during the whole build, which keeps other writers out, while lookups
    // through the spin section go on using the old array.
    PushLockLockExclusive(&storage->Lock);
    EV_VECTOR<u32> fresh = {};
    // The capacity never shrinks.
    NTSTATUS status = EvpVectorReserve(&fresh, static_cast<u64>(storage->Values->End - storage->Values->First));
    if (NT_SUCCESS(status)) {
        for (u32 i = 0; i < count; ++i) status = EvpVectorInsertUnique(&fresh, values[i]);
        // The spin section covers just the swap. It runs whatever the insertions returned, and the
        // status handed back is that of the last one.
        EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
        EvpVectorSwap(storage->Values, &fresh);
        EvpLeaveWriterSection(&storage->SpinWord, section);
    }
    PushLockUnlock(&storage->Lock);
    // After a swap this frees the old array; after a failed reservation the set still has its old
    // content.
    EvpVectorFree(&fresh);
    return status;
}

NTSTATUS EvpU32SetGetContent(EV_COLLECTION* collection, void* buffer, u32 bufferSize, u32* needed) {
    EvUint32Collection* storage = Storage(collection);
    PushLockAcquireShared(&storage->Lock, true);
    NTSTATUS status = EvpVectorCopyOut(storage->Values, buffer, bufferSize, needed);
    PushLockRelease(&storage->Lock);
    return status;
}

void EvpRemovePidFromCollections(u32 pid) { EvpPurgeId(EV_U32_KIND_PID, pid); }

void EvpRemoveTidFromCollections(u32 tid) { EvpPurgeId(EV_U32_KIND_TID, tid); }

void EvpInitUint32Collections() {
    InitializeListHead(&gIdCollections);
    PushLockInitialize(&gIdCollectionsLock);
    hobix::DebugCounters::Instance().CountPushLock(&gIdCollectionsLock);
}

void EvpUninitUint32Collections() {
    hobix::DebugCounters::Instance().UncountPushLock(&gIdCollectionsLock);
    // The destruction check of the lock: magic intact, no waiter left.
    ListHeadCheckEmpty(&gIdCollectionsLock);
}
