/*
 * Keeps a set of wildcard masks in a mask tree and tells whether a probe matches one of them. A
 * stored mask is a private heap copy that serves as both key and value of the tree, so removal and
 * listing work on the mask's own text. Changes hold the push lock exclusively and, inside it, the
 * spin word's writer section. The locked match takes just the push lock and the interrupt-safe
 * match just the spin word, so a writer that skipped either would race with one kind of reader.
 * Pattern copies are allocated before the writer section is entered.
 */
#include "EvMaskCollection.h"

#include "../ZrMemory.h"
#include "runtime/NtStatus.h"
#include "EvRecordList.h"
#include "runtime/DebugCounters.h"

namespace {

EvMaskCollection* Storage(EV_COLLECTION* collection) { return static_cast<EvMaskCollection*>(collection->Storage); }

// Only path mode is passed to the tree; the prefix rule is applied on this side, by
// EvpMaskSetRunMatch.
u32 TreeFlags(u32 storageFlags) { return (storageFlags & EV_MASK_SET_PATH_MODE) ? MASK_TREE_FLAG_PATH_MODE : 0; }

// One no-wait block: the counted string, then the bytes.
STRING* EvpMaskSetCopyPattern(const void* bytes, u32 size) {
    // Length is a u16, so 65535 is the largest size it can hold. An empty pattern also gives
    // nullptr, which callers report like a failed allocation.
    if (size == 0 || size > EV_MAX_ITEM_LENGTH) return nullptr;
    auto* copy = static_cast<STRING*>(ZrAllocNoWait(sizeof(STRING) + static_cast<u64>(size)));
    if (!copy) return nullptr;
    copy->Length = copy->MaximumLength = static_cast<u16>(size);
    // The bytes lie directly behind the header, so a single free of the header releases both.
    copy->Buffer = reinterpret_cast<char*>(copy + 1);
    __builtin_memcpy(copy->Buffer, bytes, size);
    return copy;
}

// A failing status that joins nothing and frees nothing; the new copy of a failed insert is freed
// by EvpMaskSetInsertCopy.
NTSTATUS EvpMaskSetMergeCallback(u64, u64) { return STATUS_DUPLICATE_OBJECTID; }

// Decides whether one stored copy goes. Argument 0 accepts any value, which is how EvpMaskSetClear
// empties the tree; otherwise it points to a STRING that must be equal in length and bytes. Masks
// are compared as text, not by what they match: removing "*.tmp" keeps "*.TMP" and "a*.tmp".
bool EvpMaskSetReleaseCallback(u64 value, u64 argument) {
    auto* stored = reinterpret_cast<STRING*>(value);
    auto* given = reinterpret_cast<const STRING*>(argument);
    if (given && !(given->Length == stored->Length &&
                   __builtin_memcmp(given->Buffer, stored->Buffer, given->Length) == 0))
        return false;
    hobix::MemFree(stored);
    return true;
}

struct EvMaskMatchContext {
    STRING Probe;
    // Either 0 or the full probe length; a partial prefix is never recorded.
    u32 PrefixLength;
    u8 Found;
};

bool EvpMaskSetFoundCallback(void* context, u64, u8* stop) {
    // One hit settles membership, so the walk is asked to stop here.
    static_cast<EvMaskMatchContext*>(context)->Found = 1;
    *stop = 1;
    return true;
}

// A probe that leads into a stored mask and ends where the mask has a '/'
// (or where the node's segment ends) counts as a match of type 15.
void EvpMaskSetPrefixCallback(void* context, MASK_TREE_NODE*, const STRING* segment, u32 offset) {
    auto* match = static_cast<EvMaskMatchContext*>(context);
    u32 l = match->Probe.Length;
    // An offset beyond the probe would make the unsigned l - offset wrap to a huge length.
    if (!segment || offset > l) return;
    u32 r = l - offset;
    // r is the part of the probe still to be compared. The segment must be at least that long,
    // which also bounds the memcmp below.
    if (r < 2 || segment->Length < r || match->PrefixLength == l) return;
    if (__builtin_memcmp(segment->Buffer, match->Probe.Buffer + offset, r) != 0) return;
    // With probe "/usr" at offset 0 and segment "/usr/lib/", r is 4 and Buffer[4] is '/', so the
    // prefix counts; probe "/us" finds 'r' there and does not. Testing the length first keeps
    // Buffer[r] inside the segment.
    if (segment->Length == r || segment->Buffer[r] == '/') match->PrefixLength = l;
}

NTSTATUS EvpMaskSetNewTree(u32 storageFlags, MASK_TREE** tree) {
    NTSTATUS status = MaskTreeCreate(tree, EvpMaskSetMergeCallback, EvpMaskSetReleaseCallback);
    // Set before the first insert, so a tree built by EvpMaskSetUpdate follows the same mode as
    // the one it replaces.
    if (NT_SUCCESS(status)) MaskTreeSetFlags(*tree, TreeFlags(storageFlags));
    return status;
}

// Takes ownership of copy in both outcomes: the tree holds it on success, and it is freed here on
// failure. Callers must not touch it afterwards.
NTSTATUS EvpMaskSetInsertCopy(MASK_TREE* tree, STRING* copy) {
    NTSTATUS status = MaskTreeInsert(tree, copy, reinterpret_cast<u64>(copy));
    if (!NT_SUCCESS(status)) hobix::MemFree(copy);
    return status;
}

struct EvMaskWriteContext {
    EvContentWriter Writer;
};

bool EvpMaskSetWriteItem(void* context, u64 value, const STRING*, u32, u32) {
    if (!value) return true;
    auto* pattern = reinterpret_cast<const STRING*>(value);
    // Returns true even when the record did not fit, so Needed goes on adding up the full size.
    EvpWriteRecord(&static_cast<EvMaskWriteContext*>(context)->Writer, pattern->Buffer, pattern->Length);
    return true;
}

// A walk that was cut off at its work bound or went short of memory has no
// answer: its false is reported with the walk's status.
bool EvpMaskSetRunMatch(EvMaskCollection* storage, EvMaskMatchContext* context, bool prefixRule, NTSTATUS* status) {
    *status = MaskTreeMatch(storage->Tree, &context->Probe, EvpMaskSetFoundCallback, context,
                            prefixRule ? EvpMaskSetPrefixCallback : nullptr);
    // A hit is a valid answer whatever status the stopped walk returned.
    if (context->Found) {
        *status = STATUS_SUCCESS;
        return true;
    }
    // A prefix recorded before the walk failed is not used.
    if (!NT_SUCCESS(*status)) return false;
    // The prefix rule needs two probe bytes at least; an empty probe, for
    // which nothing can be recorded, does not match.
    return prefixRule && context->Probe.Length != 0 && context->PrefixLength == context->Probe.Length;
}

// Changes the set with a copy of pattern: change(storage, copy) returns the
// status and runs under the push lock and inside the writer section; it
// takes the copy (clearing it) or leaves it to be freed once both are
// dropped.
template <typename Change>
NTSTATUS ChangeWithPattern(EV_COLLECTION* collection, const void* pattern, u32 size, Change change) {
    if (size > EV_MAX_ITEM_LENGTH) return STATUS_INVALID_PARAMETER;
    STRING* copy = EvpMaskSetCopyPattern(pattern, size);
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    EvMaskCollection* storage = Storage(collection);
    // The push lock comes first and the spin word second, so the short spin section never waits
    // for the push lock.
    PushLockLockExclusive(&storage->Lock);
    EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
    NTSTATUS status = change(storage, copy);
    EvpLeaveWriterSection(&storage->SpinWord, section);
    PushLockUnlock(&storage->Lock);
    // Only a copy that change left behind is still set here.
    hobix::MemFree(copy);
    return status;
}

}  // namespace

