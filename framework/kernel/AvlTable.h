// The generic AVL table of the Windows run-time library, in its documented
// x64 layout. The routines take and return pointers to the caller's element,
// which follows a 32-byte links header in every node. No lock of its own.
#pragma once
#include "../runtime/Types.h"

struct RTL_BALANCED_LINKS {
    RTL_BALANCED_LINKS* Parent;
    RTL_BALANCED_LINKS* LeftChild;
    RTL_BALANCED_LINKS* RightChild;
    s8 Balance;
    u8 Reserved[3];
};
static_assert(sizeof(RTL_BALANCED_LINKS) == 32, "node header is 32 bytes");

enum RTL_GENERIC_COMPARE_RESULTS : u32 { GenericLessThan = 0, GenericGreaterThan = 1, GenericEqual = 2 };
enum TABLE_SEARCH_RESULT : u32 { TableEmptyTree = 0, TableFoundNode = 1, TableInsertAsLeft = 2, TableInsertAsRight = 3 };

struct RTL_AVL_TABLE;
typedef RTL_GENERIC_COMPARE_RESULTS (*RTL_AVL_COMPARE_ROUTINE)(RTL_AVL_TABLE* table, const void* first,
                                                                const void* second);
typedef void* (*RTL_AVL_ALLOCATE_ROUTINE)(RTL_AVL_TABLE* table, u32 size);
typedef void (*RTL_AVL_FREE_ROUTINE)(RTL_AVL_TABLE* table, void* block);

struct RTL_AVL_TABLE {
    RTL_BALANCED_LINKS BalancedRoot;  // sentinel: parent = itself, right child = root
    void* OrderedPointer;
    u32 WhichOrderedElement;
    u32 NumberGenericTableElements;
    u32 DepthOfTree;
    RTL_BALANCED_LINKS* RestartKey;
    u32 DeleteCount;
    RTL_AVL_COMPARE_ROUTINE CompareRoutine;
    RTL_AVL_ALLOCATE_ROUTINE AllocateRoutine;
    RTL_AVL_FREE_ROUTINE FreeRoutine;
    void* TableContext;
};

NTSTATUS RtlInitializeGenericTableAvl(RTL_AVL_TABLE* table, RTL_AVL_COMPARE_ROUTINE compare,
                                      RTL_AVL_ALLOCATE_ROUTINE allocate, RTL_AVL_FREE_ROUTINE free, void* context);
void* RtlInsertElementGenericTableAvl(RTL_AVL_TABLE* table, const void* element, u32 size, bool* newElement);
void* RtlInsertElementGenericTableFullAvl(RTL_AVL_TABLE* table, const void* element, u32 size, bool* newElement,
                                          void* nodeOrParent, TABLE_SEARCH_RESULT searchResult);
bool RtlDeleteElementGenericTableAvl(RTL_AVL_TABLE* table, const void* key);
void* RtlLookupElementGenericTableAvl(RTL_AVL_TABLE* table, const void* key);
// Lookup that also gives the search result and the node or would-be parent,
// for RtlInsertElementGenericTableFullAvl.
void* RtlLookupElementGenericTableFullAvl(RTL_AVL_TABLE* table, const void* key, void** nodeOrParent,
                                          TABLE_SEARCH_RESULT* searchResult);
void* RtlEnumerateGenericTableAvl(RTL_AVL_TABLE* table, bool restart);
void* RtlEnumerateGenericTableWithoutSplayingAvl(RTL_AVL_TABLE* table, void** restartKey);
inline u32 RtlNumberGenericTableElementsAvl(const RTL_AVL_TABLE* table) { return table->NumberGenericTableElements; }
