// Collections: the typed sets that conditions and process scopes test, the
// global registry by GUID, and the one set of operations that dispatches to
// the storage of each type. The registry takes a push lock (process
// context); membership tests take only the storage's own lock.
#pragma once
#include "EvCollection.h"

constexpr u32 EV_COLLECTION_TYPE_U32 = 2;
constexpr u32 EV_COLLECTION_TYPE_U64 = 3;
constexpr u32 EV_COLLECTION_TYPE_PID = 4;
constexpr u32 EV_COLLECTION_TYPE_TID = 5;
constexpr u32 EV_COLLECTION_TYPE_STRING_CI = 6;
constexpr u32 EV_COLLECTION_TYPE_STRING = 7;
constexpr u32 EV_COLLECTION_TYPE_MASK = 8;
constexpr u32 EV_COLLECTION_TYPE_MASK_ALIAS = 9;
constexpr u32 EV_COLLECTION_TYPE_STRING_MAP = 12;
constexpr u32 EV_COLLECTION_TYPE_PATH_MASK = 13;
constexpr u32 EV_COLLECTION_TYPE_U128 = 14;
constexpr u32 EV_COLLECTION_TYPE_PREFIX_MASK = 15;
constexpr u32 EV_COLLECTION_TYPE_STRING_LIST = 16;
constexpr u32 EV_COLLECTION_TYPE_SHORT_STRING_CI = 17;
constexpr u32 EV_COLLECTION_TYPE_SHORT_STRING = 18;
constexpr u32 EV_COLLECTION_TYPE_LAST = 18;

constexpr u32 EV_OBJECT_TYPE_COLLECTION = 0x7A720004;

const EV_GUID* EvGetCollectionGuid(EV_COLLECTION* collection);
u32 EvGetCollectionIndex(EV_COLLECTION* collection);
u32 EvGetCollectionFlags(EV_COLLECTION* collection);
u32 EvGetCollectionType(EV_COLLECTION* collection);
NTSTATUS EvCreateCollection(u32 type, u32 flags, EV_COLLECTION** out);
NTSTATUS EvRegisterCollection(EV_COLLECTION* collection, const EV_GUID* guid);
NTSTATUS EvUnregisterCollection(EV_COLLECTION* collection);
NTSTATUS EvOpenCollection(const EV_GUID* guid, u32 type, EV_COLLECTION** out);
void EvReferenceCollection(EV_COLLECTION* collection);
// Process context: the storage's destruction may sleep.
void EvDereferenceCollection(EV_COLLECTION* collection);

bool EvMatchCollection(EV_COLLECTION* collection, const void* item, u32 size);
bool EvMatchCollectionVariant(EV_COLLECTION* collection, const void* item, u32 size);
// The membership test of both forms with its failure: a status other than
// success means the answer could not be found (a mask walk cut off at its
// work bound, or short of memory) and the false result is not an answer.
bool EvpMatchCollectionEx(EV_COLLECTION* collection, const void* item, u32 size, bool interruptSafe,
                          NTSTATUS* status);

NTSTATUS EvAddItemCollection(EV_COLLECTION* collection, const void* item, u32 size);
NTSTATUS EvRemoveItemCollection(EV_COLLECTION* collection, const void* item, u32 size);
NTSTATUS EvAddRemoveItemsCollection(EV_COLLECTION* collection, const void* first, u64 firstSize, const void* second,
                                    u64 secondSize);
NTSTATUS EvAddRemoveItemsUniformCollection(EV_COLLECTION* collection, const void* first, u32 firstSize,
                                           const void* second, u32 secondSize);
NTSTATUS EvClearCollection(EV_COLLECTION* collection);
NTSTATUS EvUpdateCollection(EV_COLLECTION* collection, const void* records, u64 size);
NTSTATUS EvUpdateUniformCollection(EV_COLLECTION* collection, const void* items, u32 size);
NTSTATUS EvGetContentCollection(EV_COLLECTION* collection, void* buffer, u32 size, u32* needed);
NTSTATUS EvGetContentUniformCollection(EV_COLLECTION* collection, void* buffer, u32 size, u32* needed);
NTSTATUS EvUnimplementedCollectionOperation(EV_COLLECTION* collection);

NTSTATUS EvpInitCollections();
// Sleeps until every collection is destroyed.
void EvpUninitCollections();