NTSTATUS EvpMaskSetCreate(EV_COLLECTION* collection, u32 flags) {
    auto* storage = static_cast<EvMaskCollection*>(ZrAllocNoWaitZeroed(sizeof(EvMaskCollection)));
    if (!storage) return STATUS_INSUFFICIENT_RESOURCES;
    // The tree is made before the lock is set up, so a failure has just the storage to free and
    // collection->Storage stays untouched.
    NTSTATUS status = EvpMaskSetNewTree(flags, &storage->Tree);
    if (!NT_SUCCESS(status)) {
        hobix::MemFree(storage);
        return status;
    }
    storage->Flags = flags;
    PushLockInitialize(&storage->Lock);
    hobix::DebugCounters::Instance().CountPushLock(&storage->Lock);
    storage->SpinWord = 0;
    collection->Storage = storage;
    return STATUS_SUCCESS;
}

// Takes neither lock, so no other call may still be using the set. A second call finds Storage
// cleared and does nothing.
void EvpMaskSetDestroy(EV_COLLECTION* collection) {
    EvMaskCollection* storage = Storage(collection);
    if (!storage) return;
    MaskTreeDestroy(storage->Tree);
    hobix::DebugCounters::Instance().UncountPushLock(&storage->Lock);
    hobix::MemFree(storage);
    collection->Storage = nullptr;
}

