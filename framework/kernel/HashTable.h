// A chained hash table whose hashing, comparison and entry storage belong to
// the caller: each entry starts with its link word. No lock of its own.
#pragma once
#include "../runtime/Types.h"

struct HashTable;
typedef bool (*HashCompareRoutine)(HashTable* table, const void* key, void* entry);
typedef u32 (*HashEnumerateRoutine)(HashTable* table, void* entry, void* context);

struct HashTable {
    u32 PoolType;
    u32 PoolTag;
    u32 BucketCount;  // a power of two
    u32 Mask;
    HashCompareRoutine Compare;
    void* Buckets[1];  // BucketCount heads follow the header
};

struct HashTableEnumContext {
    u32 Bucket;
    void* Next;
};

constexpr u32 kHashEnumContinue = 1;
constexpr u32 kHashEnumRestart = 2;

NTSTATUS HashTableCreate(HashTable** table, HashCompareRoutine compare, u32 poolType, u32 bucketCount, u32 poolTag);
void HashTableDestroy(HashTable* table);
void* HashTableLookup(HashTable* table, u32 hash, const void* key);
void* HashTableLookupNext(HashTable* table, void* entry);
void HashTableInsert(HashTable* table, u32 hash, void* entry);
void HashTableRemove(HashTable* table, u32 hash, void* entry);
void* HashTableRemoveFirst(HashTable* table);
void HashTableEnumerate(HashTable* table, HashEnumerateRoutine callback, void* context);
void HashTableEnumStart(HashTable* table, HashTableEnumContext* context);
void* HashTableEnumNext(HashTable* table, HashTableEnumContext* context);
