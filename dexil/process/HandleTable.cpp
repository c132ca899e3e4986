/*
 * Hands out 64-bit handles for objects and turns a handle back into its object. A type has to be
 * registered before HtbCreateHandle accepts its id. Creating a handle references the object
 * through the type's routine; closing that handle, all handles of its type or the whole table
 * drops the reference again. The table's push lock guards the type list, the entries and the
 * flags: lookups hold it shared, changes exclusively. The two object caches and the sequence
 * counter are shared by all tables, so HtbpInitialize has to run before the first table is used
 * and HtbpUninitialize after the last is destroyed.
 */
#include "HandleTable.h"

#include "../ZrObjectCache.h"
#include "runtime/NtStatus.h"
#include "runtime/DebugCounters.h"
#include "runtime/Memory.h"

namespace {

// These bits record in gCacheFlags which caches were made, so that HtbpUninitialize destroys just
// those.
constexpr u32 kCacheFlagTypes = 0x1;
constexpr u32 kCacheFlagEntries = 0x2;
constexpr u32 kHandleBuckets = 1024;
constexpr u32 kPoolPaged = 1;
constexpr u32 kPoolTag = 0x746C727A;  // 'zrlt'

// Shared by all tables and advanced atomically, because each table's lock protects that table
// alone.
u64 gHandleSequence;
ZR_OBJECT_CACHE* gEntryCache;
ZR_OBJECT_CACHE* gTypeCache;
u32 gCacheFlags;

// Different handles can have the same hash, so the match is decided on the full 64-bit value. The
// key is the partly filled entry that HtbpLookup builds on its stack, with just Handle set.
bool HtbpCompareHandles(HashTable*, const void* key, void* entry) {
    return static_cast<const HTB_HANDLE_TABLE_ENTRY*>(key)->Handle ==
           static_cast<HTB_HANDLE_TABLE_ENTRY*>(entry)->Handle;
}

// The caller holds the table lock, at least shared: once it is released, another thread may close
// the handle and free the entry returned here.
HTB_HANDLE_TABLE_ENTRY* HtbpLookup(HTB_HANDLE_TABLE* table, u64 handle) {
    HTB_HANDLE_TABLE_ENTRY key = {};
    key.Handle = handle;
    return static_cast<HTB_HANDLE_TABLE_ENTRY*>(HashTableLookup(table->Handles, HtbpHandleHash(handle), &key));
}

// The plain routine wins over the one with a context; a type that has neither leaves the object's
// count untouched.
void HtbpReferenceThroughType(HTB_TYPE_INFO* type, void* object) {
    if (type->Reference)
        type->Reference(object);
    else if (type->ReferenceEx)
        type->ReferenceEx(type->Context, object);
}

void HtbpDereferenceThroughType(HTB_TYPE_INFO* type, void* object) {
    if (type->Dereference)
        type->Dereference(object);
    else if (type->DereferenceEx)
        type->DereferenceEx(type->Context, object);
}

// Ids are compared by their low 32 bits, although the record stores 64. The caller holds the lock.
HTB_TYPE_INFO* HtbpFindType(HTB_HANDLE_TABLE* table, u32 typeId) {
    for (LIST_ENTRY* link = table->Types.Flink; link != &table->Types; link = link->Flink) {
        auto* type = CONTAINING_RECORD(link, HTB_TYPE_INFO, Link);
        if (static_cast<u32>(type->TypeId) == typeId) return type;
    }
    return nullptr;
}

NTSTATUS HtbpRegister(HTB_HANDLE_TABLE* table, const HTB_TYPE_INFO& info) {
    PushLockLockExclusive(&table->Lock);
    NTSTATUS status = STATUS_SUCCESS;
    // The search and the insertion share one exclusive hold, so two threads registering the same
    // id cannot both succeed.
    if (HtbpFindType(table, static_cast<u32>(info.TypeId))) {
        status = STATUS_DUPLICATE_OBJECTID;
    } else {
        auto* type = static_cast<HTB_TYPE_INFO*>(gTypeCache ? ZrAllocateFromCache(gTypeCache, false) : nullptr);
        if (!type) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            *type = info;
            // Linked after the copy, because the copy overwrites the whole record, Link included.
            InsertTailList(&table->Types, &type->Link);
        }
    }
    PushLockUnlock(&table->Lock);
    return status;
}

// With the lock held exclusively.
void HtbpCloseAll(HTB_HANDLE_TABLE* table) {
    // The dereference routines run under the table lock here, so they must not call back into the
    // same table.
    while (auto* entry = static_cast<HTB_HANDLE_TABLE_ENTRY*>(HashTableRemoveFirst(table->Handles))) {
        HtbpDereferenceThroughType(entry->Type, entry->Object);
        ZrFreeToCache(gEntryCache, entry);
    }
    // Nothing clears this flag again: from here on HtbCreateHandle refuses the table.
    table->Flags |= HTB_TABLE_CLOSED;
}