// Common path of both match forms. An oversized probe is a definite no, reported with
// STATUS_SUCCESS.
bool EvpMaskSetMatchEx(EV_COLLECTION* collection, const void* probe, u32 size, bool interruptSafe,
                       NTSTATUS* status) {
    *status = STATUS_SUCCESS;
    if (size > EV_MAX_ITEM_LENGTH) return false;
    EvMaskCollection* storage = Storage(collection);
    // The probe is not copied: the caller's bytes must stay valid during the walk. The cast is
    // needed because Buffer is not const.
    EvMaskMatchContext context = {{static_cast<u16>(size), static_cast<u16>(size),
                                   static_cast<char*>(const_cast<void*>(probe))},
                                  0, 0};
    // This form never applies the prefix rule, so the same probe can match in the locked form and
    // fail here.
    if (interruptSafe) {
        EvSpinSection section = EvpEnterReaderSection(&storage->SpinWord);
        bool found = EvpMaskSetRunMatch(storage, &context, false, status);
        EvpLeaveReaderSection(&storage->SpinWord, section);
        return found;
    }
    PushLockAcquireShared(&storage->Lock, true);
    bool found = EvpMaskSetRunMatch(storage, &context, (storage->Flags & EV_MASK_SET_PREFIX_RULE) != 0, status);
    PushLockRelease(&storage->Lock);
    return found;
}

// Drops the status, so an unfinished walk looks like a plain no; callers that must tell them apart
// use EvpMaskSetMatchEx.
bool EvpMaskSetMatch(EV_COLLECTION* collection, const void* probe, u32 size) {
    NTSTATUS status;
    return EvpMaskSetMatchEx(collection, probe, size, false, &status);
}

bool EvpMaskSetMatchIrqSafe(EV_COLLECTION* collection, const void* probe, u32 size) {
    NTSTATUS status;
    return EvpMaskSetMatchEx(collection, probe, size, true, &status);
}

NTSTATUS EvpMaskSetAddItem(EV_COLLECTION* collection, const void* pattern, u32 size) {
    return ChangeWithPattern(collection, pattern, size, [](EvMaskCollection* storage, STRING*& copy) {
        // The tree keeps the copy, or frees it on failure.
        const NTSTATUS status = EvpMaskSetInsertCopy(storage->Tree, copy);
        // Cleared on failure too, or ChangeWithPattern would free the copy a second time.
        copy = nullptr;
        return status;
    });
}

NTSTATUS EvpMaskSetRemoveItem(EV_COLLECTION* collection, const void* pattern, u32 size) {
    return ChangeWithPattern(collection, pattern, size, [](EvMaskCollection* storage, STRING*& copy) {
        // The copy is only an argument for the release callback to compare with and stays owned by
        // ChangeWithPattern. The result is success even if nothing was equal.
        MaskTreeRemoveAll(storage->Tree, reinterpret_cast<u64>(copy));
        return STATUS_SUCCESS;
    });
}

