/*
 * Creates typed collections with a reference count, publishes them under a GUID, and routes item
 * operations to the storage that fits the type. The type is fixed at creation and maps to a shape,
 * which separates items of one fixed size from variable records; these have different entry points
 * for bulk work. The registry list owns a reference on each collection in it. Living collections,
 * listed or not, also hold the registry's rundown, which lets shutdown wait for them before it
 * destroys the cache. EvpInitCollections has to run before the first creation.
 */
#include "EvCollectionRegistry.h"

#include "../ZrMemory.h"
#include "../ZrObjectCache.h"
#include "runtime/NtStatus.h"
#include "../events/EvLocks.h"
#include "EvMaskCollection.h"
#include "EvSmallStringCollection.h"
#include "EvStringCollection.h"
#include "EvStringMapCollection.h"
#include "EvU128Collection.h"
#include "EvU32Collection.h"
#include "EvU64Collection.h"
#include "kernel/Dispatcher.h"
#include "kernel/Rundown.h"

namespace {

constexpr u32 kStateSetUp = 0x1;
constexpr u32 kStateCache = 0x2;

// Lock guards List, the RegistryLinks of its members and changes to their global flag. Rundown
// counts living collections rather than running calls: it is acquired at creation and released by
// the destructor.
struct EvCollectionRegistry {
    ZR_OBJECT_CACHE* Cache;
    PushLock Lock;
    LIST_ENTRY List;
    RundownRef Rundown;
    u32 State;
};
EvCollectionRegistry gRegistry;

// U32, U64 and U128 take arrays of equal items, while Records takes a block of bytes that is
// passed to the storage with its length.
enum class Shape { None, U32, U64, U128, Records };

// How each type stores its items; types 0, 1, 10, 11 have no storage.
Shape ShapeOf(u32 type) {
    switch (type) {
    case EV_COLLECTION_TYPE_U32:
    case EV_COLLECTION_TYPE_PID:
    case EV_COLLECTION_TYPE_TID:
        return Shape::U32;
    case EV_COLLECTION_TYPE_U64:
        return Shape::U64;
    case EV_COLLECTION_TYPE_U128:
        return Shape::U128;
    case EV_COLLECTION_TYPE_STRING_CI:
    case EV_COLLECTION_TYPE_STRING:
    case EV_COLLECTION_TYPE_MASK:
    case EV_COLLECTION_TYPE_MASK_ALIAS:
    case EV_COLLECTION_TYPE_STRING_MAP:
    case EV_COLLECTION_TYPE_PATH_MASK:
    case EV_COLLECTION_TYPE_PREFIX_MASK:
    case EV_COLLECTION_TYPE_STRING_LIST:
    case EV_COLLECTION_TYPE_SHORT_STRING_CI:
    case EV_COLLECTION_TYPE_SHORT_STRING:
        return Shape::Records;
    default:
        return Shape::None;
    }
}

// This and the next two tests split the Records types between storages, and what none of them
// claims is treated as a string map. A new record type added to ShapeOf must also be added to one
// of them, or it will reach the string map routines.
bool IsMaskType(u32 type) {
    return type == EV_COLLECTION_TYPE_MASK || type == EV_COLLECTION_TYPE_MASK_ALIAS ||
           type == EV_COLLECTION_TYPE_PATH_MASK || type == EV_COLLECTION_TYPE_PREFIX_MASK;
}
bool IsStringSetType(u32 type) {
    return type == EV_COLLECTION_TYPE_STRING_CI || type == EV_COLLECTION_TYPE_STRING ||
           type == EV_COLLECTION_TYPE_STRING_LIST;
}
bool IsShortStringType(u32 type) {
    return type == EV_COLLECTION_TYPE_SHORT_STRING_CI || type == EV_COLLECTION_TYPE_SHORT_STRING;
}

// Meaningful only for the three fixed-size shapes. Anything else yields 16, so callers rule out
// None and Records first.
u32 ItemSize(Shape shape) { return shape == Shape::U32 ? 4 : shape == Shape::U64 ? 8 : 16; }

// The choice here must agree with ShapeOf and the type tests, because destruction and the item
// operations pick the storage through those. PID and TID, for instance, are created with their own
// kinds but share the U32 routines afterwards.
NTSTATUS CreateStorage(EV_COLLECTION* collection) {
    switch (collection->Type) {
    case EV_COLLECTION_TYPE_U32:
        return EvpU32SetCreate(collection, EV_U32_KIND_PLAIN);
    case EV_COLLECTION_TYPE_PID:
        return EvpU32SetCreate(collection, EV_U32_KIND_PID);
    case EV_COLLECTION_TYPE_TID:
        return EvpU32SetCreate(collection, EV_U32_KIND_TID);
    case EV_COLLECTION_TYPE_U64:
        return EvpU64SetCreate(collection);
    case EV_COLLECTION_TYPE_STRING_CI:
    case EV_COLLECTION_TYPE_STRING_LIST:
        return EvpStrSetCreate(collection, 1);
    case EV_COLLECTION_TYPE_STRING:
        return EvpStrSetCreate(collection, 0);
    case EV_COLLECTION_TYPE_MASK:
    case EV_COLLECTION_TYPE_MASK_ALIAS:
        return EvpMaskSetCreate(collection, EV_MASK_SET_PLAIN);
    case EV_COLLECTION_TYPE_PATH_MASK:
        return EvpMaskSetCreate(collection, EV_MASK_SET_PATH_MODE);
    case EV_COLLECTION_TYPE_PREFIX_MASK:
        return EvpMaskSetCreate(collection, EV_MASK_SET_PREFIX_RULE);
    case EV_COLLECTION_TYPE_STRING_MAP:
        return EvpStrMapCreate(collection);
    case EV_COLLECTION_TYPE_U128:
        return EvpU128SetCreate(collection);
    case EV_COLLECTION_TYPE_SHORT_STRING_CI:
        return EvpSmallStrSetCreate(collection, 1);
    case EV_COLLECTION_TYPE_SHORT_STRING:
        return EvpSmallStrSetCreate(collection, 0);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

void DestroyStorage(EV_COLLECTION* collection) {
    if (!collection->Storage) return;
    u32 type = collection->Type;
    switch (ShapeOf(type)) {
    case Shape::U32:
        EvpU32SetDestroy(collection);
        return;
    case Shape::U64:
        EvpU64SetDestroy(collection);
        return;
    case Shape::U128:
        EvpU128SetDestroy(collection);
        return;
    case Shape::Records:
        if (IsMaskType(type)) EvpMaskSetDestroy(collection);
        else if (IsStringSetType(type)) EvpStrSetDestroy(collection);
        else if (IsShortStringType(type)) EvpSmallStrSetDestroy(collection);
        else EvpStrMapDestroy(collection);
        return;
    case Shape::None:
        return;
    }
}

// Installed as the header's Destroy callback. The order matters: the storage is reached through
// the collection, so it goes first, and the rundown is released last. An earlier release would let
// EvpUninitCollections destroy the cache while the memory is still being returned to it.
u32 EvpDestroyCollection(ObjectHeader* header) {
    auto* collection = reinterpret_cast<EV_COLLECTION*>(header);
    DestroyStorage(collection);
    ZrFreeToCache(gRegistry.Cache, collection);
    ReleaseRundown(&gRegistry.Rundown, 1);
    return 0;
}

// The caller must hold gRegistry.Lock, shared or exclusive. The result carries no reference, so it
// has to be referenced before the lock is dropped if it is to be used later.
EV_COLLECTION* FindLocked(const EV_GUID* guid) {
    for (LIST_ENTRY* e = gRegistry.List.Flink; e != &gRegistry.List; e = e->Flink) {
        EV_COLLECTION* c = CONTAINING_RECORD(e, EV_COLLECTION, RegistryLinks);
        if (__builtin_memcmp(&c->Guid, guid, sizeof(EV_GUID)) == 0) return c;
    }
    return nullptr;
}

// Callers count before they validate, so a failed call raises the counter too: a new value means
// that a change was attempted, not that the content differs. The relaxed order makes the increment
// atomic but does not publish the content.
void CountChange(EV_COLLECTION* collection) { __atomic_add_fetch(&collection->ChangeCounter, 1, __ATOMIC_RELAXED); }

u32 ReadU32(const void* p) {
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
u64 ReadU64(const void* p) {
    u64 v;
    __builtin_memcpy(&v, p, 8);
    return v;
}

// Record blocks above 4 GiB cannot be valid for any storage.
bool FitsU32(u64 size) { return size <= 0xFFFFFFFFull; }

}  // namespace

// The pointer leads into the collection, so it is valid only while the caller keeps the collection
// alive. Registration overwrites the bytes behind it.
const EV_GUID* EvGetCollectionGuid(EV_COLLECTION* collection) { return &collection->Guid; }
u32 EvGetCollectionIndex(EV_COLLECTION* collection) { return collection->Index; }
// Loaded atomically because registration and unregistration change the global bit while readers
// hold no lock.
u32 EvGetCollectionFlags(EV_COLLECTION* collection) { return __atomic_load_n(&collection->Flags, __ATOMIC_RELAXED); }
u32 EvGetCollectionType(EV_COLLECTION* collection) { return collection->Type; }

NTSTATUS EvCreateCollection(u32 type, u32 flags, EV_COLLECTION** out) {
    // GLOBAL is set by registration. If a caller could pass it in, EvRegisterCollection would
    // report a collision for a collection that is in no list.
    if (flags & (EV_COLLECTION_FLAG_GLOBAL | EV_COLLECTION_FLAG_ATTACHED)) return STATUS_INVALID_PARAMETER;
    // PERMANENT_EX is valid only together with PERMANENT: flags of 0x4 are refused, 0x6 passes.
    if ((flags & EV_COLLECTION_FLAG_PERMANENT_EX) && !(flags & EV_COLLECTION_FLAG_PERMANENT))
        return STATUS_INVALID_PARAMETER;
    // The state is tested first, so the rundown is not touched before it is set up. On success the
    // acquisition stays with the collection until its destructor runs, so each failure below must
    // release it.
    if (!(gRegistry.State & kStateSetUp) || !AcquireRundown(&gRegistry.Rundown)) return STATUS_DELETE_PENDING_SHUTDOWN;
    // The cache is null when its creation failed during initialization, which shows up here as a
    // lack of resources.
    auto* collection =
        gRegistry.Cache ? static_cast<EV_COLLECTION*>(ZrAllocateFromCache(gRegistry.Cache, false)) : nullptr;
    if (!collection) {
        ReleaseRundown(&gRegistry.Rundown, 1);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    __builtin_memset(collection, 0, sizeof(*collection));
    // The single initial reference belongs to the caller.
    collection->Header = {EV_OBJECT_TYPE_COLLECTION, 1, nullptr, EvpDestroyCollection};
    // This GUID stands until registration replaces it with the one the caller chooses.
    CreateUuid(reinterpret_cast<GUID*>(&collection->Guid));
    InitializeListHead(&collection->ClientLinks);
    InitializeListHead(&collection->RegistryLinks);
    collection->Flags = flags;
    collection->Type = type;
    NTSTATUS status = STATUS_SUCCESS;
    // Type must already be stored in the collection, since CreateStorage reads it from there. The
    // process and thread id types are refused with PERMANENT_EX before any storage is made.
    if (type > EV_COLLECTION_TYPE_LAST || ShapeOf(type) == Shape::None) status = STATUS_INVALID_PARAMETER;
    else if ((type == EV_COLLECTION_TYPE_PID || type == EV_COLLECTION_TYPE_TID) &&
             (flags & EV_COLLECTION_FLAG_PERMANENT_EX))
        status = STATUS_INVALID_PARAMETER;
    else status = CreateStorage(collection);
    // The steps are undone by hand instead of dropping the reference, so DestroyStorage does not
    // run for a storage that was not created.
    if (!NT_SUCCESS(status)) {
        collection->Storage = nullptr;
        ZrFreeToCache(gRegistry.Cache, collection);
        ReleaseRundown(&gRegistry.Rundown, 1);
        return status;
    }
    *out = collection;
    return STATUS_SUCCESS;
}

NTSTATUS EvRegisterCollection(EV_COLLECTION* collection, const EV_GUID* guid) {
    // The duplicate check and the insertion share one exclusive hold, so two callers cannot both
    // register the same GUID.
    EvExclusiveGuard guard(&gRegistry.Lock);
    // A collection can be listed under one GUID at a time. A second registration is reported as a
    // collision even if the new GUID is free.
    if ((collection->Flags & EV_COLLECTION_FLAG_GLOBAL) || FindLocked(guid)) return STATUS_OBJECT_NAME_COLLISION;
    InsertTailList(&gRegistry.List, &collection->RegistryLinks);
    __atomic_or_fetch(&collection->Flags, EV_COLLECTION_FLAG_GLOBAL, __ATOMIC_RELAXED);
    // Writing the GUID after the insertion is harmless, because lookups need the lock that is
    // still held.
    collection->Guid = *guid;
    // This reference belongs to the list. EvUnregisterCollection or EvpUninitCollections drops it.
    EvReferenceCollection(collection);
    return STATUS_SUCCESS;
}

NTSTATUS EvUnregisterCollection(EV_COLLECTION* collection) {
    {
        EvExclusiveGuard guard(&gRegistry.Lock);
        // Besides the flag, the list itself must lead from the GUID back to this very collection
        // before it is unlinked.
        if (!(collection->Flags & EV_COLLECTION_FLAG_GLOBAL) || FindLocked(&collection->Guid) != collection)
            return STATUS_NOT_FOUND;
        RemoveEntryList(&collection->RegistryLinks);
        __atomic_and_fetch(&collection->Flags, ~EV_COLLECTION_FLAG_GLOBAL, __ATOMIC_RELAXED);
    }
    // Dropped after the lock is released, because this may be the last reference and the
    // destructor would otherwise tear down the storage under the registry lock. A caller without a
    // reference of its own must not use the collection after this.
    EvDereferenceCollection(collection);
    return STATUS_SUCCESS;
}

NTSTATUS EvOpenCollection(const EV_GUID* guid, u32 type, EV_COLLECTION** out) {
    EvSharedGuard guard(&gRegistry.Lock);
    EV_COLLECTION* collection = FindLocked(guid);
    if (!collection) return STATUS_NOT_FOUND;
    // Types 0 and 1 mean that any type will do. No collection can have them, since creation
    // refuses types without storage, so they cannot hide a mismatch.
    if (type >= 2 && type != collection->Type) return STATUS_OBJECT_TYPE_MISMATCH;
    // Taken while the shared lock is held. Unregistering needs the lock exclusively, so the list's
    // reference keeps the collection alive until this one is added.
    EvReferenceCollection(collection);
    *out = collection;
    return STATUS_SUCCESS;
}

void EvReferenceCollection(EV_COLLECTION* collection) { ReferenceObject(&collection->Header); }
void EvDereferenceCollection(EV_COLLECTION* collection) { DereferenceObject(&collection->Header); }

// Only the mask storage receives status. For the other types it stays STATUS_SUCCESS, even when
// the answer is false because the item has the wrong size. interruptSafe selects the storage's
// interrupt-safe reader where there is a separate one.
bool EvpMatchCollectionEx(EV_COLLECTION* collection, const void* item, u32 size, bool interruptSafe,
                          NTSTATUS* status) {
    *status = STATUS_SUCCESS;
    u32 type = collection->Type;
    switch (ShapeOf(type)) {
    case Shape::U32:
        if (size != 4) return false;
        return interruptSafe ? EvpU32SetMatchIrqSafe(collection, ReadU32(item)) : EvpU32SetMatch(collection, ReadU32(item));
    case Shape::U64:
        if (size != 8) return false;
        return interruptSafe ? EvpU64SetMatchIrqSafe(collection, ReadU64(item)) : EvpU64SetMatch(collection, ReadU64(item));
    case Shape::U128: {
        if (size != 16) return false;
        // The item is read as two 64-bit halves, at offsets 0 and 8, by copying, so it need not be
        // aligned.
        u64 first = ReadU64(item), second = ReadU64(static_cast<const u8*>(item) + 8);
        return interruptSafe ? EvpU128SetMatchIrqSafe(collection, first, second)
                             : EvpU128SetMatch(collection, first, second);
    }
    case Shape::Records:
        if (IsMaskType(type)) return EvpMaskSetMatchEx(collection, item, size, interruptSafe, status);
        // Must come before the string set test, which also accepts STRING_LIST and would send it
        // to the plain string matcher.
        if (type == EV_COLLECTION_TYPE_STRING_LIST)
            return interruptSafe ? EvpStrListSetMatchIrqSafe(collection, item, size)
                                 : EvpStrListSetMatch(collection, item, size);
        if (IsStringSetType(type))
            return interruptSafe ? EvpStrSetMatchIrqSafe(collection, item, size) : EvpStrSetMatch(collection, item, size);
        if (IsShortStringType(type)) return EvpSmallStrSetMatch(collection, item, size, interruptSafe);
        // The string map has no interrupt-safe reader.
        return !interruptSafe && EvpStrMapMatch(collection, item, size);
    case Shape::None:
        return false;
    }
    return false;
}

// The status is dropped, so a caller cannot tell a mask match that failed from one that found
// nothing.
bool EvMatchCollection(EV_COLLECTION* collection, const void* item, u32 size) {
    NTSTATUS status;
    return EvpMatchCollectionEx(collection, item, size, false, &status);
}

// Uses the interrupt-safe readers. A string map reports no match here without being searched.
bool EvMatchCollectionVariant(EV_COLLECTION* collection, const void* item, u32 size) {
    NTSTATUS status;
    return EvpMatchCollectionEx(collection, item, size, true, &status);
}

namespace {
NTSTATUS AddOrRemove(EV_COLLECTION* collection, const void* item, u32 size, bool add) {
    CountChange(collection);
    u32 type = collection->Type;
    Shape shape = ShapeOf(type);
    if (shape == Shape::None) return STATUS_NOT_SUPPORTED;
    // A fixed-size item must have exactly the size of its shape, so 8 bytes are refused for a U32
    // type. Record sizes are left for the storage to judge.
    if (shape != Shape::Records && size != ItemSize(shape)) return STATUS_INVALID_PARAMETER;
    switch (shape) {
    case Shape::U32:
        return add ? EvpU32SetAddItem(collection, ReadU32(item)) : EvpU32SetRemoveItem(collection, ReadU32(item));
    case Shape::U64:
        return add ? EvpU64SetAddItem(collection, ReadU64(item)) : EvpU64SetRemoveItem(collection, ReadU64(item));
    case Shape::U128: {
        u64 first = ReadU64(item), second = ReadU64(static_cast<const u8*>(item) + 8);
        return add ? EvpU128SetAddItem(collection, first, second) : EvpU128SetRemoveItem(collection, first, second);
    }
    // Only Records gets here, as None has already returned. The type tests below then choose the
    // storage.
    default:
        break;
    }
    if (IsMaskType(type)) return add ? EvpMaskSetAddItem(collection, item, size) : EvpMaskSetRemoveItem(collection, item, size);
    if (IsStringSetType(type)) return add ? EvpStrSetAddItem(collection, item, size) : EvpStrSetRemoveItem(collection, item, size);
    if (IsShortStringType(type))
        return add ? EvpSmallStrSetAddItem(collection, item, size) : EvpSmallStrSetRemoveItem(collection, item, size);
    return add ? EvpStrMapAddItem(collection, item, size) : EvpStrMapRemoveItem(collection, item, size);
}
}  // namespace

NTSTATUS EvAddItemCollection(EV_COLLECTION* collection, const void* item, u32 size) {
    return AddOrRemove(collection, item, size, true);
}

NTSTATUS EvRemoveItemCollection(EV_COLLECTION* collection, const void* item, u32 size) {
    return AddOrRemove(collection, item, size, false);
}

NTSTATUS EvAddRemoveItemsCollection(EV_COLLECTION* collection, const void* first, u64 firstSize, const void* second,
                                    u64 secondSize) {
    CountChange(collection);
    u32 type = collection->Type;
    if (ShapeOf(type) != Shape::Records) return STATUS_NOT_SUPPORTED;
    // Checked before narrowing: a size of 0x100000010 would otherwise turn into 16 and pass for a
    // short block.
    if (!FitsU32(firstSize) || !FitsU32(secondSize)) return STATUS_INVALID_PARAMETER;
    u32 a = static_cast<u32>(firstSize), b = static_cast<u32>(secondSize);
    if (IsMaskType(type)) return EvpMaskSetAddRemoveItems(collection, first, a, second, b);
    if (IsStringSetType(type)) return EvpStrSetAddRemoveItems(collection, first, a, second, b);
    if (IsShortStringType(type)) return EvpSmallStrSetAddRemoveItems(collection, first, a, second, b);
    return EvpStrMapAddRemoveItems(collection, first, a, second, b);
}

// The first array holds the items to remove and the second those to add. Both sizes are in bytes.
NTSTATUS EvAddRemoveItemsUniformCollection(EV_COLLECTION* collection, const void* first, u32 firstSize,
                                           const void* second, u32 secondSize) {
    CountChange(collection);
    Shape shape = ShapeOf(collection->Type);
    if (shape == Shape::None || shape == Shape::Records) return STATUS_NOT_SUPPORTED;
    u32 item = ItemSize(shape);
    // Whole items are counted and a partial one at the end is ignored: 10 bytes of U32 items give
    // a count of 2.
    u32 removeCount = firstSize / item, addCount = secondSize / item;
    switch (shape) {
    case Shape::U32:
        return EvpU32SetAddRemoveItems(collection, static_cast<const u32*>(first), removeCount,
                                       static_cast<const u32*>(second), addCount);
    case Shape::U64:
        return EvpU64SetAddRemoveItems(collection, static_cast<const u64*>(first), removeCount,
                                       static_cast<const u64*>(second), addCount);
    // Stands for U128 alone, since None and Records were refused above.
    default:
        return EvpU128SetAddRemoveItems(collection, static_cast<const EV_U128_VALUE*>(first), removeCount,
                                        static_cast<const EV_U128_VALUE*>(second), addCount);
    }
}

// Unlike the bulk changes, this serves both fixed-size and record types. Only types without
// storage are refused.
NTSTATUS EvClearCollection(EV_COLLECTION* collection) {
    CountChange(collection);
    u32 type = collection->Type;
    switch (ShapeOf(type)) {
    case Shape::U32:
        return EvpU32SetClear(collection);
    case Shape::U64:
        return EvpU64SetClear(collection);
    case Shape::U128:
        return EvpU128SetClear(collection);
    case Shape::None:
        return STATUS_NOT_SUPPORTED;
    case Shape::Records:
        break;
    }
    if (IsMaskType(type)) return EvpMaskSetClear(collection);
    if (IsStringSetType(type)) return EvpStrSetClear(collection);
    if (IsShortStringType(type)) return EvpSmallStrSetClear(collection);
    return EvpStrMapClear(collection);
}

NTSTATUS EvUpdateCollection(EV_COLLECTION* collection, const void* records, u64 size) {
    CountChange(collection);
    u32 type = collection->Type;
    // Fixed-size types have to go through EvUpdateUniformCollection, which takes an array instead
    // of a record block.
    if (ShapeOf(type) != Shape::Records) return STATUS_NOT_SUPPORTED;
    if (!FitsU32(size)) return STATUS_INVALID_PARAMETER;
    u32 n = static_cast<u32>(size);
    if (IsMaskType(type)) return EvpMaskSetUpdate(collection, records, n);
    if (IsStringSetType(type)) return EvpStrSetUpdate(collection, records, n);
    if (IsShortStringType(type)) return EvpSmallStrSetUpdate(collection, records, n);
    return EvpStrMapUpdate(collection, records, n);
}

NTSTATUS EvUpdateUniformCollection(EV_COLLECTION* collection, const void* items, u32 size) {
    CountChange(collection);
    Shape shape = ShapeOf(collection->Type);
    if (shape == Shape::None || shape == Shape::Records) return STATUS_NOT_SUPPORTED;
    // Rounds down to whole items, so the copy below may be shorter than the input: 40 bytes of
    // U128 items give a count of 2 and copy 32.
    u32 count = size / ItemSize(shape);
    switch (shape) {
    case Shape::U32:
        return EvpU32SetUpdate(collection, static_cast<const u32*>(items), count);
    case Shape::U64:
        return EvpU64SetUpdate(collection, static_cast<const u64*>(items), count);
    default: {
        // The storage sorts the list it is given: sort a copy, not the
        // caller's buffer.
        u64 bytes = static_cast<u64>(count) * sizeof(EV_U128_VALUE);
        // An empty list allocates nothing and passes a null pointer with a count of 0. The null
        // result therefore counts as a failure only when bytes is not zero.
        auto* copy = static_cast<EV_U128_VALUE*>(bytes ? hobix::MemAlloc(bytes) : nullptr);
        if (bytes && !copy) return STATUS_INSUFFICIENT_RESOURCES;
        if (bytes) __builtin_memcpy(copy, items, bytes);
        NTSTATUS status = EvpU128SetUpdate(collection, copy, count);
        // The copy is freed whether or not the update succeeded, so the storage must not keep a
        // pointer into it.
        hobix::MemFree(copy);
        return status;
    }
    }
}

// Reading leaves the change counter alone. The buffer, its size and needed go to the storage
// untouched, so the storage decides what a short buffer returns.
NTSTATUS EvGetContentCollection(EV_COLLECTION* collection, void* buffer, u32 size, u32* needed) {
    u32 type = collection->Type;
    if (ShapeOf(type) != Shape::Records) return STATUS_NOT_SUPPORTED;
    if (IsMaskType(type)) return EvpMaskSetGetContent(collection, buffer, size, needed);
    if (IsStringSetType(type)) return EvpStrSetGetContent(collection, buffer, size, needed);
    if (IsShortStringType(type)) return EvpSmallStrSetGetContent(collection, buffer, size, needed);
    return EvpStrMapGetContent(collection, buffer, size, needed);
}

NTSTATUS EvGetContentUniformCollection(EV_COLLECTION* collection, void* buffer, u32 size, u32* needed) {
    switch (ShapeOf(collection->Type)) {
    case Shape::U32:
        return EvpU32SetGetContent(collection, buffer, size, needed);
    case Shape::U64:
        return EvpU64SetGetContent(collection, buffer, size, needed);
    case Shape::U128:
        return EvpU128SetGetContent(collection, buffer, size, needed);
    // Covers the record types as well as those without storage. EvGetContentCollection serves the
    // former.
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// Raises the change counter although the content stays as it is.
NTSTATUS EvUnimplementedCollectionOperation(EV_COLLECTION* collection) {
    CountChange(collection);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS EvpInitCollections() {
    EvpInitLock(&gRegistry.Lock);
    InitializeListHead(&gRegistry.List);
    gRegistry.Rundown = {};
    EvpInitUint32Collections();
    gRegistry.Cache = ZrCreateObjectCache("tag_evcollection", sizeof(EV_COLLECTION), 16);
    // A missing cache is not reported in the returned status. Later creations fail instead.
    if (gRegistry.Cache) gRegistry.State |= kStateCache;
    NTSTATUS status = EvpInitStringCollectionItems();
    // Set even when the string items failed to initialize, so that EvpUninitCollections still
    // takes down what was set up.
    gRegistry.State |= kStateSetUp;
    return status;
}

void EvpUninitCollections() {
    // Makes a call without a preceding initialization, or a second call in a row, do nothing.
    if (!(gRegistry.State & kStateSetUp)) return;
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    {
        // The members move to a private list under the lock, and their references are dropped
        // after it is released, so no destructor runs while it is held.
        EvExclusiveGuard guard(&gRegistry.Lock);
        while (!IsListEmpty(&gRegistry.List)) {
            EV_COLLECTION* c = CONTAINING_RECORD(RemoveHeadList(&gRegistry.List), EV_COLLECTION, RegistryLinks);
            // With the flag cleared, a concurrent EvUnregisterCollection returns STATUS_NOT_FOUND
            // and does not drop the list's reference a second time.
            __atomic_and_fetch(&c->Flags, ~EV_COLLECTION_FLAG_GLOBAL, __ATOMIC_RELAXED);
            InsertTailList(&taken, &c->RegistryLinks);
        }
    }
    while (!IsListEmpty(&taken)) {
        EV_COLLECTION* c = CONTAINING_RECORD(RemoveHeadList(&taken), EV_COLLECTION, RegistryLinks);
        EvDereferenceCollection(c);
    }
    // Blocks until the last collection is destroyed, including those that were never registered or
    // are still referenced elsewhere. One reference that is not given back holds up shutdown here.
    // The steps below depend on this wait, because destructors use the storages and return memory
    // to the cache.
    WaitForRundown(&gRegistry.Rundown);
    EvpUninitStringCollectionItems();
    EvpUninitUint32Collections();
    ZrDestroyObjectCache(gRegistry.Cache);
    gRegistry.Cache = nullptr;
    EvpDeleteLock(&gRegistry.Lock);
    gRegistry.State = 0;
}
