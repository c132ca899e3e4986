// String map: collection type 12, a 64-bucket hash table whose entries map a
// key to a list of values; every operation stores a string as key and value,
// so the map is a set of strings. Bulk changes are all or nothing. Uses the
// sleeping allocator only: never called with interrupts disabled.
#pragma once
#include "EvCollection.h"
#include "kernel/CountedString.h"
#include "kernel/HashTable.h"
#include "kernel/PushLock.h"

struct EV_STRING_MAP_VALUE {
    LIST_ENTRY Links;
    STRING String;
    // bytes follow
};

struct EV_STRING_MAP_ENTRY {
    EV_STRING_MAP_ENTRY* ChainLink;
    u32 Hash;
    STRING Key;
    LIST_ENTRY Values;
    // key bytes follow
};

struct EvStringMapCollection {
    PushLock Lock;
    HashTable* Table;
};

NTSTATUS EvpStrMapCreate(EV_COLLECTION* collection);
void EvpStrMapDestroy(EV_COLLECTION* collection);
bool EvpStrMapMatch(EV_COLLECTION* collection, const void* bytes, u32 size);
NTSTATUS EvpStrMapAddItem(EV_COLLECTION* collection, const void* bytes, u32 size);
NTSTATUS EvpStrMapRemoveItem(EV_COLLECTION* collection, const void* bytes, u32 size);
NTSTATUS EvpStrMapAddRemoveItems(EV_COLLECTION* collection, const void* removeRecords, u32 removeSize,
                                 const void* addRecords, u32 addSize);
NTSTATUS EvpStrMapClear(EV_COLLECTION* collection);
NTSTATUS EvpStrMapUpdate(EV_COLLECTION* collection, const void* records, u32 size);
NTSTATUS EvpStrMapGetContent(EV_COLLECTION* collection, void* buffer, u32 bufferSize, u32* needed);
