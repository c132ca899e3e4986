// Wildcard mask sets: collection types 8 and 9 (plain), 13 (path mode) and
// 15 (directory-prefix rule in the locked match), on a mask tree; every
// stored mask is also kept as its own text.
#pragma once
#include "EvCollection.h"
#include "EvSpinRwLock.h"
#include "MaskTree.h"
#include "kernel/PushLock.h"

constexpr u32 EV_MASK_SET_PLAIN = 0;
constexpr u32 EV_MASK_SET_PATH_MODE = 2;
constexpr u32 EV_MASK_SET_PREFIX_RULE = 4;

struct EvMaskCollection {
    u32 Flags;
    PushLock Lock;
    SpinRwLock SpinWord;
    MASK_TREE* Tree;
};

NTSTATUS EvpMaskSetCreate(EV_COLLECTION* collection, u32 flags);
void EvpMaskSetDestroy(EV_COLLECTION* collection);
bool EvpMaskSetMatch(EV_COLLECTION* collection, const void* probe, u32 size);
bool EvpMaskSetMatchIrqSafe(EV_COLLECTION* collection, const void* probe, u32 size);
// Either form; *status says why a false is no answer (work bound, memory).
bool EvpMaskSetMatchEx(EV_COLLECTION* collection, const void* probe, u32 size, bool interruptSafe,
                       NTSTATUS* status);
NTSTATUS EvpMaskSetAddItem(EV_COLLECTION* collection, const void* pattern, u32 size);
NTSTATUS EvpMaskSetRemoveItem(EV_COLLECTION* collection, const void* pattern, u32 size);
NTSTATUS EvpMaskSetAddRemoveItems(EV_COLLECTION* collection, const void* removeRecords, u32 removeSize,
                                  const void* addRecords, u32 addSize);
NTSTATUS EvpMaskSetClear(EV_COLLECTION* collection);
NTSTATUS EvpMaskSetUpdate(EV_COLLECTION* collection, const void* records, u32 size);
NTSTATUS EvpMaskSetGetContent(EV_COLLECTION* collection, void* buffer, u32 bufferSize, u32* needed);
