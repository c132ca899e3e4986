/*
 * Keeps one shared entry per distinct buffer content in an AVL table. An add finds or inserts the
 * entry, counts one on it and one on the block it holds, and hands out the table's own element; a
 * release takes both back and deletes the element at zero. The set's push lock guards the table
 * and the counts. The node cache serves all sets, so it must exist before the first add and
 * outlive the last set.
 */
#include "BufferRefCollection.h"

#include "../ZrObjectCache.h"
#include "runtime/NtStatus.h"
#include "runtime/BugCheck.h"
#include "runtime/DebugCounters.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"

namespace {

constexpr u64 kBugEntryCount = 18;
// The table places its links in front of the element, so a node needs room for both, and
// EntryOfNode steps over the links.
constexpr u32 kNodeSize = sizeof(RTL_BALANCED_LINKS) + sizeof(BUFFER_REF_COLLECTION_ENTRY);
ZR_OBJECT_CACHE* gEntryCache;

BUFFER_REF_COLLECTION_ENTRY* EntryOfNode(void* node) {
    return reinterpret_cast<BUFFER_REF_COLLECTION_ENTRY*>(static_cast<u8*>(node) + sizeof(RTL_BALANCED_LINKS));
}

// Orders by hash, then size, then bytes, so contents are read only when the first two agree: with
// equal hashes, 3 bytes sort before 5 whatever they hold. Two empty buffers are equal.
RTL_GENERIC_COMPARE_RESULTS Compare(RTL_AVL_TABLE*, const void* first, const void* second) {
    auto* a = static_cast<const BUFFER_REF_COLLECTION_ENTRY*>(first);
    auto* b = static_cast<const BUFFER_REF_COLLECTION_ENTRY*>(second);
    if (a->Hash != b->Hash) return a->Hash < b->Hash ? GenericLessThan : GenericGreaterThan;
    if (a->BufferRef == b->BufferRef) return GenericEqual;
    u32 sa = ZrGetBufferRefSize(a->BufferRef), sb = ZrGetBufferRefSize(b->BufferRef);
    if (sa != sb) return sa < sb ? GenericLessThan : GenericGreaterThan;
    int order = sa ? __builtin_memcmp(ZrGetBufferRefData(a->BufferRef), ZrGetBufferRefData(b->BufferRef), sa) : 0;
    if (order == 0) return GenericEqual;
    return order < 0 ? GenericLessThan : GenericGreaterThan;
}

void* AllocateNode(RTL_AVL_TABLE*, u32 size) {
    if (size > kNodeSize || !gEntryCache) return nullptr;
    return ZrAllocateFromCache(gEntryCache, false);
}

void FreeNode(RTL_AVL_TABLE*, void* node) {
    BUFFER_REF_COLLECTION_ENTRY* entry = EntryOfNode(node);
    // The table calls this during a deletion, so the count must be brought to 0 beforehand.
    if (entry->ReferenceCount != 0) hobix::BugCheck(hobix::kBugLibraryContract, kBugEntryCount, reinterpret_cast<u64>(entry));
    ZrFreeToCache(gEntryCache, node);
}

}  // namespace

u32 BufferRefCollectionHash(const void* data, u32 size) {
    const u8* bytes = static_cast<const u8*>(data);
    u32 h = 0;
    // Bytes are sign-extended and the sum wraps at 32 bits: for 01 FF, h is 1, then 0x1003F - 1 =
    // 0x1003E. Empty input gives 0.
    for (u32 i = 0; i < size; ++i) h = h * 0x1003Fu + static_cast<u32>(static_cast<s32>(static_cast<s8>(bytes[i])));
    return h;
}

