/*
 * Keeps the caller's elements in a height-balanced binary tree, ordered by the table's compare
 * routine. A search ends at the matching node or at the parent where a new one would hang;
 * insertion links a node there, deletion unlinks one, and both then walk up the Parent links to
 * restore the balance. The root is the right child of a sentinel inside the table, which ends
 * those walks. Enumeration steps through the nodes in order and needs only the last node returned.
 */
#include "AvlTable.h"

namespace {

// Balance is the height of the right subtree minus that of the left. The same values name sides,
// so -side is the opposite side and a Balance can be compared with a side directly.
constexpr s8 kLeftHeavy = -1;
constexpr s8 kBalanced = 0;
constexpr s8 kRightHeavy = 1;
constexpr u32 kHeaderSize = sizeof(RTL_BALANCED_LINKS);

void* ElementOf(RTL_BALANCED_LINKS* node) { return node + 1; }

RTL_BALANCED_LINKS* Sentinel(RTL_AVL_TABLE* table) { return &table->BalancedRoot; }

// The side of its parent a node hangs on. The sentinel has no left child, so
// the root always counts as a right child.
s8 SideOf(const RTL_BALANCED_LINKS* node) { return node->Parent->LeftChild == node ? kLeftHeavy : kRightHeavy; }

// Returns the parent's link itself, so that assigning to it rehangs the subtree. It must be taken
// while the node still hangs there.
RTL_BALANCED_LINKS*& ChildSlot(RTL_BALANCED_LINKS* node) {
    return node->Parent->LeftChild == node ? node->Parent->LeftChild : node->Parent->RightChild;
}

RTL_BALANCED_LINKS*& Child(RTL_BALANCED_LINKS* node, s8 side) {
    return side == kLeftHeavy ? node->LeftChild : node->RightChild;
}

RTL_BALANCED_LINKS* Leftmost(RTL_BALANCED_LINKS* node) {
    while (node->LeftChild) node = node->LeftChild;
    return node;
}

RTL_BALANCED_LINKS* Rightmost(RTL_BALANCED_LINKS* node) {
    while (node->RightChild) node = node->RightChild;
    return node;
}

// The next node is the leftmost of the right subtree, or else the first ancestor reached from its
// left. Arriving at the sentinel means that node was the last.
RTL_BALANCED_LINKS* Successor(RTL_AVL_TABLE* table, RTL_BALANCED_LINKS* node) {
    if (node->RightChild) return Leftmost(node->RightChild);
    for (;;) {
        RTL_BALANCED_LINKS* parent = node->Parent;
        if (parent == Sentinel(table)) return nullptr;
        if (parent->LeftChild == node) return parent;
        node = parent;
    }
}

RTL_BALANCED_LINKS* Predecessor(RTL_AVL_TABLE* table, RTL_BALANCED_LINKS* node) {
    if (node->LeftChild) return Rightmost(node->LeftChild);
    for (;;) {
        RTL_BALANCED_LINKS* parent = node->Parent;
        // This test must come before the side test: the root is the sentinel's right child, so the
        // sentinel would otherwise be returned as a predecessor.
        if (parent == Sentinel(table)) return nullptr;
        if (parent->RightChild == node) return parent;
        node = parent;
    }
}

TABLE_SEARCH_RESULT FindNodeOrParent(RTL_AVL_TABLE* table, const void* key, RTL_BALANCED_LINKS** nodeOrParent) {
    *nodeOrParent = nullptr;
    if (table->NumberGenericTableElements == 0) return TableEmptyTree;
    RTL_BALANCED_LINKS* node = table->BalancedRoot.RightChild;
    for (;;) {
        // The key is the first argument and the stored element the second, so GenericLessThan
        // sends the search to the left. Any answer but less or greater counts as equal.
        switch (table->CompareRoutine(table, key, ElementOf(node))) {
        case GenericLessThan:
            if (!node->LeftChild) {
                *nodeOrParent = node;
                return TableInsertAsLeft;
            }
            node = node->LeftChild;
            break;
        case GenericGreaterThan:
            if (!node->RightChild) {
                *nodeOrParent = node;
                return TableInsertAsRight;
            }
            node = node->RightChild;
            break;
        default:
            *nodeOrParent = node;
            return TableFoundNode;
        }
    }
}

// Moves a node one level up, over its parent.
void Promote(RTL_BALANCED_LINKS* node) {
    RTL_BALANCED_LINKS* parent = node->Parent;
    RTL_BALANCED_LINKS*& slotInGrandparent = ChildSlot(parent);
    const s8 side = SideOf(node);
    RTL_BALANCED_LINKS* inner = Child(node, static_cast<s8>(-side));
    // The inner subtree lies between the two nodes in order, so it passes from node to parent.
    // With parent 20, its left child 10 and inner 15, node 10 ends on top, 20 at its right and 15
    // at the left of 20.
    Child(parent, side) = inner;
    if (inner) inner->Parent = parent;
    Child(node, static_cast<s8>(-side)) = parent;
    node->Parent = parent->Parent;
    parent->Parent = node;
    slotInGrandparent = node;
}

// Repairs a node whose heavy side (its Balance) has become two levels
// deeper than the other. True when the subtree kept its height, which only
// a delete can lead to.
bool RebalanceNode(RTL_BALANCED_LINKS* node) {
    // The callers leave Balance at the heavy side rather than store a 2, so it names the side to
    // shorten.
    const s8 side = node->Balance;
    RTL_BALANCED_LINKS* child = Child(node, side);
    if (child->Balance == side) {
        Promote(child);
        node->Balance = kBalanced;
        child->Balance = kBalanced;
        return false;
    }
    // The child's subtrees are equally deep, so after one rotation node still leans to side, its
    // Balance unchanged, and child leans the other way.
    if (child->Balance == kBalanced) {
        Promote(child);
        child->Balance = static_cast<s8>(-side);
        return true;
    }
    RTL_BALANCED_LINKS* grandchild = Child(child, static_cast<s8>(-side));
    // The first call lifts grandchild over child, the second over node, which leaves those two as
    // its children.
    Promote(grandchild);
    Promote(grandchild);
    // Node and child each take one subtree of grandchild, and the one with the shallower is left
    // leaning. With side = 1 and grandchild->Balance = 1, node gets the shallower one on its right
    // and becomes -1, while child becomes 0.
    node->Balance = grandchild->Balance == side ? static_cast<s8>(-side) : kBalanced;
    child->Balance = grandchild->Balance == -side ? side : kBalanced;
    grandchild->Balance = kBalanced;
    return false;
}

void RebalanceAfterInsert(RTL_AVL_TABLE* table, RTL_BALANCED_LINKS* node) {
    // The sentinel, reached from its right child, then reads as grown on the
    // other side: the walk stops there and the tree has become one deeper.
    table->BalancedRoot.Balance = kLeftHeavy;
    for (;;) {
        RTL_BALANCED_LINKS* parent = node->Parent;
        const s8 side = SideOf(node);
        if (parent->Balance == kBalanced) {
            // The parent's subtree has grown by one level, so its own parent must be looked at
            // too.
            parent->Balance = side;
            node = parent;
            continue;
        }
        if (parent->Balance != side) {
            parent->Balance = kBalanced;
            if (table->BalancedRoot.Balance == kBalanced) ++table->DepthOfTree;
            return;
        }
        // After an insert the rotation gives the subtree its former height again, so no ancestor
        // needs a change.
        RebalanceNode(parent);
        return;
    }
}

void AdoptChildren(RTL_BALANCED_LINKS* node) {
    if (node->LeftChild) node->LeftChild->Parent = node;
    if (node->RightChild) node->RightChild->Parent = node;
}

// Exchanges the tree positions of a node and a node below it, so that the
// callers' elements never move in memory.
void SwapPositions(RTL_BALANCED_LINKS* upper, RTL_BALANCED_LINKS* lower) {
    RTL_BALANCED_LINKS*& upperSlot = ChildSlot(upper);
    const bool adjacent = lower->Parent == upper;
    // The slot of a direct child lies inside upper, which is overwritten below, so that case is
    // handled apart.
    RTL_BALANCED_LINKS** lowerSlot = adjacent ? nullptr : &ChildSlot(lower);
    const RTL_BALANCED_LINKS saved = *upper;
    upper->Parent = lower->Parent;
    upper->LeftChild = lower->LeftChild;
    upper->RightChild = lower->RightChild;
    upper->Balance = lower->Balance;
    lower->Parent = saved.Parent;
    lower->LeftChild = saved.LeftChild;
    lower->RightChild = saved.RightChild;
    lower->Balance = saved.Balance;
    if (adjacent) {
        // The copied fields make upper its own parent and lower its own child; both links are
        // turned to the other node.
        upper->Parent = lower;
        if (lower->LeftChild == lower)
            lower->LeftChild = upper;
        else
            lower->RightChild = upper;
    } else {
        *lowerSlot = upper;
    }
    upperSlot = lower;
    AdoptChildren(upper);
    AdoptChildren(lower);
}

void Unlink(RTL_AVL_TABLE* table, RTL_BALANCED_LINKS* node) {
    if (node->LeftChild && node->RightChild) {
        // The neighbour from the deeper side keeps the repair work small.
        RTL_BALANCED_LINKS* neighbour =
            node->Balance == kRightHeavy ? Leftmost(node->RightChild) : Rightmost(node->LeftChild);
        SwapPositions(node, neighbour);
    }
    // At most one child is left here: a neighbour from the left subtree has no right child, one
    // from the right subtree no left child.
    RTL_BALANCED_LINKS* child = node->LeftChild ? node->LeftChild : node->RightChild;
    RTL_BALANCED_LINKS* parent = node->Parent;
    // Read before the slot changes, because SideOf compares the parent's link with node.
    s8 side = SideOf(node);
    ChildSlot(node) = child;
    if (child) child->Parent = parent;

    // The subtree of parent on `side` is one shorter; walk up while that
    // shortens parent's own subtree.
    for (;;) {
        if (parent == Sentinel(table)) {
            --table->DepthOfTree;
            return;
        }
        if (parent->Balance == kBalanced) {
            // The other side still has its full depth, so the height of parent's subtree stays the
            // same and the walk can end.
            parent->Balance = static_cast<s8>(-side);
            return;
        }
        if (parent->Balance == side) {
            parent->Balance = kBalanced;
        } else {
            if (RebalanceNode(parent)) return;
            parent = parent->Parent;  // the subtree's new top
        }
        side = SideOf(parent);
        parent = parent->Parent;
    }
}

}  // namespace