struct CloseOfTypeContext {
    u32 TypeId;
    HTB_HANDLE_TABLE_ENTRY* Closed;
};

u32 HtbpTakeIfOfType(HashTable* handles, void* item, void* context) {
    auto* entry = static_cast<HTB_HANDLE_TABLE_ENTRY*>(item);
    auto* close = static_cast<CloseOfTypeContext*>(context);
    if (static_cast<u32>(entry->Type->TypeId) == close->TypeId) {
        // The removal has to come first: until then Link belongs to the hash chain, and only
        // afterwards can it carry the private list.
        HashTableRemove(handles, HtbpHandleHash(entry->Handle), entry);
        entry->Link = close->Closed;
        close->Closed = entry;
    }
    return kHashEnumContinue;
}

}  // namespace

// The top 16 bits mix both halves of the type id, the low 48 hold the sequence. Type id 0x00020005
// gives the tag 0x0002 ^ 0x0005 = 0x0007, so with sequence 2 the handle is 0x0007000000000002.
u64 HtbpMakeHandle(u64 sequence, u32 typeId) {
    u64 tag = static_cast<u16>((typeId >> 16) ^ typeId);
    return (tag << 48) | (sequence & 0xFFFFFFFFFFFFull);
}

// Truncation leaves just the handle's low 32 bits in play, so the type tag has no influence. Low
// bits of 2 give 2 - 0x80000 = 0xFFF80002. Insertion, lookup and removal must all use this same
// hash.
u32 HtbpHandleHash(u64 handle) { return static_cast<u32>(handle - (handle << 18)); }

NTSTATUS HtbCreateHandleTable(HTB_HANDLE_TABLE** out) {
    auto* table = static_cast<HTB_HANDLE_TABLE*>(hobix::MemAllocZeroed(sizeof(HTB_HANDLE_TABLE)));
    if (!table) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = HashTableCreate(&table->Handles, HtbpCompareHandles, kPoolPaged, kHandleBuckets, kPoolTag);
    if (!NT_SUCCESS(status)) {
        hobix::MemFree(table);
        return status;
    }
    PushLockInitialize(&table->Lock);
    hobix::DebugCounters::Instance().CountPushLock(&table->Lock);
    InitializeListHead(&table->Types);
    table->Flags = 0;
    *out = table;
    return STATUS_SUCCESS;
}

void HtbDestroyHandleTable(HTB_HANDLE_TABLE* table) {
    PushLockLockExclusive(&table->Lock);
    // Entries go before types, since dropping an entry's reference reads its type record.
    HtbpCloseAll(table);
    while (!IsListEmpty(&table->Types)) {
        LIST_ENTRY* link = RemoveHeadList(&table->Types);
        ZrFreeToCache(gTypeCache, CONTAINING_RECORD(link, HTB_TYPE_INFO, Link));
    }
    PushLockUnlock(&table->Lock);
    HashTableDestroy(table->Handles);
    hobix::DebugCounters::Instance().UncountPushLock(&table->Lock);
    hobix::MemFree(table);
}

// The Ex routines stay null, which is how the two helpers know to call the plain ones.
NTSTATUS HtbRegisterType(HTB_HANDLE_TABLE* table, const HTB_TYPE_DESCRIPTOR* descriptor) {
    HTB_TYPE_INFO info = {};
    info.Reference = descriptor->Reference;
    info.Dereference = descriptor->Dereference;
    info.TypeId = descriptor->TypeId;
    return HtbpRegister(table, info);
}

NTSTATUS HtbRegisterTypeEx(HTB_HANDLE_TABLE* table, const HTB_TYPE_DESCRIPTOR_EX* descriptor) {
    HTB_TYPE_INFO info = {};
    info.TypeId = descriptor->TypeId;
    info.Context = descriptor->Context;
    info.ReferenceEx = descriptor->Reference;
    info.DereferenceEx = descriptor->Dereference;
    return HtbpRegister(table, info);
}

