// Short-string sets: collection types 17 (case-insensitive) and 18
// (case-sensitive), at most three strings in fixed slots of the storage.
#pragma once
#include "EvCollection.h"
#include "EvSpinRwLock.h"
#include "kernel/PushLock.h"

constexpr u32 EV_SMALL_STRING_SLOTS = 3;
constexpr u32 EV_SMALL_STRING_INLINE = 68;
constexpr u32 EV_SMALL_STRING_CASE_INSENSITIVE = 0x1;

struct EV_SMALL_STRING_SLOT {
    u16 Length;
    u16 MaximumLength;
    char* Buffer;  // NULL: free slot; the inline bytes or a separate buffer
    u32 Hash;
    char Inline[EV_SMALL_STRING_INLINE];
};

struct EvSmallStringCollection {
    u32 Flags;
    SpinRwLock SpinWord;
    PushLock Lock;
    u32 SlotCount;
    u32 FreeSlots;
    EV_SMALL_STRING_SLOT Slots[EV_SMALL_STRING_SLOTS];
};

NTSTATUS EvpSmallStrSetCreate(EV_COLLECTION* collection, u32 caseInsensitive);
void EvpSmallStrSetDestroy(EV_COLLECTION* collection);
bool EvpSmallStrSetMatch(EV_COLLECTION* collection, const void* bytes, u32 size, bool interruptSafe);
NTSTATUS EvpSmallStrSetAddItem(EV_COLLECTION* collection, const void* bytes, u32 size);
NTSTATUS EvpSmallStrSetRemoveItem(EV_COLLECTION* collection, const void* bytes, u32 size);
NTSTATUS EvpSmallStrSetAddRemoveItems(EV_COLLECTION* collection, const void* removeRecords, u32 removeSize,
                                      const void* addRecords, u32 addSize);
NTSTATUS EvpSmallStrSetClear(EV_COLLECTION* collection);
NTSTATUS EvpSmallStrSetUpdate(EV_COLLECTION* collection, const void* records, u32 size);
NTSTATUS EvpSmallStrSetGetContent(EV_COLLECTION* collection, void* buffer, u32 bufferSize, u32* needed);
NTSTATUS EvpSmallStrSetInsert(EV_COLLECTION* collection, const void* bytes, u32 size, bool lockHeld);
NTSTATUS EvpSmallStrSetDelete(EV_COLLECTION* collection, const void* bytes, u32 size, bool lockHeld);

// The sampling hash; the empty string hashes to 0.
u32 EvpSmallStrSetHash(const u8* s, u32 n);