NTSTATUS RtlInitializeGenericTableAvl(RTL_AVL_TABLE* table, RTL_AVL_COMPARE_ROUTINE compare,
                                      RTL_AVL_ALLOCATE_ROUTINE allocate, RTL_AVL_FREE_ROUTINE free, void* context) {
    // The zeroed sentinel has no left child, which SideOf and ChildSlot rely on for the root.
    __builtin_memset(table, 0, sizeof(*table));
    table->BalancedRoot.Parent = &table->BalancedRoot;
    table->CompareRoutine = compare;
    table->AllocateRoutine = allocate;
    table->FreeRoutine = free;
    table->TableContext = context;
    return 0;
}

// nodeOrParent and searchResult must come from a search for the same key, with no insert or delete
// since, because the node is linked there without another comparison. An element already present
// is returned as it is, not overwritten.
void* RtlInsertElementGenericTableFullAvl(RTL_AVL_TABLE* table, const void* element, u32 size, bool* newElement,
                                          void* nodeOrParent, TABLE_SEARCH_RESULT searchResult) {
    if (newElement) *newElement = false;
    auto* parent = static_cast<RTL_BALANCED_LINKS*>(nodeOrParent);
    if (searchResult == TableFoundNode) return ElementOf(parent);
    // Keeps size + 32 within 32 bits: 0xFFFFFFDF is the largest size let through.
    if (size > ~0u - kHeaderSize) return nullptr;

    auto* node = static_cast<RTL_BALANCED_LINKS*>(table->AllocateRoutine(table, size + kHeaderSize));
    if (!node) return nullptr;
    __builtin_memset(node, 0, kHeaderSize);
    if (size) __builtin_memcpy(ElementOf(node), element, size);

    if (searchResult == TableEmptyTree) {
        parent = Sentinel(table);
        parent->RightChild = node;
    } else if (searchResult == TableInsertAsLeft) {
        parent->LeftChild = node;
    } else {
        parent->RightChild = node;
    }
    node->Parent = parent;
    ++table->NumberGenericTableElements;
    RebalanceAfterInsert(table, node);
    if (newElement) *newElement = true;
    return ElementOf(node);
}

