/*
 * Keeps a set of strings in an AVL table. Incoming bytes are copied, upper-cased if the set
 * ignores case, and hashed; the resulting element is stored, or used as a probe and freed. Writers
 * take the push lock exclusive and, inside it, the spin word with interrupts off around the table
 * change. Ordinary readers hold the push lock shared, while the interrupt-safe match holds just
 * the spin word, so changing a live table needs both locks. The node cache is shared by the sets
 * and must outlast their nodes.
 */
#include "EvStringCollection.h"

#include "../ZrMemory.h"
#include "../ZrNameHash.h"
#include "../ZrObjectCache.h"
#include "runtime/NtStatus.h"
#include "EvRecordList.h"
#include "runtime/DebugCounters.h"

namespace {

// The table asks for one block with its links followed by the element, so this is both the cache's
// object size and the limit in EvpStrSetAllocateNode.
constexpr u32 kNodeSize = sizeof(RTL_BALANCED_LINKS) + sizeof(EV_STRING_ELEMENT);
ZR_OBJECT_CACHE* gStringItemCache;

EvStringCollection* Storage(EV_COLLECTION* collection) {
    return static_cast<EvStringCollection*>(collection->Storage);
}

bool IsCaseInsensitive(const EvStringCollection* storage) {
    return (storage->Flags & EV_STRING_SET_CASE_INSENSITIVE) != 0;
}

// Bytes are compared only between strings that agree in hash and length. Hash 5 with length 9
// sorts before hash 7 with length 1, so the order serves lookups and is not alphabetical. Case
// plays no part: in a case-insensitive set both sides must already be upper-cased.
RTL_GENERIC_COMPARE_RESULTS EvpStrSetCompare(RTL_AVL_TABLE*, const void* first, const void* second) {
    auto* a = static_cast<const EV_STRING_ELEMENT*>(first);
    auto* b = static_cast<const EV_STRING_ELEMENT*>(second);
    if (a->Hash != b->Hash) return a->Hash < b->Hash ? GenericLessThan : GenericGreaterThan;
    if (a->Length != b->Length) return a->Length < b->Length ? GenericLessThan : GenericGreaterThan;
    int order = a->Length ? __builtin_memcmp(a->Buffer, b->Buffer, a->Length) : 0;
    if (order == 0) return GenericEqual;
    return order < 0 ? GenericLessThan : GenericGreaterThan;
}

// Runs inside the writer section. A null return makes the insertion return null, which
// EvpStrSetInsert reports as STATUS_UNSUCCESSFUL.
void* EvpStrSetAllocateNode(RTL_AVL_TABLE*, u32 size) {
    if (size > kNodeSize || !gStringItemCache) return nullptr;
    return ZrAllocateFromCache(gStringItemCache, true);
}

void EvpStrSetFreeNode(RTL_AVL_TABLE*, void* node) {
    // The element starts right after the links. Its string is freed with the node, so deleting
    // from the table releases both, and pointers to the element are dead afterwards.
    auto* element = reinterpret_cast<EV_STRING_ELEMENT*>(static_cast<u8*>(node) + sizeof(RTL_BALANCED_LINKS));
    hobix::MemFree(element->Buffer);
    ZrFreeToCache(gStringItemCache, node);
}

// A new element or a probe: an owned copy (upper-cased in case-insensitive
// sets) and its hash.
NTSTATUS EvpStrSetPrepare(const EvStringCollection* storage, const void* bytes, u32 size, EV_STRING_ELEMENT* element) {
    // One byte at least, so that the empty string also owns a block.
    char* copy = static_cast<char*>(ZrAllocNoWait(size ? size : 1));
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    if (size) __builtin_memcpy(copy, bytes, size);
    // The caller has to keep size within 16 bits, as the casts drop the rest: 65541 would be
    // stored as 5.
    STRING s = {static_cast<u16>(size), static_cast<u16>(size), copy};
    // Done in place and before hashing, so that "Abc" and "ABC" end up with the same bytes and the
    // same hash; the comparison needs both.
    if (IsCaseInsensitive(storage)) RtlUpcaseString(&s, &s, false);
    u32 hash;
    NTSTATUS status = ZrHashString(&s, false, ZR_HASH_ALGORITHM_DEFAULT, &hash);
    if (!NT_SUCCESS(status)) {
        hobix::MemFree(copy);
        return status;
    }
    *element = {hash, static_cast<u16>(size), static_cast<u16>(size), copy};
    return STATUS_SUCCESS;
}

// Inserts a prepared element (the table keeps the copy on success).
NTSTATUS EvpStrSetInsert(EvStringCollection* storage, EV_STRING_ELEMENT* element) {
    bool isNew = false;
    EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
    // The table copies the element structure into the new node, so node and caller then share one
    // Buffer. For an equal element it returns the stored one with isNew false.
    void* stored = RtlInsertElementGenericTableAvl(&storage->Table, element, sizeof(*element), &isNew);
    EvpLeaveWriterSection(&storage->SpinWord, section);
    if (stored && isNew) return STATUS_SUCCESS;
    // The table did not take the copy, so it is freed here, once the writer section is left.
    // Whatever the status, the caller must not free it again.
    hobix::MemFree(element->Buffer);
    return stored ? STATUS_OBJECT_NAME_COLLISION : STATUS_UNSUCCESSFUL;
}

bool EvpStrSetDelete(EvStringCollection* storage, const EV_STRING_ELEMENT* probe) {
    EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
    // The probe is only compared. The node's own string goes with the node, and the probe's buffer
    // stays with the caller.
    bool deleted = RtlDeleteElementGenericTableAvl(&storage->Table, probe);
    EvpLeaveWriterSection(&storage->SpinWord, section);
    return deleted;
}

// With the push lock exclusive; the spin word is held over the whole loop.
void EvpStrSetDeleteAll(EvStringCollection* storage) {
    EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
    // Passing true restarts at the first element, which is needed because the one returned before
    // has just been deleted.
    while (void* element = RtlEnumerateGenericTableAvl(&storage->Table, true))
        RtlDeleteElementGenericTableAvl(&storage->Table, element);
    EvpLeaveWriterSection(&storage->SpinWord, section);
}

// Additions of the bulk operations: duplicates are skipped; a missing copy
// or node stops.
NTSTATUS EvpStrSetInsertRecords(EvStringCollection* storage, const void* records, u32 size) {
    EvRecordCursor cursor = {static_cast<const u8*>(records), size, 0};
    const u8* bytes;
    u32 length;
    while (EvpNextRecord(&cursor, &bytes, &length)) {
        EV_STRING_ELEMENT element;
        NTSTATUS status = EvpStrSetPrepare(storage, bytes, length, &element);
        if (!NT_SUCCESS(status)) return status;
        // For a duplicate the copy is already freed, so the loop simply goes on. Records inserted
        // before a failure stay in the set.
        status = EvpStrSetInsert(storage, &element);
        if (status == STATUS_UNSUCCESSFUL) return status;
    }
    return STATUS_SUCCESS;
}

bool EvpStrSetLookupLocked(EvStringCollection* storage, const EV_STRING_ELEMENT* probe) {
    PushLockAcquireShared(&storage->Lock, true);
    bool found = RtlLookupElementGenericTableAvl(&storage->Table, probe) != nullptr;
    PushLockRelease(&storage->Lock);
    return found;
}

// Changes the set with the prepared element of bytes: change(storage,
// element) returns the status and runs under the push lock; it takes the
// element's copy (clearing it) or leaves it to be freed once the lock is
// dropped.
template <typename Change>
NTSTATUS ChangeWithElement(EV_COLLECTION* collection, const void* bytes, u32 size, Change change) {
    // An oversized item is refused before anything is allocated or locked.
    if (size > EV_MAX_ITEM_LENGTH) return STATUS_INVALID_PARAMETER;
    EvStringCollection* storage = Storage(collection);
    EV_STRING_ELEMENT element;
    NTSTATUS status = EvpStrSetPrepare(storage, bytes, size, &element);
    if (!NT_SUCCESS(status)) return status;
    // Copying and hashing are finished by now, so the lock covers just the table change.
    PushLockLockExclusive(&storage->Lock);
    status = change(storage, &element);
    PushLockUnlock(&storage->Lock);
    hobix::MemFree(element.Buffer);
    return status;
}

}  // namespace