NTSTATUS HtbCreateHandle(HTB_HANDLE_TABLE* table, void* object, u32 typeId, u64* handle) {
    PushLockLockExclusive(&table->Lock);
    NTSTATUS status = STATUS_SUCCESS;
    HTB_TYPE_INFO* type = nullptr;
    HTB_HANDLE_TABLE_ENTRY* entry = nullptr;
    if (table->Flags & HTB_TABLE_CLOSED) {
        status = STATUS_DELETE_PENDING_SHUTDOWN;
    } else if (!(type = HtbpFindType(table, typeId))) {
        status = STATUS_INVALID_PARAMETER_3;
    } else if (!(entry = static_cast<HTB_HANDLE_TABLE_ENTRY*>(
                     gEntryCache ? ZrAllocateFromCache(gEntryCache, false) : nullptr))) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        u64 sequence = __atomic_add_fetch(&gHandleSequence, 1, __ATOMIC_RELAXED);
        entry->Handle = HtbpMakeHandle(sequence, typeId);
        entry->Type = type;
        entry->Object = object;
        HashTableInsert(table->Handles, HtbpHandleHash(entry->Handle), entry);
        // Done before the lock is released: after that another thread could close the handle, and
        // its drop must not come before this reference.
        HtbpReferenceThroughType(type, object);
        *handle = entry->Handle;
    }
    PushLockUnlock(&table->Lock);
    return status;
}

NTSTATUS HtbReferenceObjectByHandle(HTB_HANDLE_TABLE* table, u64 handle, u32 typeId, void** object) {
    PushLockAcquireShared(&table->Lock, true);
    NTSTATUS status = STATUS_SUCCESS;
    HTB_HANDLE_TABLE_ENTRY* entry = HtbpLookup(table, handle);
    if (!entry) {
        status = STATUS_NOT_FOUND;
    } else if (static_cast<u32>(entry->Type->TypeId) != typeId) {
        // The handle exists but belongs to another type, which the caller can tell from an unknown
        // handle by the status.
        status = STATUS_INVALID_HANDLE;
    } else {
        // The entry's own reference keeps the object alive up to here, because closing the handle
        // needs the lock exclusively.
        HtbpReferenceThroughType(entry->Type, entry->Object);
        *object = entry->Object;
    }
    PushLockRelease(&table->Lock);
    return status;
}

NTSTATUS HtbCloseHandle(HTB_HANDLE_TABLE* table, u64 handle) {
    PushLockLockExclusive(&table->Lock);
    HTB_HANDLE_TABLE_ENTRY* entry = HtbpLookup(table, handle);
    if (!entry) {
        PushLockUnlock(&table->Lock);
        return STATUS_NOT_FOUND;
    }
    HashTableRemove(table->Handles, HtbpHandleHash(handle), entry);
    PushLockUnlock(&table->Lock);
    // The entry is out of the table and belongs to this call alone, so the object's last drop can
    // run without the table lock.
    HtbpDereferenceThroughType(entry->Type, entry->Object);
    ZrFreeToCache(gEntryCache, entry);
    return STATUS_SUCCESS;
}

// Works in two passes: matching entries move to a private list under the lock, then their
// references are dropped outside it. Finding no match is also a success.
NTSTATUS HtbCloseHandlesOfType(HTB_HANDLE_TABLE* table, u32 typeId) {
    CloseOfTypeContext context = {typeId, nullptr};
    PushLockLockExclusive(&table->Lock);
    HashTableEnumerate(table->Handles, HtbpTakeIfOfType, &context);
    PushLockUnlock(&table->Lock);
    while (HTB_HANDLE_TABLE_ENTRY* entry = context.Closed) {
        context.Closed = entry->Link;
        HtbpDereferenceThroughType(entry->Type, entry->Object);
        ZrFreeToCache(gEntryCache, entry);
    }
    return STATUS_SUCCESS;
}

// Type records stay until HtbDestroyHandleTable; lookups remain possible but find nothing.
void HtbCloseTable(HTB_HANDLE_TABLE* table) {
    PushLockLockExclusive(&table->Lock);
    HtbpCloseAll(table);
    PushLockUnlock(&table->Lock);
}

NTSTATUS HtbpInitialize() {
    gHandleSequence = 1;
    // A cache that cannot be made stays NULL: the operations then report
    // exhausted memory instead of allocating from it.
    gEntryCache = ZrCreateObjectCache("tag_htbHandleTableEntry", sizeof(HTB_HANDLE_TABLE_ENTRY), 16);
    if (gEntryCache) gCacheFlags |= kCacheFlagEntries;
    gTypeCache = ZrCreateObjectCache("tag_htbTypeInfo", sizeof(HTB_TYPE_INFO), 16);
    if (gTypeCache) gCacheFlags |= kCacheFlagTypes;
    return STATUS_SUCCESS;
}

// Each bit is cleared with its cache, so a second call does nothing.
void HtbpUninitialize() {
    if (gCacheFlags & kCacheFlagEntries) {
        ZrDestroyObjectCache(gEntryCache);
        gEntryCache = nullptr;
        gCacheFlags &= ~kCacheFlagEntries;
    }
    if (gCacheFlags & kCacheFlagTypes) {
        ZrDestroyObjectCache(gTypeCache);
        gTypeCache = nullptr;
        gCacheFlags &= ~kCacheFlagTypes;
    }
}