void* RtlInsertElementGenericTableAvl(RTL_AVL_TABLE* table, const void* element, u32 size, bool* newElement) {
    RTL_BALANCED_LINKS* nodeOrParent;
    const TABLE_SEARCH_RESULT result = FindNodeOrParent(table, element, &nodeOrParent);
    return RtlInsertElementGenericTableFullAvl(table, element, size, newElement, nodeOrParent, result);
}

bool RtlDeleteElementGenericTableAvl(RTL_AVL_TABLE* table, const void* key) {
    RTL_BALANCED_LINKS* node;
    if (FindNodeOrParent(table, key, &node) != TableFoundNode) return false;
    // The cursor names the last element returned: stepping it back keeps the
    // next enumeration call on the element after the deleted one.
    if (table->RestartKey == node) table->RestartKey = Predecessor(table, node);
    ++table->DeleteCount;
    // The cursor had to be moved before this, while the node's links were still in place. Without
    // a predecessor it became null, and the next enumeration starts at the new leftmost node.
    Unlink(table, node);
    --table->NumberGenericTableElements;
    table->OrderedPointer = nullptr;
    table->WhichOrderedElement = 0;
    table->FreeRoutine(table, node);
    return true;
}

void* RtlLookupElementGenericTableAvl(RTL_AVL_TABLE* table, const void* key) {
    RTL_BALANCED_LINKS* node;
    return FindNodeOrParent(table, key, &node) == TableFoundNode ? ElementOf(node) : nullptr;
}