// Must succeed before strings are added: without the cache no node can be allocated.
NTSTATUS EvpInitStringCollectionItems() {
    gStringItemCache = ZrCreateObjectCache("tag_string_collection_item", kNodeSize, 16);
    return gStringItemCache ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Sets must be destroyed first, because EvpStrSetFreeNode hands their nodes back to this cache.
void EvpUninitStringCollectionItems() {
    ZrDestroyObjectCache(gStringItemCache);
    gStringItemCache = nullptr;
}

NTSTATUS EvpStrSetCreate(EV_COLLECTION* collection, u32 caseInsensitive) {
    auto* storage = static_cast<EvStringCollection*>(ZrAllocNoWaitZeroed(sizeof(EvStringCollection)));
    if (!storage) return STATUS_INSUFFICIENT_RESOURCES;
    storage->Flags = caseInsensitive ? EV_STRING_SET_CASE_INSENSITIVE : 0;
    RtlInitializeGenericTableAvl(&storage->Table, EvpStrSetCompare, EvpStrSetAllocateNode, EvpStrSetFreeNode,
                                 storage);
    PushLockInitialize(&storage->Lock);
    hobix::DebugCounters::Instance().CountPushLock(&storage->Lock);
    storage->SpinWord = 0;
    // Set last, so a failed allocation leaves the collection untouched.
    collection->Storage = storage;
    return STATUS_SUCCESS;
}

// Takes no lock, so no other thread may still be using the set. A second call finds the null
// pointer and returns.
void EvpStrSetDestroy(EV_COLLECTION* collection) {
    EvStringCollection* storage = Storage(collection);
    if (!storage) return;
    while (void* element = RtlEnumerateGenericTableAvl(&storage->Table, true))
        RtlDeleteElementGenericTableAvl(&storage->Table, element);
    hobix::DebugCounters::Instance().UncountPushLock(&storage->Lock);
    hobix::MemFree(storage);
    collection->Storage = nullptr;
}

// Also returns false when the upper-cased copy cannot be made, so false does not prove that the
// string is absent.
bool EvpStrSetMatch(EV_COLLECTION* collection, const void* bytes, u32 size) {
    if (size > EV_MAX_ITEM_LENGTH) return false;
    EvStringCollection* storage = Storage(collection);
    if (!IsCaseInsensitive(storage)) {
        // A case-sensitive set stores the bytes unchanged, so the probe can borrow the caller's
        // without a copy; the comparison only reads them. The lookup depends on ZrHashBytes giving
        // the same value as ZrHashString gave for the stored copy.
        EV_STRING_ELEMENT probe = {ZrHashBytes(bytes, size), static_cast<u16>(size), static_cast<u16>(size),
                                   static_cast<char*>(const_cast<void*>(bytes))};
        return EvpStrSetLookupLocked(storage, &probe);
    }
    EV_STRING_ELEMENT probe;
    if (!NT_SUCCESS(EvpStrSetPrepare(storage, bytes, size, &probe))) return false;
    bool found = EvpStrSetLookupLocked(storage, &probe);
    hobix::MemFree(probe.Buffer);
    return found;
}

// Tries the strings of a packed list in order until one is in the set. Each is a 16-bit length
// followed by that many bytes: a 7-byte list with lengths 2 and 1 is read at offsets 0 and 4 and
// ends at 7. A bad length or a failed copy gives false, unless an earlier string has already
// matched.
bool EvpStrListSetMatch(EV_COLLECTION* collection, const void* probeList, u32 size) {
    EvStringCollection* storage = Storage(collection);
    const u8* list = static_cast<const u8*>(probeList);
    u64 offset = 0;
    while (offset < size) {
        // offset is below size here, so the subtraction cannot wrap; the check of length in turn
        // relies on these 2 bytes being there.
        if (size - offset < 2) return false;
        u16 length;
        __builtin_memcpy(&length, list + offset, 2);
        if (length > size - offset - 2) return false;
        EV_STRING_ELEMENT probe;
        if (!NT_SUCCESS(EvpStrSetPrepare(storage, list + offset + 2, length, &probe))) return false;
        // The lock is taken anew for each string, so the set may change between two probes.
        bool found = EvpStrSetLookupLocked(storage, &probe);
        hobix::MemFree(probe.Buffer);
        if (found) return true;
        offset += 2 + static_cast<u64>(length);
    }
    return false;
}

bool EvpStrSetMatchIrqSafe(EV_COLLECTION* collection, const void* bytes, u32 size) {
    if (size > EV_MAX_ITEM_LENGTH) return false;
    EvStringCollection* storage = Storage(collection);
    // No copy can be made here, so a case-insensitive set cannot be probed.
    if (IsCaseInsensitive(storage)) return false;
    EV_STRING_ELEMENT probe = {ZrHashBytes(bytes, size), static_cast<u16>(size), static_cast<u16>(size),
                               static_cast<char*>(const_cast<void*>(bytes))};
    // The hash is worked out before this point, which keeps the interrupts-off stretch down to the
    // lookup.
    EvSpinSection section = EvpEnterReaderSection(&storage->SpinWord);
    bool found = RtlLookupElementGenericTableAvl(&storage->Table, &probe) != nullptr;
    EvpLeaveReaderSection(&storage->SpinWord, section);
    return found;
}

// Reports no match for any input: the list-probed type is case-insensitive, and its probes need
// upper-cased copies.
bool EvpStrListSetMatchIrqSafe(EV_COLLECTION*, const void*, u32) { return false; }

NTSTATUS EvpStrSetAddItem(EV_COLLECTION* collection, const void* bytes, u32 size) {
    return ChangeWithElement(collection, bytes, size, [](EvStringCollection* storage, EV_STRING_ELEMENT* element) {
        // The table keeps the copy, or it is freed on failure.
        const NTSTATUS status = EvpStrSetInsert(storage, element);
        // Otherwise ChangeWithElement would free a string that the table still uses, or free it
        // twice.
        element->Buffer = nullptr;
        return status;
    });
}

NTSTATUS EvpStrSetRemoveItem(EV_COLLECTION* collection, const void* bytes, u32 size) {
    return ChangeWithElement(collection, bytes, size, [](EvStringCollection* storage, EV_STRING_ELEMENT* probe) {
        return EvpStrSetDelete(storage, probe) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    });
}

NTSTATUS EvpStrSetAddRemoveItems(EV_COLLECTION* collection, const void* removeRecords, u32 removeSize,
                                 const void* addRecords, u32 addSize) {
    // Both lists are checked before the lock is taken, so a malformed one leaves the set as it
    // was.
    if (!EvpCheckRecordList(removeRecords, removeSize) || !EvpCheckRecordList(addRecords, addSize))
        return STATUS_INVALID_PARAMETER;
    EvStringCollection* storage = Storage(collection);
    NTSTATUS status = STATUS_SUCCESS;
    PushLockLockExclusive(&storage->Lock);
    EvRecordCursor cursor = {static_cast<const u8*>(removeRecords), removeSize, 0};
    const u8* bytes;
    u32 length;
    while (EvpNextRecord(&cursor, &bytes, &length)) {
        EV_STRING_ELEMENT probe;
        status = EvpStrSetPrepare(storage, bytes, length, &probe);
        if (!NT_SUCCESS(status)) break;
        // A string that is not in the set is no error here, unlike in EvpStrSetRemoveItem.
        EvpStrSetDelete(storage, &probe);
        hobix::MemFree(probe.Buffer);
    }
    // Additions come second, so a string in both lists ends up in the set. A failure on either
    // side does not roll back the changes already made.
    if (NT_SUCCESS(status)) status = EvpStrSetInsertRecords(storage, addRecords, addSize);
    PushLockUnlock(&storage->Lock);
    return status;
}

NTSTATUS EvpStrSetClear(EV_COLLECTION* collection) {
    EvStringCollection* storage = Storage(collection);
    PushLockLockExclusive(&storage->Lock);
    EvpStrSetDeleteAll(storage);
    PushLockUnlock(&storage->Lock);
    return STATUS_SUCCESS;
}

NTSTATUS EvpStrSetUpdate(EV_COLLECTION* collection, const void* records, u32 size) {
    if (!EvpCheckRecordList(records, size)) return STATUS_INVALID_PARAMETER;
    EvStringCollection* storage = Storage(collection);
    PushLockLockExclusive(&storage->Lock);
    // The old content is not restored if an insertion fails. Push lock readers wait until the end,
    // but an interrupt-safe reader can see the set empty or partly filled, as each insertion has
    // its own writer section.
    EvpStrSetDeleteAll(storage);
    NTSTATUS status = EvpStrSetInsertRecords(storage, records, size);
    PushLockUnlock(&storage->Lock);
    return status;
}

NTSTATUS EvpStrSetGetContent(EV_COLLECTION* collection, void* buffer, u32 bufferSize, u32* needed) {
    EvStringCollection* storage = Storage(collection);
    EvContentWriter writer = EvpContentWriter(buffer, bufferSize);
    PushLockAcquireShared(&storage->Lock, true);
    void* restart = nullptr;
    // The position is kept in restart and not in the table, so the shared lock is enough. Strings
    // come out in hash order, upper-cased in a case-insensitive set.
    while (auto* element = static_cast<EV_STRING_ELEMENT*>(
               RtlEnumerateGenericTableWithoutSplayingAvl(&storage->Table, &restart)))
        EvpWriteRecord(&writer, element->Buffer, element->Length);
    PushLockRelease(&storage->Lock);
    *needed = static_cast<u32>(writer.Needed);
    return writer.Status;
}
