// Opaque 64-bit handles for reference-counted objects, one table per client
// connection; the table holds one reference on each object through the
// routines its type supplies.
#pragma once
#include "kernel/HashTable.h"
#include "kernel/ListEntry.h"
#include "kernel/PushLock.h"

typedef void (*HTB_REFERENCE_ROUTINE)(void* object);
typedef void (*HTB_REFERENCE_ROUTINE_EX)(void* context, void* object);

struct HTB_TYPE_DESCRIPTOR {
    u32 TypeId;
    HTB_REFERENCE_ROUTINE Reference;
    HTB_REFERENCE_ROUTINE Dereference;
};

struct HTB_TYPE_DESCRIPTOR_EX {
    u64 TypeId;
    void* Context;
    HTB_REFERENCE_ROUTINE_EX Reference;
    HTB_REFERENCE_ROUTINE_EX Dereference;
};

struct HTB_TYPE_INFO {
    LIST_ENTRY Link;
    HTB_REFERENCE_ROUTINE Reference;
    HTB_REFERENCE_ROUTINE Dereference;
    u64 TypeId;
    void* Context;
    HTB_REFERENCE_ROUTINE_EX ReferenceEx;
    HTB_REFERENCE_ROUTINE_EX DereferenceEx;
};

struct HTB_HANDLE_TABLE_ENTRY {
    HTB_HANDLE_TABLE_ENTRY* Link;  // hash chain, or a private list while closing
    u64 Handle;
    HTB_TYPE_INFO* Type;
    void* Object;
};

constexpr u32 HTB_TABLE_CLOSED = 0x1;

struct HTB_HANDLE_TABLE {
    PushLock Lock;
    LIST_ENTRY Types;
    HashTable* Handles;
    u32 Flags;
};

NTSTATUS HtbCreateHandleTable(HTB_HANDLE_TABLE** out);
void HtbDestroyHandleTable(HTB_HANDLE_TABLE* table);
NTSTATUS HtbRegisterType(HTB_HANDLE_TABLE* table, const HTB_TYPE_DESCRIPTOR* descriptor);
NTSTATUS HtbRegisterTypeEx(HTB_HANDLE_TABLE* table, const HTB_TYPE_DESCRIPTOR_EX* descriptor);
NTSTATUS HtbCreateHandle(HTB_HANDLE_TABLE* table, void* object, u32 typeId, u64* handle);
NTSTATUS HtbReferenceObjectByHandle(HTB_HANDLE_TABLE* table, u64 handle, u32 typeId, void** object);
NTSTATUS HtbCloseHandle(HTB_HANDLE_TABLE* table, u64 handle);
NTSTATUS HtbCloseHandlesOfType(HTB_HANDLE_TABLE* table, u32 typeId);
void HtbCloseTable(HTB_HANDLE_TABLE* table);

// Library start-up step and its teardown.
NTSTATUS HtbpInitialize();
void HtbpUninitialize();

// The handle of a sequence value and a type id, and its bucket hash.
u64 HtbpMakeHandle(u64 sequence, u32 typeId);
u32 HtbpHandleHash(u64 handle);
