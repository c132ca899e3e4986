/*
 * Keeps a small set of strings in a fixed number of slots and finds them by linear scan, comparing
 * hash and length before bytes. Prepare first turns the input into an image, upcased when the set
 * ignores case, and ChangeSlots then applies it to the slots. A non-null Buffer marks a slot as
 * used; it points to the slot's inline bytes or to a heap block the slot owns. Writers hold the
 * push lock and the spin word's writer section together, because locked matches take only the
 * former and interrupt-safe matches only the latter.
 */
#include "EvSmallStringCollection.h"

#include "../ZrMemory.h"
#include "runtime/NtStatus.h"
#include "EvRecordList.h"
#include "kernel/CountedString.h"
#include "runtime/DebugCounters.h"

namespace {

EvSmallStringCollection* Storage(EV_COLLECTION* collection) {
    return static_cast<EvSmallStringCollection*>(collection->Storage);
}

bool IsCaseInsensitive(const EvSmallStringCollection* storage) {
    return (storage->Flags & EV_SMALL_STRING_CASE_INSENSITIVE) != 0;
}

// A prepared string: bytes to store or compare, and whether they are a
// separate buffer owned by the image.
struct SmallImage {
    u16 Length;
    // Points to Inline, to Owned or to the caller's bytes. As it can point into the image itself,
    // an image must be passed by reference and not copied.
    const char* Bytes;
    // Set only for a copy longer than the inline space; the insert clears it when a slot takes the
    // block over.
    char* Owned;
    u32 Hash;
    char Inline[EV_SMALL_STRING_INLINE];
};

// Insert forces a copy, while the other two compare the caller's bytes directly unless the set
// ignores case. LockedMatch also selects the allocator for long copies.
enum class Purpose { Insert, Delete, LockedMatch };

NTSTATUS Prepare(const EvSmallStringCollection* storage, const void* bytes, u32 size, Purpose purpose,
                 SmallImage* image) {
    image->Length = static_cast<u16>(size);
    image->Owned = nullptr;
    bool upcase = IsCaseInsensitive(storage);
    // A stored string must outlive the caller's buffer, and upcasing must not write into it.
    if (purpose == Purpose::Insert || upcase) {
        char* target = image->Inline;
        // A string of exactly the inline size still needs no heap block.
        if (size > EV_SMALL_STRING_INLINE) {
            target = static_cast<char*>(purpose == Purpose::LockedMatch ? hobix::MemAlloc(size) : ZrAllocNoWait(size));
            if (!target) return STATUS_INSUFFICIENT_RESOURCES;
            image->Owned = target;
        }
        if (size) __builtin_memcpy(target, bytes, size);
        if (upcase)
            for (u32 i = 0; i < size; ++i) target[i] = RtlUpperChar(target[i]);
        image->Bytes = target;
    } else {
        image->Bytes = static_cast<const char*>(bytes);
    }
    // Hashed after upcasing, so "Ab" and "AB" get the same hash in a set that ignores case.
    image->Hash = EvpSmallStrSetHash(reinterpret_cast<const u8*>(image->Bytes), size);
    return STATUS_SUCCESS;
}

// The Buffer test must stay: a zeroed slot has hash 0 and length 0, just like the image of an
// empty string, and would otherwise match it.
bool SlotEquals(const EV_SMALL_STRING_SLOT& slot, const SmallImage& image) {
    return slot.Buffer && slot.Hash == image.Hash && slot.Length == image.Length &&
           (image.Length == 0 || __builtin_memcmp(slot.Buffer, image.Bytes, image.Length) == 0);
}

void ReleaseSlot(EvSmallStringCollection* storage, EV_SMALL_STRING_SLOT& slot) {
    if (slot.Buffer != slot.Inline) hobix::MemFree(slot.Buffer);
    slot.Buffer = nullptr;
    slot.Hash = 0;
    // Atomic because insert and delete read the count before they take a lock.
    __atomic_add_fetch(&storage->FreeSlots, 1, __ATOMIC_RELAXED);
}

// Needs exclusive access to the slots: callers hold both locks, or are destroying the set.
void ClearSlots(EvSmallStringCollection* storage) {
    for (auto& slot : storage->Slots)
        if (slot.Buffer) ReleaseSlot(storage, slot);
    __atomic_store_n(&storage->FreeSlots, storage->SlotCount, __ATOMIC_RELAXED);
}

// Changes the slots with the image of bytes: change(image) returns the
// status and runs inside the spin word's writer section, under the push lock
// unless the caller holds it; the image's own copy, unless change took it,
// is freed once both are dropped.
template <typename Change>
NTSTATUS ChangeSlots(EvSmallStringCollection* storage, const void* bytes, u32 size, Purpose purpose, bool lockHeld,
                     Change change) {
    SmallImage image;
    // Runs before the writer section, so no allocation happens inside it. On failure nothing is
    // owned and no lock has been taken.
    NTSTATUS status = Prepare(storage, bytes, size, purpose, &image);
    if (!NT_SUCCESS(status)) return status;
    // Batch callers already hold the push lock and must not take it again; the spin section is
    // entered here in either case.
    if (!lockHeld) PushLockLockExclusive(&storage->Lock);
    EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
    status = change(image);
    EvpLeaveWriterSection(&storage->SpinWord, section);
    if (!lockHeld) PushLockUnlock(&storage->Lock);
    // Still set only if the image has a heap copy that no slot took.
    hobix::MemFree(image.Owned);
    return status;
}

// Needs the push lock held exclusively and a list already checked. It stops at the first failure
// and keeps earlier changes; removing an absent string counts as a failure, with STATUS_NOT_FOUND.
NTSTATUS ForEachRecord(EV_COLLECTION* collection, const void* records, u32 size, bool insert) {
    EvRecordCursor cursor = {static_cast<const u8*>(records), size, 0};
    const u8* bytes;
    u32 length;
    while (EvpNextRecord(&cursor, &bytes, &length)) {
        NTSTATUS status = insert ? EvpSmallStrSetInsert(collection, bytes, length, true)
                                 : EvpSmallStrSetDelete(collection, bytes, length, true);
        if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Walks back from the last byte in steps of two. An odd byte adds its left neighbour shifted by
// the low four bits, an even one adds the byte at half the index. "abc" gives 97 + (98 << 3) =
// 881, and "ab" gives 97 + 97 = 194. Some bytes may not be read at all, so equal hashes still need
// the byte comparison in SlotEquals.
u32 EvpSmallStrSetHash(const u8* s, u32 n) {
    if (n == 0) return 0;
    // Bytes from 0x80 up are sign-extended and the sum wraps at 32 bits. Stored and probed strings
    // must use this same arithmetic.
    u32 h = static_cast<u32>(static_cast<s32>(static_cast<s8>(s[0])));
    // The index is signed because an even length steps from 1 to -1; an unsigned one would wrap
    // and run on.
    for (s64 i = static_cast<s64>(n) - 1; i > 0; i -= 2) {
        u8 c = s[i];
        if (c & 1)
            h += static_cast<u32>(static_cast<s32>(static_cast<s8>(s[i - 1]))) << (c & 15);
        else
            h += static_cast<u32>(static_cast<s32>(static_cast<s8>(s[i / 2])));
    }
    return h;
}

NTSTATUS EvpSmallStrSetCreate(EV_COLLECTION* collection, u32 caseInsensitive) {
    // Zeroed memory leaves every Buffer null, which is what makes the slots free.
    auto* storage = static_cast<EvSmallStringCollection*>(ZrAllocNoWaitZeroed(sizeof(EvSmallStringCollection)));
    if (!storage) return STATUS_INSUFFICIENT_RESOURCES;
    storage->Flags = caseInsensitive ? EV_SMALL_STRING_CASE_INSENSITIVE : 0;
    storage->SlotCount = storage->FreeSlots = EV_SMALL_STRING_SLOTS;
    PushLockInitialize(&storage->Lock);
    hobix::DebugCounters::Instance().CountPushLock(&storage->Lock);
    storage->SpinWord = 0;
    collection->Storage = storage;
    return STATUS_SUCCESS;
}

// Takes no lock, so the set must no longer be in use. Clearing the slots first releases their heap
// blocks.
void EvpSmallStrSetDestroy(EV_COLLECTION* collection) {
    EvSmallStringCollection* storage = Storage(collection);
    if (!storage) return;
    ClearSlots(storage);
    hobix::DebugCounters::Instance().UncountPushLock(&storage->Lock);
    hobix::MemFree(storage);
    collection->Storage = nullptr;
}

// Does not look for an equal string: inserting "a" twice uses two slots, and one delete releases
// one of them.
NTSTATUS EvpSmallStrSetInsert(EV_COLLECTION* collection, const void* bytes, u32 size, bool lockHeld) {
    if (size > EV_MAX_ITEM_LENGTH) return STATUS_INVALID_PARAMETER;
    EvSmallStringCollection* storage = Storage(collection);
    // A cheap early exit without a lock; the count can change before the lock is taken, so it is
    // tested again inside.
    if (__atomic_load_n(&storage->FreeSlots, __ATOMIC_RELAXED) == 0) return STATUS_INSUFFICIENT_RESOURCES;
    return ChangeSlots(storage, bytes, size, Purpose::Insert, lockHeld, [storage](SmallImage& image) {
        if (storage->FreeSlots == 0) return STATUS_INSUFFICIENT_RESOURCES;
        for (auto& slot : storage->Slots) {
            if (slot.Buffer) continue;
            slot.Length = slot.MaximumLength = image.Length;
            slot.Hash = image.Hash;
            if (image.Owned) {
                slot.Buffer = image.Owned;
                // The slot owns the block now; without this, ChangeSlots would free it under the
                // slot.
                image.Owned = nullptr;
            } else {
                // No heap copy means the length fits the inline space, so this copy stays within
                // the slot.
                if (image.Length) __builtin_memcpy(slot.Inline, image.Bytes, image.Length);
                slot.Buffer = slot.Inline;
            }
            __atomic_sub_fetch(&storage->FreeSlots, 1, __ATOMIC_RELAXED);
            return STATUS_SUCCESS;
        }
        return STATUS_INSUFFICIENT_RESOURCES;
    });
}

NTSTATUS EvpSmallStrSetDelete(EV_COLLECTION* collection, const void* bytes, u32 size, bool lockHeld) {
    if (size > EV_MAX_ITEM_LENGTH) return STATUS_INVALID_PARAMETER;
    EvSmallStringCollection* storage = Storage(collection);
    // An empty set is answered without preparing an image.
    if (__atomic_load_n(&storage->FreeSlots, __ATOMIC_RELAXED) == storage->SlotCount) return STATUS_NOT_FOUND;
    return ChangeSlots(storage, bytes, size, Purpose::Delete, lockHeld, [storage](SmallImage& image) {
        for (auto& slot : storage->Slots) {
            if (!SlotEquals(slot, image)) continue;
            ReleaseSlot(storage, slot);
            return STATUS_SUCCESS;
        }
        return STATUS_NOT_FOUND;
    });
}

// The interrupt-safe form searches only case-sensitive sets, where Prepare uses the caller's bytes
// and allocates nothing. A false can also mean that the string was too long or that memory ran
// out, as no status is returned.
bool EvpSmallStrSetMatch(EV_COLLECTION* collection, const void* bytes, u32 size, bool interruptSafe) {
    if (size > EV_MAX_ITEM_LENGTH) return false;
    EvSmallStringCollection* storage = Storage(collection);
    // No copy can be made with interrupts disabled.
    if (interruptSafe && IsCaseInsensitive(storage)) return false;
    SmallImage image;
    if (!NT_SUCCESS(Prepare(storage, bytes, size, Purpose::LockedMatch, &image))) return false;
    bool found = false;
    EvSpinSection section;
    if (interruptSafe)
        section = EvpEnterReaderSection(&storage->SpinWord);
    else
        PushLockAcquireShared(&storage->Lock, true);
    // Deletes leave gaps, so the scan cannot end at the first free slot.
    for (auto& slot : storage->Slots) {
        if (SlotEquals(slot, image)) {
            found = true;
            break;
        }
    }
    if (interruptSafe)
        EvpLeaveReaderSection(&storage->SpinWord, section);
    else
        PushLockRelease(&storage->Lock);
    hobix::MemFree(image.Owned);
    return found;
}

NTSTATUS EvpSmallStrSetAddItem(EV_COLLECTION* collection, const void* bytes, u32 size) {
    return EvpSmallStrSetInsert(collection, bytes, size, false);
}

NTSTATUS EvpSmallStrSetRemoveItem(EV_COLLECTION* collection, const void* bytes, u32 size) {
    return EvpSmallStrSetDelete(collection, bytes, size, false);
}

// Removals come first and free slots for the additions, so a full set can exchange "a" for "b". If
// a removal fails, nothing is added. The push lock spans both lists, which hides the steps between
// from locked matches but not from interrupt-safe ones.
NTSTATUS EvpSmallStrSetAddRemoveItems(EV_COLLECTION* collection, const void* removeRecords, u32 removeSize,
                                      const void* addRecords, u32 addSize) {
    if (!EvpCheckRecordList(removeRecords, removeSize) || !EvpCheckRecordList(addRecords, addSize))
        return STATUS_INVALID_PARAMETER;
    EvSmallStringCollection* storage = Storage(collection);
    PushLockLockExclusive(&storage->Lock);
    NTSTATUS status = ForEachRecord(collection, removeRecords, removeSize, false);
    if (NT_SUCCESS(status)) status = ForEachRecord(collection, addRecords, addSize, true);
    PushLockUnlock(&storage->Lock);
    return status;
}

NTSTATUS EvpSmallStrSetClear(EV_COLLECTION* collection) {
    EvSmallStringCollection* storage = Storage(collection);
    PushLockLockExclusive(&storage->Lock);
    EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
    ClearSlots(storage);
    EvpLeaveWriterSection(&storage->SpinWord, section);
    PushLockUnlock(&storage->Lock);
    return STATUS_SUCCESS;
}

// Clears the set and refills it in place: if an insert fails, the old strings are gone and those
// inserted so far remain. A NULL list just empties the set.
NTSTATUS EvpSmallStrSetUpdate(EV_COLLECTION* collection, const void* records, u32 size) {
    if (!EvpCheckRecordList(records, size)) return STATUS_INVALID_PARAMETER;
    EvSmallStringCollection* storage = Storage(collection);
    PushLockLockExclusive(&storage->Lock);
    EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
    ClearSlots(storage);
    // Left before the refill because each insert enters its own writer section; an interrupt-safe
    // match can therefore find the set empty or partly filled.
    EvpLeaveWriterSection(&storage->SpinWord, section);
    NTSTATUS status = ForEachRecord(collection, records, size, true);
    PushLockUnlock(&storage->Lock);
    return status;
}

// Writes strings in slot order and in stored form, so upcased if the set ignores case. "ab" and
// "c" need (4 + 2) + (4 + 1) = 11 bytes; a NULL buffer only yields that size, with
// STATUS_BUFFER_TOO_SMALL.
NTSTATUS EvpSmallStrSetGetContent(EV_COLLECTION* collection, void* buffer, u32 bufferSize, u32* needed) {
    EvSmallStringCollection* storage = Storage(collection);
    EvContentWriter writer = EvpContentWriter(buffer, bufferSize);
    PushLockAcquireShared(&storage->Lock, true);
    for (auto& slot : storage->Slots)
        if (slot.Buffer) EvpWriteRecord(&writer, slot.Buffer, slot.Length);
    PushLockRelease(&storage->Lock);
    *needed = static_cast<u32>(writer.Needed);
    return writer.Status;
}
