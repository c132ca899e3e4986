/*
 * Keeps caller-owned entries in singly linked bucket chains threaded through the entries
 * themselves, so inserting and removing allocate nothing. The caller passes the same hash to
 * insert, lookup and remove, because its low bits pick the one chain that is searched. Destroying
 * the table frees only the header and its heads, so entries still linked stay the caller's to
 * drain and free.
 */
#include "HashTable.h"

#include "../runtime/Memory.h"
#include "../runtime/NtStatus.h"
#include "PoolType.h"

namespace {

// The link word is the entry's first pointer.
void*& Link(void* entry) { return *static_cast<void**>(entry); }
}  // namespace

// The struct already holds one head, so 64 buckets add 63 pointers. The count must be a nonzero
// power of two, or count - 1 (63 here) is no usable mask. Zeroed memory is what makes each chain
// start empty.
NTSTATUS HashTableCreate(HashTable** table, HashCompareRoutine compare, u32 poolType, u32 bucketCount, u32 poolTag) {
    const u64 size = sizeof(HashTable) + (static_cast<u64>(bucketCount) - 1) * sizeof(void*);
    auto* created = static_cast<HashTable*>(hobix::PoolAllocZeroed(poolType, size));
    if (!created) return STATUS_INSUFFICIENT_RESOURCES;
    created->PoolType = poolType;
    created->PoolTag = poolTag;
    created->BucketCount = bucketCount;
    created->Mask = bucketCount - 1;
    created->Compare = compare;
    *table = created;
    return 0;
}

void HashTableDestroy(HashTable* table) { hobix::MemFree(table); }

void* HashTableLookup(HashTable* table, u32 hash, const void* key) {
    for (void* entry = table->Buckets[hash & table->Mask]; entry; entry = Link(entry)) {
        if (table->Compare(table, key, entry)) return entry;
    }
    return nullptr;
}

// Passes the entry itself as the key, so Compare must accept an entry in that place too.
void* HashTableLookupNext(HashTable* table, void* entry) {
    for (void* candidate = Link(entry); candidate; candidate = Link(candidate)) {
        if (table->Compare(table, entry, candidate)) return candidate;
    }
    return nullptr;
}

// Duplicates are not checked for; the newest entry goes in front and is found first.
void HashTableInsert(HashTable* table, u32 hash, void* entry) {
    void*& head = table->Buckets[hash & table->Mask];
    Link(entry) = head;
    head = entry;
}

void HashTableRemove(HashTable* table, u32 hash, void* entry) {
    // Walks the slots that lead to entries, so unlinking the head and a later entry is the same
    // store.
    for (void** link = &table->Buckets[hash & table->Mask]; *link; link = &Link(*link)) {
        if (*link == entry) {
            *link = Link(entry);
            return;
        }
    }
}

void* HashTableRemoveFirst(HashTable* table) {
    for (u32 i = 0; i < table->BucketCount; ++i) {
        if (void* entry = table->Buckets[i]) {
            table->Buckets[i] = Link(entry);
            return entry;
        }
    }
    return nullptr;
}

void HashTableEnumerate(HashTable* table, HashEnumerateRoutine callback, void* context) {
restart:
    for (u32 i = 0; i < table->BucketCount; ++i) {
        for (void* entry = table->Buckets[i]; entry;) {
            // The callback may remove or free the entry it is given.
            void* next = Link(entry);
            const u32 result = callback(table, entry, context);
            // Needed when the callback removed the saved successor; entries already seen are
            // visited again.
            if (result == kHashEnumRestart) goto restart;
            if (result != kHashEnumContinue) return;
            entry = next;
        }
    }
}

void HashTableEnumStart(HashTable* table, HashTableEnumContext* context) {
    context->Bucket = 0;
    context->Next = table->Buckets[0];
}

void* HashTableEnumNext(HashTable* table, HashTableEnumContext* context) {
    while (!context->Next) {
        if (context->Bucket + 1 >= table->BucketCount) {
            // Parks the cursor past the end, so further calls return null again.
            context->Bucket = table->BucketCount;
            return nullptr;
        }
        context->Next = table->Buckets[++context->Bucket];
    }
    void* entry = context->Next;
    // Remember the successor now, so the caller may remove the entry.
    context->Next = Link(entry);
    return entry;
}
