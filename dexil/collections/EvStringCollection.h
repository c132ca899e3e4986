// String sets: collection types 6 (case-insensitive), 7 (case-sensitive) and
// 16 (case-insensitive, probed with a list of strings), in an AVL table
// ordered by hash, length and bytes.
#pragma once
#include "EvCollection.h"
#include "EvSpinRwLock.h"
#include "kernel/AvlTable.h"
#include "kernel/PushLock.h"

constexpr u32 EV_STRING_SET_CASE_INSENSITIVE = 0x1;

// Stored by value in a table node, or built on the stack as a probe; a case-sensitive match points
// Buffer at the caller's bytes instead of a copy.
struct EV_STRING_ELEMENT {
    // Compared first, so a probe must be hashed from the same form of the bytes as the stored
    // strings.
    u32 Hash;
    u16 Length;
    u16 MaximumLength;
    char* Buffer;  // owned copy, upper-cased in case-insensitive sets
};

struct EvStringCollection {
    // Set at creation and not changed afterwards, so it is read without a lock.
    u32 Flags;
    SpinRwLock SpinWord;
    // Writers take this before SpinWord, so two of them do not compete for the spin word.
    PushLock Lock;
    RTL_AVL_TABLE Table;
};

NTSTATUS EvpStrSetCreate(EV_COLLECTION* collection, u32 caseInsensitive);
void EvpStrSetDestroy(EV_COLLECTION* collection);
bool EvpStrSetMatch(EV_COLLECTION* collection, const void* bytes, u32 size);
bool EvpStrListSetMatch(EV_COLLECTION* collection, const void* probe, u32 size);
bool EvpStrSetMatchIrqSafe(EV_COLLECTION* collection, const void* bytes, u32 size);
bool EvpStrListSetMatchIrqSafe(EV_COLLECTION* collection, const void* probe, u32 size);
NTSTATUS EvpStrSetAddItem(EV_COLLECTION* collection, const void* bytes, u32 size);
NTSTATUS EvpStrSetRemoveItem(EV_COLLECTION* collection, const void* bytes, u32 size);
NTSTATUS EvpStrSetAddRemoveItems(EV_COLLECTION* collection, const void* removeRecords, u32 removeSize,
                                 const void* addRecords, u32 addSize);
NTSTATUS EvpStrSetClear(EV_COLLECTION* collection);
NTSTATUS EvpStrSetUpdate(EV_COLLECTION* collection, const void* records, u32 size);
NTSTATUS EvpStrSetGetContent(EV_COLLECTION* collection, void* buffer, u32 bufferSize, u32* needed);
NTSTATUS EvpInitStringCollectionItems();
void EvpUninitStringCollectionItems();
