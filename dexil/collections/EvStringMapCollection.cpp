/*
 * Keeps a case-sensitive set of strings in a hash table whose entries carry lists of values. An
 * addition stores the same bytes as key and as value, and a string counts as present only while
 * its entry holds that value. Single changes edit the live table under the exclusive push lock.
 * Bulk changes fill a separate table and swap it in only on success, so a failed one leaves the
 * old content in force. Readers hold the lock shared for the whole lookup, so a replaced table can
 * be freed after the swap.
 */
#include "EvStringMapCollection.h"

#include "../ZrNameHash.h"
#include "runtime/NtStatus.h"
#include "EvRecordList.h"
#include "runtime/DebugCounters.h"
#include "runtime/Memory.h"

namespace {

constexpr u32 kBuckets = 64;
constexpr u32 kPoolPaged = 1;
constexpr u32 kPoolTag = 0x5350727A;  // 'zrPS'

EvStringMapCollection* Storage(EV_COLLECTION* collection) {
    return static_cast<EvStringMapCollection*>(collection->Storage);
}

// Testing the length first keeps memcmp within both buffers; two empty strings are equal without
// reading either.
bool EqualStrings(const STRING& a, const STRING& b) {
    return a.Length == b.Length && (a.Length == 0 || __builtin_memcmp(a.Buffer, b.Buffer, a.Length) == 0);
}

// The table passes the probe entry as key. Its Hash and Key must be filled in, while its value
// list is not looked at. Equal hashes alone are not enough, as different strings can share one.
bool EvpStrMapCompareKeys(HashTable*, const void* key, void* item) {
    auto* a = static_cast<const EV_STRING_MAP_ENTRY*>(key);
    auto* b = static_cast<EV_STRING_MAP_ENTRY*>(item);
    return a->Hash == b->Hash && EqualStrings(a->Key, b->Key);
}

// Structure and bytes share one block, so a single MemFree releases both. The bytes get no
// terminator, so String.Length has to be used with them.
EV_STRING_MAP_VALUE* EvpStrMapAllocateValue(const void* bytes, u32 size) {
    auto* value = static_cast<EV_STRING_MAP_VALUE*>(hobix::MemAlloc(sizeof(EV_STRING_MAP_VALUE) + size));
    if (!value) return nullptr;
    value->String.Length = value->String.MaximumLength = static_cast<u16>(size);
    value->String.Buffer = reinterpret_cast<char*>(value + 1);
    if (size) __builtin_memcpy(value->String.Buffer, bytes, size);
    return value;
}

// Builds stored entries as well as probes; a probe needs no value, since lookups use just Hash and
// Key. On failure out is not written.
NTSTATUS EvpStrMapAllocateEntry(const void* bytes, u32 size, bool withValue, EV_STRING_MAP_ENTRY** out) {
    if (size > EV_MAX_ITEM_LENGTH) return STATUS_INVALID_PARAMETER;
    auto* entry = static_cast<EV_STRING_MAP_ENTRY*>(hobix::MemAllocZeroed(sizeof(EV_STRING_MAP_ENTRY) + size));
    if (!entry) return STATUS_INSUFFICIENT_RESOURCES;
    entry->Key.Length = entry->Key.MaximumLength = static_cast<u16>(size);
    entry->Key.Buffer = reinterpret_cast<char*>(entry + 1);
    if (size) __builtin_memcpy(entry->Key.Buffer, bytes, size);
    entry->Hash = ZrHashBytes(bytes, size);
    // Needed before EvpStrMapFreeEntry can run: a zeroed list head does not count as empty, and
    // the free loop would follow its null link.
    InitializeListHead(&entry->Values);
    if (withValue) {
        EV_STRING_MAP_VALUE* value = EvpStrMapAllocateValue(bytes, size);
        if (!value) {
            // The value list is still empty, so freeing the entry's block is enough.
            hobix::MemFree(entry);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        InsertTailList(&entry->Values, &value->Links);
    }
    *out = entry;
    return STATUS_SUCCESS;
}

// Frees the values still linked, so one that is to live on must be unlinked first. The entry must
// not be in a table any more.
void EvpStrMapFreeEntry(EV_STRING_MAP_ENTRY* entry) {
    while (!IsListEmpty(&entry->Values)) hobix::MemFree(CONTAINING_RECORD(RemoveHeadList(&entry->Values), EV_STRING_MAP_VALUE, Links));
    hobix::MemFree(entry);
}

EV_STRING_MAP_VALUE* EvpStrMapFindValue(EV_STRING_MAP_ENTRY* entry, const STRING& s) {
    for (LIST_ENTRY* link = entry->Values.Flink; link != &entry->Values; link = link->Flink) {
        auto* value = CONTAINING_RECORD(link, EV_STRING_MAP_VALUE, Links);
        if (EqualStrings(value->String, s)) return value;
    }
    return nullptr;
}

// Without an entry for the key, the new entry goes into the table, which then owns it. If the
// entry is there but has lost its value, only the value moves over. Adding "ab", removing it and
// adding it again takes the first way and then the second. The caller holds the exclusive lock or
// is the only user of the table.
NTSTATUS EvpStrMapInsert(HashTable* table, const void* bytes, u32 size) {
    if (size > EV_MAX_ITEM_LENGTH) return STATUS_INVALID_PARAMETER;
    EV_STRING_MAP_ENTRY* entry;
    NTSTATUS status = EvpStrMapAllocateEntry(bytes, size, true, &entry);
    if (!NT_SUCCESS(status)) return status;
    auto* existing = static_cast<EV_STRING_MAP_ENTRY*>(HashTableLookup(table, entry->Hash, entry));
    if (!existing) {
        HashTableInsert(table, entry->Hash, entry);
        return STATUS_SUCCESS;
    }
    if (EvpStrMapFindValue(existing, entry->Key)) {
        EvpStrMapFreeEntry(entry);
        return STATUS_OBJECT_NAME_COLLISION;
    }
    // Unlinked before the entry is freed, or EvpStrMapFreeEntry would free the value that existing
    // now holds.
    LIST_ENTRY* moved = RemoveHeadList(&entry->Values);
    InsertTailList(&existing->Values, moved);
    EvpStrMapFreeEntry(entry);
    return STATUS_SUCCESS;
}

NTSTATUS EvpStrMapDelete(HashTable* table, const void* bytes, u32 size) {
    if (size > EV_MAX_ITEM_LENGTH) return STATUS_INVALID_PARAMETER;
    EV_STRING_MAP_ENTRY* probe;
    NTSTATUS status = EvpStrMapAllocateEntry(bytes, size, false, &probe);
    if (!NT_SUCCESS(status)) return status;
    // Stands for a missing entry as well as for an entry whose value is already gone.
    status = STATUS_NOT_FOUND;
    auto* entry = static_cast<EV_STRING_MAP_ENTRY*>(HashTableLookup(table, probe->Hash, probe));
    if (entry) {
        if (EV_STRING_MAP_VALUE* value = EvpStrMapFindValue(entry, probe->Key)) {
            // The entry stays in the table with an empty list, so a lookup by key still finds it.
            // That is why EvpStrMapMatch asks for the value too.
            RemoveEntryList(&value->Links);
            hobix::MemFree(value);
            status = STATUS_SUCCESS;
        }
    }
    EvpStrMapFreeEntry(probe);
    return status;
}

NTSTATUS EvpStrMapNewTable(HashTable** table) {
    return HashTableCreate(table, EvpStrMapCompareKeys, kPoolPaged, kBuckets, kPoolTag);
}

// Takes entries out before freeing them and leaves an empty table that can be used again.
void EvpStrMapDrain(HashTable* table) {
    while (auto* entry = static_cast<EV_STRING_MAP_ENTRY*>(HashTableRemoveFirst(table))) EvpStrMapFreeEntry(entry);
}

void EvpStrMapFreeTable(HashTable* table) {
    EvpStrMapDrain(table);
    HashTableDestroy(table);
}

// Copies an entry with its values (an entry without values is kept too).
NTSTATUS EvpStrMapCloneEntry(const EV_STRING_MAP_ENTRY* entry, EV_STRING_MAP_ENTRY** out) {
    EV_STRING_MAP_ENTRY* clone;
    // The hash is worked out afresh from the same key bytes, so it equals the one in the source
    // entry.
    NTSTATUS status = EvpStrMapAllocateEntry(entry->Key.Buffer, entry->Key.Length, false, &clone);
    if (!NT_SUCCESS(status)) return status;
    for (LIST_ENTRY* link = entry->Values.Flink; link != &entry->Values; link = link->Flink) {
        auto* value = CONTAINING_RECORD(link, EV_STRING_MAP_VALUE, Links);
        EV_STRING_MAP_VALUE* copy = EvpStrMapAllocateValue(value->String.Buffer, value->String.Length);
        if (!copy) {
            EvpStrMapFreeEntry(clone);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        InsertTailList(&clone->Values, &copy->Links);
    }
    *out = clone;
    return STATUS_SUCCESS;
}

// The source is only read, but the caller's lock must keep it unchanged meanwhile. On failure out
// is not written.
NTSTATUS EvpStrMapCloneTable(HashTable* source, HashTable** out) {
    HashTable* copy;
    NTSTATUS status = EvpStrMapNewTable(&copy);
    if (!NT_SUCCESS(status)) return status;
    HashTableEnumContext context;
    HashTableEnumStart(source, &context);
    while (auto* entry = static_cast<EV_STRING_MAP_ENTRY*>(HashTableEnumNext(source, &context))) {
        EV_STRING_MAP_ENTRY* clone;
        status = EvpStrMapCloneEntry(entry, &clone);
        if (!NT_SUCCESS(status)) {
            // Frees the partial copy together with the clones it has already taken; the clone that
            // failed has cleaned up after itself.
            EvpStrMapFreeTable(copy);
            return status;
        }
        HashTableInsert(copy, clone->Hash, clone);
    }
    *out = copy;
    return STATUS_SUCCESS;
}

// Records must fit exactly: no stray bytes after the last one, and a list
// given at all holds one record at least.
bool EvpStrMapCheckList(const void* list, u32 size) {
    // This also refuses size 0, so EvpStrMapUpdate cannot empty the map; EvpStrMapClear does that.
    if (size < EV_RECORD_HEADER) return false;
    const u8* bytes = static_cast<const u8*>(list);
    u64 offset = 0;
    while (offset < size) {
        if (size - offset < EV_RECORD_HEADER) return false;
        u32 length;
        __builtin_memcpy(&length, bytes + offset, 4);
        // The length is compared with the bytes left and not added to offset first. A record that
        // ends exactly at size passes and ends the loop.
        if (length > EV_MAX_ITEM_LENGTH || length > size - offset - EV_RECORD_HEADER) return false;
        offset += EV_RECORD_HEADER + static_cast<u64>(length);
    }
    return true;
}

}  // namespace

NTSTATUS EvpStrMapCreate(EV_COLLECTION* collection) {
    auto* storage = static_cast<EvStringMapCollection*>(hobix::MemAllocZeroed(sizeof(EvStringMapCollection)));
    if (!storage) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = EvpStrMapNewTable(&storage->Table);
    if (!NT_SUCCESS(status)) {
        hobix::MemFree(storage);
        return status;
    }
    PushLockInitialize(&storage->Lock);
    hobix::DebugCounters::Instance().CountPushLock(&storage->Lock);
    // Set only once the table exists, so a failed creation leaves the collection untouched.
    collection->Storage = storage;
    return STATUS_SUCCESS;
}

// Takes no lock, so no other thread may still be using the map.
void EvpStrMapDestroy(EV_COLLECTION* collection) {
    EvStringMapCollection* storage = Storage(collection);
    if (!storage) return;
    EvpStrMapFreeTable(storage->Table);
    hobix::DebugCounters::Instance().UncountPushLock(&storage->Lock);
    hobix::MemFree(storage);
    collection->Storage = nullptr;
}

bool EvpStrMapMatch(EV_COLLECTION* collection, const void* bytes, u32 size) {
    EvStringMapCollection* storage = Storage(collection);
    EV_STRING_MAP_ENTRY* probe;
    // Built before the lock is taken. An oversized string and a failed allocation both read as no
    // match.
    if (!NT_SUCCESS(EvpStrMapAllocateEntry(bytes, size, false, &probe))) return false;
    PushLockAcquireShared(&storage->Lock, true);
    auto* entry = static_cast<EV_STRING_MAP_ENTRY*>(HashTableLookup(storage->Table, probe->Hash, probe));
    bool found = entry && EvpStrMapFindValue(entry, probe->Key);
    PushLockRelease(&storage->Lock);
    EvpStrMapFreeEntry(probe);
    return found;
}

NTSTATUS EvpStrMapAddItem(EV_COLLECTION* collection, const void* bytes, u32 size) {
    EvStringMapCollection* storage = Storage(collection);
    PushLockLockExclusive(&storage->Lock);
    NTSTATUS status = EvpStrMapInsert(storage->Table, bytes, size);
    PushLockUnlock(&storage->Lock);
    return status;
}

NTSTATUS EvpStrMapRemoveItem(EV_COLLECTION* collection, const void* bytes, u32 size) {
    EvStringMapCollection* storage = Storage(collection);
    PushLockLockExclusive(&storage->Lock);
    NTSTATUS status = EvpStrMapDelete(storage->Table, bytes, size);
    PushLockUnlock(&storage->Lock);
    return status;
}

NTSTATUS EvpStrMapAddRemoveItems(EV_COLLECTION* collection, const void* removeRecords, u32 removeSize,
                                 const void* addRecords, u32 addSize) {
    if ((removeRecords && !EvpStrMapCheckList(removeRecords, removeSize)) ||
        (addRecords && !EvpStrMapCheckList(addRecords, addSize)))
        return STATUS_INVALID_PARAMETER;
    EvStringMapCollection* storage = Storage(collection);
    PushLockLockExclusive(&storage->Lock);
    HashTable* copy;
    // The copy is made under the exclusive lock, so that no other change can slip in between
    // copying and swapping. Both contents are in memory for a while.
    NTSTATUS status = EvpStrMapCloneTable(storage->Table, &copy);
    if (!NT_SUCCESS(status)) {
        PushLockUnlock(&storage->Lock);
        return status;
    }
    EvRecordCursor cursor = {static_cast<const u8*>(removeRecords), removeSize, 0};
    const u8* bytes;
    u32 length;
    while (NT_SUCCESS(status) && EvpNextRecord(&cursor, &bytes, &length)) {
        status = EvpStrMapDelete(copy, bytes, length);
        // A missing string is no error in a bulk removal. Any other failure ends this loop and,
        // through its condition, keeps the next one from starting.
        if (status == STATUS_NOT_FOUND) status = STATUS_SUCCESS;
    }
    // Additions follow the removals, so a string in both lists is present in the end.
    cursor = {static_cast<const u8*>(addRecords), addSize, 0};
    while (NT_SUCCESS(status) && EvpNextRecord(&cursor, &bytes, &length)) {
        status = EvpStrMapInsert(copy, bytes, length);
        if (status == STATUS_OBJECT_NAME_COLLISION) status = STATUS_SUCCESS;
    }
    // old is whichever table is left over: the copy if a step failed, the previous table after a
    // swap. One call then frees it, outside the lock.
    HashTable* old = copy;
    if (NT_SUCCESS(status)) old = __atomic_exchange_n(&storage->Table, copy, __ATOMIC_ACQ_REL);
    PushLockUnlock(&storage->Lock);
    EvpStrMapFreeTable(old);
    return status;
}

NTSTATUS EvpStrMapClear(EV_COLLECTION* collection) {
    EvStringMapCollection* storage = Storage(collection);
    PushLockLockExclusive(&storage->Lock);
    // This also drops the entries without a value that removals leave behind. The table itself
    // stays in use.
    EvpStrMapDrain(storage->Table);
    PushLockUnlock(&storage->Lock);
    return STATUS_SUCCESS;
}

NTSTATUS EvpStrMapUpdate(EV_COLLECTION* collection, const void* records, u32 size) {
    if (!records || !EvpStrMapCheckList(records, size)) return STATUS_INVALID_PARAMETER;
    HashTable* table;
    // The new table is filled without the lock, as no other thread can reach it yet.
    NTSTATUS status = EvpStrMapNewTable(&table);
    if (!NT_SUCCESS(status)) return status;
    EvRecordCursor cursor = {static_cast<const u8*>(records), size, 0};
    const u8* bytes;
    u32 length;
    while (EvpNextRecord(&cursor, &bytes, &length)) {
        status = EvpStrMapInsert(table, bytes, length);
        // A repeated string fails the whole update, while EvpStrMapAddRemoveItems skips it: with
        // "a", "b", "a" the third record gives STATUS_OBJECT_NAME_COLLISION and the map keeps its
        // old content.
        if (!NT_SUCCESS(status)) {
            EvpStrMapFreeTable(table);
            return status;
        }
    }
    EvStringMapCollection* storage = Storage(collection);
    PushLockLockExclusive(&storage->Lock);
    // Taking the lock exclusive waits out readers of the previous table, and later ones load the
    // new pointer, so the old table has no users when it is freed.
    HashTable* old = __atomic_exchange_n(&storage->Table, table, __ATOMIC_ACQ_REL);
    PushLockUnlock(&storage->Lock);
    EvpStrMapFreeTable(old);
    return STATUS_SUCCESS;
}

NTSTATUS EvpStrMapGetContent(EV_COLLECTION* collection, void* buffer, u32 bufferSize, u32* needed) {
    EvStringMapCollection* storage = Storage(collection);
    EvContentWriter writer = EvpContentWriter(buffer, bufferSize);
    PushLockAcquireShared(&storage->Lock, true);
    HashTableEnumContext context;
    HashTableEnumStart(storage->Table, &context);
    while (auto* entry = static_cast<EV_STRING_MAP_ENTRY*>(HashTableEnumNext(storage->Table, &context))) {
        // Values are written and not keys, so an entry emptied by a removal is left out of the
        // content.
        for (LIST_ENTRY* link = entry->Values.Flink; link != &entry->Values; link = link->Flink) {
            auto* value = CONTAINING_RECORD(link, EV_STRING_MAP_VALUE, Links);
            EvpWriteRecord(&writer, value->String.Buffer, value->String.Length);
        }
    }
    PushLockRelease(&storage->Lock);
    *needed = static_cast<u32>(writer.Needed);
    return writer.Status;
}
