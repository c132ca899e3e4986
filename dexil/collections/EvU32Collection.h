// Sorted sets of u32 values: collection types 2 (any values), 4 (process ids)
// and 5 (thread ids). Id collections are purged when their id goes away.
#pragma once
#include "EvCollection.h"
#include "EvSortedVector.h"
#include "EvSpinRwLock.h"
#include "kernel/PushLock.h"

constexpr u32 EV_U32_KIND_PLAIN = 0;
constexpr u32 EV_U32_KIND_PID = 1;
constexpr u32 EV_U32_KIND_TID = 4;

struct EvUint32Collection {
    LIST_ENTRY Links;  // on the id-collection list (kinds 1 and 4)
    u32 Kind;
    SpinRwLock SpinWord;
    PushLock Lock;
    EV_VECTOR<u32>* Values;
};

NTSTATUS EvpU32SetCreate(EV_COLLECTION* collection, u32 kind);
void EvpU32SetDestroy(EV_COLLECTION* collection);
bool EvpU32SetMatch(EV_COLLECTION* collection, u32 value);
bool EvpU32SetMatchIrqSafe(EV_COLLECTION* collection, u32 value);
NTSTATUS EvpU32SetAddItem(EV_COLLECTION* collection, u32 value);
NTSTATUS EvpU32SetRemoveItem(EV_COLLECTION* collection, u32 value);
NTSTATUS EvpU32SetAddRemoveItems(EV_COLLECTION* collection, const u32* removeValues, u32 removeCount,
                                 const u32* addValues, u32 addCount);
NTSTATUS EvpU32SetClear(EV_COLLECTION* collection);
NTSTATUS EvpU32SetUpdate(EV_COLLECTION* collection, const u32* values, u32 count);
NTSTATUS EvpU32SetGetContent(EV_COLLECTION* collection, void* buffer, u32 bufferSize, u32* needed);
void EvpRemovePidFromCollections(u32 pid);
void EvpRemoveTidFromCollections(u32 tid);
void EvpInitUint32Collections();
void EvpUninitUint32Collections();
