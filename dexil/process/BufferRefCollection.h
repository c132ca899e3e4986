// The set of environment blocks shared between processes: each distinct block
// is kept once, as a buffer reference counted by the processes that use it.
#pragma once
#include "../ZrReferences.h"
#include "kernel/AvlTable.h"
#include "kernel/PushLock.h"

struct BUFFER_REF_COLLECTION_ENTRY {
    u32 Hash;
    s32 ReferenceCount;
    ZR_BUFFER_REF* BufferRef;
};

struct BUFFER_REF_COLLECTION {
    PushLock Lock;
    RTL_AVL_TABLE Table;
};

// The entry cache, made at tracker start-up and destroyed at its teardown.
NTSTATUS InitializeBufferRefCollectionCache();
void UninitializeBufferRefCollectionCache();

NTSTATUS InitializeBufferRefCollection(BUFFER_REF_COLLECTION** out);
// The caller keeps its own reference to buffer and drops it when done.
BUFFER_REF_COLLECTION_ENTRY* AddItemBufferRefCollection(BUFFER_REF_COLLECTION* set, ZR_BUFFER_REF* buffer);
NTSTATUS ReleaseItemBufferRefCollection(BUFFER_REF_COLLECTION* set, BUFFER_REF_COLLECTION_ENTRY* entry);
ZR_BUFFER_REF* GetBufferRefItemCollection(BUFFER_REF_COLLECTION_ENTRY* entry);
NTSTATUS RemoveAllItemsBufferRefCollection(BUFFER_REF_COLLECTION* set);
void UninitializeBufferRefCollection(BUFFER_REF_COLLECTION* set);

u32 BufferRefCollectionHash(const void* data, u32 size);