NTSTATUS EvpMaskSetAddRemoveItems(EV_COLLECTION* collection, const void* removeRecords, u32 removeSize,
                                  const void* addRecords, u32 addSize) {
    // Both lists are checked before any change, so a malformed one leaves the set as it was.
    if (!EvpCheckRecordList(removeRecords, removeSize) || !EvpCheckRecordList(addRecords, addSize))
        return STATUS_INVALID_PARAMETER;
    EvMaskCollection* storage = Storage(collection);
    NTSTATUS status = STATUS_SUCCESS;
    PushLockLockExclusive(&storage->Lock);
    EvRecordCursor cursor = {static_cast<const u8*>(removeRecords), removeSize, 0};
    const u8* bytes;
    u32 length;
    // Removals run first, so a mask named in both lists ends up stored. Each record gets its own
    // writer section: interrupt-safe matches can see the states in between, locked matches cannot.
    // A failure ends the call but keeps the changes already made.
    while (NT_SUCCESS(status) && EvpNextRecord(&cursor, &bytes, &length)) {
        STRING* copy = EvpMaskSetCopyPattern(bytes, length);
        if (!copy) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
        MaskTreeRemoveAll(storage->Tree, reinterpret_cast<u64>(copy));
        EvpLeaveWriterSection(&storage->SpinWord, section);
        hobix::MemFree(copy);
    }
    cursor = {static_cast<const u8*>(addRecords), addSize, 0};
    while (NT_SUCCESS(status) && EvpNextRecord(&cursor, &bytes, &length)) {
        STRING* copy = EvpMaskSetCopyPattern(bytes, length);
        if (!copy) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
        status = EvpMaskSetInsertCopy(storage->Tree, copy);
        EvpLeaveWriterSection(&storage->SpinWord, section);
    }
    PushLockUnlock(&storage->Lock);
    return status;
}

NTSTATUS EvpMaskSetClear(EV_COLLECTION* collection) {
    EvMaskCollection* storage = Storage(collection);
    PushLockLockExclusive(&storage->Lock);
    EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
    MaskTreeRemoveAll(storage->Tree, 0);
    EvpLeaveWriterSection(&storage->SpinWord, section);
    PushLockUnlock(&storage->Lock);
    return STATUS_SUCCESS;
}

// Builds a complete new tree without holding a lock and then swaps the pointer, so a failure on
// any record leaves the old contents in force and readers see either the old set or the new one.
NTSTATUS EvpMaskSetUpdate(EV_COLLECTION* collection, const void* records, u32 size) {
    if (!EvpCheckRecordList(records, size)) return STATUS_INVALID_PARAMETER;
    EvMaskCollection* storage = Storage(collection);
    MASK_TREE* tree;
    NTSTATUS status = EvpMaskSetNewTree(storage->Flags, &tree);
    if (!NT_SUCCESS(status)) return status;
    EvRecordCursor cursor = {static_cast<const u8*>(records), size, 0};
    const u8* bytes;
    u32 length;
    while (EvpNextRecord(&cursor, &bytes, &length)) {
        STRING* copy = EvpMaskSetCopyPattern(bytes, length);
        status = copy ? EvpMaskSetInsertCopy(tree, copy) : STATUS_INSUFFICIENT_RESOURCES;
        if (!NT_SUCCESS(status)) {
            // Drops the masks inserted so far; the copy that failed is already freed.
            MaskTreeDestroy(tree);
            return status;
        }
    }
    PushLockLockExclusive(&storage->Lock);
    EvSpinSection section = EvpEnterWriterSection(&storage->SpinWord);
    MASK_TREE* old = storage->Tree;
    storage->Tree = tree;
    EvpLeaveWriterSection(&storage->SpinWord, section);
    PushLockUnlock(&storage->Lock);
    // Matches read storage->Tree only under a lock, so once both locks were held exclusively no
    // reader can still be walking the old tree.
    MaskTreeDestroy(old);
    return STATUS_SUCCESS;
}

NTSTATUS EvpMaskSetGetContent(EV_COLLECTION* collection, void* buffer, u32 bufferSize, u32* needed) {
    EvMaskCollection* storage = Storage(collection);
    EvMaskWriteContext context = {EvpContentWriter(buffer, bufferSize)};
    // The shared push lock is enough, since tree changes hold it exclusively.
    PushLockAcquireShared(&storage->Lock, true);
    MaskTreeEnumerate(storage->Tree, EvpMaskSetWriteItem, &context);
    PushLockRelease(&storage->Lock);
    *needed = static_cast<u32>(context.Writer.Needed);
    return context.Writer.Status;
}