NTSTATUS InitializeBufferRefCollectionCache() {
    gEntryCache = ZrCreateObjectCache("tag_string_collection_item", kNodeSize, 16);
    return gEntryCache ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void UninitializeBufferRefCollectionCache() {
    ZrDestroyObjectCache(gEntryCache);
    gEntryCache = nullptr;
}

NTSTATUS InitializeBufferRefCollection(BUFFER_REF_COLLECTION** out) {
    auto* set = static_cast<BUFFER_REF_COLLECTION*>(hobix::MemAllocZeroed(sizeof(BUFFER_REF_COLLECTION)));
    if (!set) return STATUS_INSUFFICIENT_RESOURCES;
    PushLockInitialize(&set->Lock);
    hobix::DebugCounters::Instance().CountPushLock(&set->Lock);
    RtlInitializeGenericTableAvl(&set->Table, Compare, AllocateNode, FreeNode, set);
    *out = set;
    return STATUS_SUCCESS;
}

BUFFER_REF_COLLECTION_ENTRY* AddItemBufferRefCollection(BUFFER_REF_COLLECTION* set, ZR_BUFFER_REF* buffer) {
    // The count starts at 0, so a new entry and one found by content are both raised by the same
    // increment below.
    BUFFER_REF_COLLECTION_ENTRY probe = {
        BufferRefCollectionHash(ZrGetBufferRefData(buffer), ZrGetBufferRefSize(buffer)), 0, buffer};
    PushLockLockExclusive(&set->Lock);
    auto* entry = static_cast<BUFFER_REF_COLLECTION_ENTRY*>(
        RtlInsertElementGenericTableAvl(&set->Table, &probe, sizeof(probe), nullptr));
    if (entry) {
        // Counts on the entry's block, which for equal content may be an earlier buffer than the
        // argument. The caller's own reference to buffer is not consumed.
        ZrReferenceBufferRef(entry->BufferRef);
        ++entry->ReferenceCount;
    }
    PushLockUnlock(&set->Lock);
    if (!entry)
        LogError("DEXIL: ", "%s(): The item with BufferRef 0x%px could not be added into the table!\n",
                 "AddItemBufferRefCollection", buffer);
    return entry;
}

NTSTATUS ReleaseItemBufferRefCollection(BUFFER_REF_COLLECTION* set, BUFFER_REF_COLLECTION_ENTRY* entry) {
    NTSTATUS status = STATUS_SUCCESS;
    PushLockLockExclusive(&set->Lock);
    if (entry->ReferenceCount < 1) {
        PushLockUnlock(&set->Lock);
        hobix::BugCheck(hobix::kBugLibraryContract, kBugEntryCount, reinterpret_cast<u64>(entry));
    }
    // Read now, because the deletion below may free the entry.
    ZR_BUFFER_REF* buffer = entry->BufferRef;
    if (--entry->ReferenceCount == 0) {
        // The entry is the table's own element: a copy keys the deletion,
        // which still compares block contents, so the reference goes after.
        BUFFER_REF_COLLECTION_ENTRY key = *entry;
        if (!RtlDeleteElementGenericTableAvl(&set->Table, &key)) status = STATUS_NOT_FOUND;
    }
    ZrDereferenceBufferRef(buffer);
    PushLockUnlock(&set->Lock);
    return status;
}

// Takes no reference: the block is certain to last only until the caller's add is released.
ZR_BUFFER_REF* GetBufferRefItemCollection(BUFFER_REF_COLLECTION_ENTRY* entry) {
    return entry ? entry->BufferRef : nullptr;
}

NTSTATUS RemoveAllItemsBufferRefCollection(BUFFER_REF_COLLECTION* set) {
    PushLockLockExclusive(&set->Lock);
    // Restarts at the first element on each pass, so deleting inside the loop cannot upset the
    // enumeration.
    while (auto* entry = static_cast<BUFFER_REF_COLLECTION_ENTRY*>(RtlEnumerateGenericTableAvl(&set->Table, true))) {
        if (entry->ReferenceCount < 1) {
            PushLockUnlock(&set->Lock);
            hobix::BugCheck(hobix::kBugLibraryContract, kBugEntryCount, reinterpret_cast<u64>(entry));
        }
        // An entry added 3 times holds 3 block references, returned in one call below. Entry
        // pointers still held by callers are dead afterwards.
        u32 count = static_cast<u32>(entry->ReferenceCount);
        entry->ReferenceCount = 0;
        BUFFER_REF_COLLECTION_ENTRY key = *entry;
        RtlDeleteElementGenericTableAvl(&set->Table, &key);
        ZrDereferenceBufferRefEx(key.BufferRef, count);
    }
    PushLockUnlock(&set->Lock);
    return STATUS_SUCCESS;
}

// The lock is freed with the set, so no other thread may still be using it.
void UninitializeBufferRefCollection(BUFFER_REF_COLLECTION* set) {
    RemoveAllItemsBufferRefCollection(set);
    hobix::DebugCounters::Instance().UncountPushLock(&set->Lock);
    hobix::MemFree(set);
}
