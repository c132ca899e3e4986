// A tree of wildcard masks, each with a caller value, matched against a text
// in one walk. Masks share the nodes of their common leading segments.
// '?' matches one character, '*' any run; in path mode '*' and '?' do not
// match '/', while '**' matches any run including '/'.
#pragma once
#include "kernel/CountedString.h"
#include "runtime/Types.h"

struct ZR_OBJECT_CACHE;

constexpr u32 MASK_TREE_FLAG_PATH_MODE = 0x4;

constexpr u32 MASK_NODE_HAS_VALUE = 0x1;
constexpr u32 MASK_NODE_STAR = 0x2;
constexpr u32 MASK_NODE_QUESTION = 0x4;
constexpr u32 MASK_NODE_DOUBLE_STAR = 0x8;
constexpr u32 MASK_NODE_STAR_KINDS = MASK_NODE_STAR | MASK_NODE_DOUBLE_STAR;

// Upper bound of the work of one match: every node visit or retry counts
// MASK_TREE_STEP_WORK, every byte compared or scanned one. A star-heavy mask
// set could otherwise make one match backtrack combinatorially, and matches
// run with interrupts disabled. The bound leaves room for a 200-byte path
// against 10,000 masks that all begin with a star.
constexpr u64 MASK_TREE_STEP_WORK = 32;
constexpr u64 MASK_TREE_MATCH_WORK_LIMIT = 1ull << 22;

struct MASK_TREE_NODE {
    MASK_TREE_NODE* Parent;  // only for the first node of a child chain
    MASK_TREE_NODE* FirstChild;
    MASK_TREE_NODE* NextSibling;
    MASK_TREE_NODE* PrevSibling;
    STRING* Segment;  // text inline after the node, or NULL
    u32 Flags;
    u64 Value;
};

typedef NTSTATUS (*MASK_TREE_MERGE_CALLBACK)(u64 oldValue, u64 newValue);
// argument 0: the value goes in any case; otherwise true lets it go.
typedef bool (*MASK_TREE_RELEASE_CALLBACK)(u64 value, u64 argument);
typedef bool (*MASK_TREE_FOUND_CALLBACK)(void* context, u64 value, u8* stop);
typedef void (*MASK_TREE_VISIT_CALLBACK)(void* context, MASK_TREE_NODE* node, const STRING* segment, u32 offset);
typedef bool (*MASK_TREE_ENUM_CALLBACK)(void* context, u64 value, const STRING* text, u32 depth, u32 reserved);

struct MASK_TREE {
    char Tag[8];  // "TSOS"
    MASK_TREE_NODE* Root;
    MASK_TREE_MERGE_CALLBACK Merge;
    MASK_TREE_RELEASE_CALLBACK Release;
    ZR_OBJECT_CACHE* WorkItemCache;
    u32 Flags;
};

// May sleep (creates the tree's work-item cache).
NTSTATUS MaskTreeCreate(MASK_TREE** tree, MASK_TREE_MERGE_CALLBACK merge, MASK_TREE_RELEASE_CALLBACK release);
NTSTATUS MaskTreeSetFlags(MASK_TREE* tree, u32 flags);
// Never sleeps.
NTSTATUS MaskTreeInsert(MASK_TREE* tree, const STRING* mask, u64 value);
// Never sleeps. STATUS_SUCCESS when the walk ended, STATUS_QUOTA_EXCEEDED when
// it was cut off at MASK_TREE_MATCH_WORK_LIMIT, STATUS_INSUFFICIENT_RESOURCES
// when a branch had to be dropped for want of memory and the walk was not
// stopped by a find (masks not reported by then count as not matching).
NTSTATUS MaskTreeMatch(MASK_TREE* tree, const STRING* text, MASK_TREE_FOUND_CALLBACK found, void* context,
                       MASK_TREE_VISIT_CALLBACK visit);
// Never sleeps.
void MaskTreeRemoveAll(MASK_TREE* tree, u64 argument);
// May sleep.
void MaskTreeDestroy(MASK_TREE* tree);
void MaskTreeEnumerate(MASK_TREE* tree, MASK_TREE_ENUM_CALLBACK callback, void* context);