void* RtlLookupElementGenericTableFullAvl(RTL_AVL_TABLE* table, const void* key, void** nodeOrParent,
                                          TABLE_SEARCH_RESULT* searchResult) {
    RTL_BALANCED_LINKS* node;
    *searchResult = FindNodeOrParent(table, key, &node);
    *nodeOrParent = node;
    return *searchResult == TableFoundNode ? ElementOf(node) : nullptr;
}

// The position is a node pointer kept by the caller, null to begin. A delete adjusts only the
// table's RestartKey, so a key kept elsewhere must not name a deleted node.
void* RtlEnumerateGenericTableWithoutSplayingAvl(RTL_AVL_TABLE* table, void** restartKey) {
    if (table->NumberGenericTableElements == 0) return nullptr;
    auto* last = static_cast<RTL_BALANCED_LINKS*>(*restartKey);
    RTL_BALANCED_LINKS* next = last ? Successor(table, last) : Leftmost(table->BalancedRoot.RightChild);
    // At the end the key stays on the last node, so further calls keep
    // answering NULL instead of starting over.
    if (!next) return nullptr;
    *restartKey = next;
    return ElementOf(next);
}

void* RtlEnumerateGenericTableAvl(RTL_AVL_TABLE* table, bool restart) {
    if (restart) table->RestartKey = nullptr;
    void* key = table->RestartKey;
    void* element = RtlEnumerateGenericTableWithoutSplayingAvl(table, &key);
    table->RestartKey = static_cast<RTL_BALANCED_LINKS*>(key);
    return element;
}
