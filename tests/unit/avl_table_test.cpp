// The generic AVL table: structure after every operation, cursor behaviour
// across deletes, and allocation through the table's own routines.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "kernel/AvlTable.h"

namespace {

// Drives the table through its Rtl calls and checks links, balances, counters and cursors directly
// in its memory. The fixture passes a NodeHeap as the table's context, so the allocation callbacks
// can record, refuse and verify blocks. CheckAgainst compares the table with a map from key to
// element address, and the random model test runs it after each step. Fixed cases then cover
// rotation, node layout, failed allocation and deletes under a standing cursor. Items are ordered
// by key alone, so value shows which insert's data a node holds.
struct Item {
    int key;
    int value;
};

// The element starts right after the links header, so node + 1 is its Item. Pass real nodes only:
// the sentinel in the table header has no Item behind it.
int KeyOf(RTL_BALANCED_LINKS* node) { return reinterpret_cast<Item*>(node + 1)->key; }

// Compares instead of subtracting, which could overflow for keys far apart. A probe matches
// whatever its value is.
RTL_GENERIC_COMPARE_RESULTS CompareItems(RTL_AVL_TABLE*, const void* first, const void* second) {
    const int a = static_cast<const Item*>(first)->key, b = static_cast<const Item*>(second)->key;
    return a < b ? GenericLessThan : a > b ? GenericGreaterThan : GenericEqual;
}

// Node memory handed out and taken back through the table's routines.
struct NodeHeap {
    // Blocks handed out and not yet given back; there must be one per element.
    std::set<void*> live;
    // Records refused requests too, as the size is stored before failNext is looked at.
    std::vector<u32> requestedSizes;
    // One-shot: the next AllocateNode returns NULL and clears it.
    bool failNext = false;
};

void* AllocateNode(RTL_AVL_TABLE* table, u32 size) {
    auto* heap = static_cast<NodeHeap*>(table->TableContext);
    heap->requestedSizes.push_back(size);
    if (heap->failNext) {
        heap->failNext = false;
        return nullptr;
    }
    void* block = ::operator new(size);
    heap->live.insert(block);
    return block;
}

void FreeNode(RTL_AVL_TABLE* table, void* block) {
    auto* heap = static_cast<NodeHeap*>(table->TableContext);
    // A failed ASSERT returns from this function, so a foreign or already freed block is reported
    // and never reaches operator delete.
    ASSERT_EQ(heap->live.erase(block), 1u) << "freed a block the table does not own";
    ::operator delete(block);
}

class AvlTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RtlInitializeGenericTableAvl(&table_, CompareItems, AllocateNode, FreeNode, &heap_), 0);
    }
    void TearDown() override {
        // The element count ends the loop, so the asserts inside are what stop it from spinning if
        // the count and the tree disagree.
        while (RtlNumberGenericTableElementsAvl(&table_)) {
            auto* first = static_cast<Item*>(RtlEnumerateGenericTableAvl(&table_, true));
            ASSERT_NE(first, nullptr);
            // Copied because the delete frees the node that first points into.
            const Item key = *first;
            ASSERT_TRUE(RtlDeleteElementGenericTableAvl(&table_, &key));
        }
        EXPECT_TRUE(heap_.live.empty());
    }

    // The item is a local, so the table must copy its bytes; the result points at the element
    // inside the node, or is NULL when the allocation is refused.
    Item* Insert(int key, int value = 0, bool* isNew = nullptr) {
        const Item item{key, value};
        return static_cast<Item*>(RtlInsertElementGenericTableAvl(&table_, &item, sizeof(item), isNew));
    }
    bool Delete(int key) {
        const Item item{key, 0};
        return RtlDeleteElementGenericTableAvl(&table_, &item);
    }
    // The position lives in the table itself, so a fixture has just one such walk at a time;
    // restart begins again at the smallest key.
    Item* Next(bool restart = false) { return static_cast<Item*>(RtlEnumerateGenericTableAvl(&table_, restart)); }
    // The real root hangs to the right of the sentinel embedded in the table, and is NULL when the
    // table is empty.
    RTL_BALANCED_LINKS* Root() { return table_.BalancedRoot.RightChild; }

    // Height of the subtree; fails on a wrong parent link, a stored balance
    // that is not the height difference, or a subtree out of AVL balance.
    int CheckSubtree(RTL_BALANCED_LINKS* node, RTL_BALANCED_LINKS* parent, std::vector<int>& keys) {
        // An empty subtree has height 0, which makes a leaf 1.
        if (!node) return 0;
        EXPECT_EQ(node->Parent, parent) << "parent link of key " << KeyOf(node);
        const int left = CheckSubtree(node->LeftChild, node, keys);
        // Taken between the two recursions, so keys comes out in tree order and shows a misplaced
        // node.
        keys.push_back(KeyOf(node));
        const int right = CheckSubtree(node->RightChild, node, keys);
        EXPECT_LE(std::abs(right - left), 1) << "unbalanced at key " << KeyOf(node);
        // Positive means right-heavy: a node with just a right leaf has 1 - 0 = 1.
        EXPECT_EQ(node->Balance, right - left) << "stored balance of key " << KeyOf(node);
        return 1 + std::max(left, right);
    }

    // The whole table against the model: shape, counters and both enumerations.
    void CheckAgainst(const std::map<int, Item*>& model) {
        EXPECT_EQ(table_.BalancedRoot.Parent, &table_.BalancedRoot);
        EXPECT_EQ(table_.BalancedRoot.LeftChild, nullptr);
        std::vector<int> inOrder;
        const int height = CheckSubtree(Root(), &table_.BalancedRoot, inOrder);
        EXPECT_EQ(table_.DepthOfTree, static_cast<u32>(height));
        EXPECT_EQ(RtlNumberGenericTableElementsAvl(&table_), model.size());
        EXPECT_EQ(heap_.live.size(), model.size());

        std::vector<int> expected;
        for (const auto& [key, element] : model) {
            expected.push_back(key);
            // The model keeps addresses from insertion time. Rotations and deletes of other keys
            // must relink nodes, not copy elements between them, or callers' pointers would go
            // stale.
            EXPECT_EQ(element->key, key) << "element moved in memory";
        }
        EXPECT_EQ(inOrder, expected);

        std::vector<Item*> walked, cursorWalked, modelElements;
        for (const auto& entry : model) modelElements.push_back(entry.second);
        // This walk keeps its position in the caller's variable, and NULL starts it at the
        // smallest key.
        void* restartKey = nullptr;
        while (auto* e = static_cast<Item*>(RtlEnumerateGenericTableWithoutSplayingAvl(&table_, &restartKey)))
            walked.push_back(e);
        // The restart makes this walk independent of where an earlier step left the table's
        // cursor.
        for (Item* e = Next(true); e; e = Next()) cursorWalked.push_back(e);
        // Compares addresses, not keys, so both walks must return the stored elements themselves.
        EXPECT_EQ(walked, modelElements);
        EXPECT_EQ(cursorWalked, modelElements);
    }

    // The table holds this object's address as its context, so it must outlive the last table
    // call.
    NodeHeap heap_;
    RTL_AVL_TABLE table_;
};

TEST_F(AvlTableTest, InitializeLeavesAnEmptyTableWithASelfParentedSentinel) {
    EXPECT_EQ(table_.BalancedRoot.Parent, &table_.BalancedRoot);
    EXPECT_EQ(Root(), nullptr);
    EXPECT_EQ(table_.TableContext, &heap_);
    EXPECT_EQ(table_.DepthOfTree, 0u);
    // On an empty table a lookup, a delete and an enumeration must each come back with NULL or
    // false.
    const Item key{1, 0};
    EXPECT_EQ(RtlLookupElementGenericTableAvl(&table_, &key), nullptr);
    EXPECT_FALSE(RtlDeleteElementGenericTableAvl(&table_, &key));
    EXPECT_EQ(Next(true), nullptr);
}

struct ModelRun {
    unsigned seed;
    // A small range brings many duplicates and successful deletes; a large one makes nearly every
    // key new.
    int keyRange;
};

void PrintTo(const ModelRun& run, std::ostream* out) { *out << "seed " << run.seed << ", keys below " << run.keyRange; }

class AvlTableModel : public AvlTableTest, public ::testing::WithParamInterface<ModelRun> {};

// Random inserts (plain and through the search-then-insert pair), duplicate
// inserts, deletes and lookups, with the whole structure checked after each.
TEST_P(AvlTableModel, MatchesAnOrderedMapAfterEveryOperation) {
    std::mt19937 random(GetParam().seed);
    std::map<int, Item*> model;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE(::testing::Message() << "step " << step);
        const int key = static_cast<int>(random() % GetParam().keyRange);
        const Item probe{key, step};
        // Looked up before the table is touched, so it gives the expected answer for whichever
        // operation is drawn.
        const auto found = model.find(key);
        switch (random() % 4) {
        case 0: {
            bool isNew = !(found == model.end());  // must be overwritten
            Item* element = Insert(key, step, &isNew);
            ASSERT_NE(element, nullptr);
            EXPECT_EQ(isNew, found == model.end());
            if (found == model.end())
                model[key] = element;
            else
                EXPECT_EQ(element, found->second) << "duplicate insert must return the existing element";
            break;
        }
        case 1: {
            // The search fills in the place and the kind of result, and the insert relies on both
            // instead of searching again, so the tree must not change between the two calls.
            void* nodeOrParent = nullptr;
            TABLE_SEARCH_RESULT result;
            Item* hit = static_cast<Item*>(RtlLookupElementGenericTableFullAvl(&table_, &probe, &nodeOrParent, &result));
            EXPECT_EQ(result == TableFoundNode, found != model.end());
            // An empty tree has its own result, distinct from a key missing in a filled one.
            EXPECT_EQ(result == TableEmptyTree, model.empty());
            bool isNew = false;
            Item* element = static_cast<Item*>(
                RtlInsertElementGenericTableFullAvl(&table_, &probe, sizeof(probe), &isNew, nodeOrParent, result));
            ASSERT_NE(element, nullptr);
            EXPECT_EQ(isNew, found == model.end());
            if (found == model.end()) {
                EXPECT_EQ(hit, nullptr);
                EXPECT_EQ(element->value, step);
                model[key] = element;
            } else {
                EXPECT_EQ(hit, found->second);
                EXPECT_EQ(element, found->second);
            }
            break;
        }
        case 2:
            EXPECT_EQ(Delete(key), found != model.end());
            // The node is freed by now, so the model must drop its pointer before CheckAgainst
            // reads it.
            if (found != model.end()) model.erase(found);
            break;
        default:
            EXPECT_EQ(RtlLookupElementGenericTableAvl(&table_, &probe), found == model.end() ? nullptr : found->second);
        }
        CheckAgainst(model);
        // Stops at the first broken step, since later ones would run on a damaged tree.
        if (HasFailure()) return;
    }
}

// With 8 keys the tree keeps shrinking and refilling. With 1 << 30 deletes seldom hit, and as half
// of the 4000 steps insert, it grows to about 2000 elements.
INSTANTIATE_TEST_SUITE_P(Runs, AvlTableModel,
                         ::testing::Values(ModelRun{1, 8}, ModelRun{2, 64}, ModelRun{3, 400}, ModelRun{4, 1 << 30}));

// Adding 3 gives key 1 a right side of height 2 and an empty left one, so 2 must move up and the
// depth stays 2.
TEST_F(AvlTableTest, AscendingInsertsRotateToTheMiddleElement) {
    for (int key : {1, 2, 3}) Insert(key);
    ASSERT_NE(Root(), nullptr);
    EXPECT_EQ(KeyOf(Root()), 2);
    EXPECT_EQ(table_.DepthOfTree, 2u);
    EXPECT_EQ(Root()->Balance, 0);
    ASSERT_TRUE(Root()->LeftChild && Root()->RightChild);
    EXPECT_EQ(KeyOf(Root()->LeftChild), 1);
    EXPECT_EQ(KeyOf(Root()->RightChild), 3);
}

TEST_F(AvlTableTest, NodeIsTheElementPlusTheLinksHeader) {
    bool isNew = false;
    Item* element = Insert(7, 70, &isNew);
    EXPECT_TRUE(isNew);
    // With a 4-byte int that is 8 + 32 = 40 bytes in a single request.
    ASSERT_EQ(heap_.requestedSizes, std::vector<u32>{sizeof(Item) + 32});
    // The block starts 32 bytes before the element, where the links are.
    EXPECT_EQ(heap_.live.count(reinterpret_cast<char*>(element) - 32), 1u);
    EXPECT_EQ(element->value, 70);
}

TEST_F(AvlTableTest, DuplicateInsertReturnsTheExistingElementAndAllocatesNothing) {
    Item* first = Insert(5, 1);
    // Forgets the first insert's request, so the list must still be empty after the duplicate.
    heap_.requestedSizes.clear();
    bool isNew = true;
    EXPECT_EQ(Insert(5, 2, &isNew), first);
    EXPECT_FALSE(isNew);
    // The existing element keeps its data; the duplicate's 2 is dropped.
    EXPECT_EQ(first->value, 1);
    EXPECT_TRUE(heap_.requestedSizes.empty());
    EXPECT_EQ(Insert(5, 3, nullptr), first);  // newElement may be NULL
}

TEST_F(AvlTableTest, FailedAllocationLeavesTheTableUnchanged) {
    // Puts 40 over 20 and 60, and 10 and 30 under 20, so the root already leans left.
    for (int key : {40, 20, 60, 10, 30}) Insert(key);
    // Pairs each node's address with a copy of its links, so a moved node shows as well as a
    // changed link.
    struct Links {
        RTL_BALANCED_LINKS* self;
        RTL_BALANCED_LINKS links;
    };
    auto snapshot = [&] {
        std::vector<Links> nodes;
        void* restartKey = nullptr;
        while (void* e = RtlEnumerateGenericTableWithoutSplayingAvl(&table_, &restartKey))
            nodes.push_back({static_cast<RTL_BALANCED_LINKS*>(e) - 1, *(static_cast<RTL_BALANCED_LINKS*>(e) - 1)});
        return nodes;
    };
    const std::vector<Links> before = snapshot();
    RTL_AVL_TABLE header;
    // A byte copy covers the counters, the cursor fields and the sentinel together.
    std::memcpy(&header, &table_, sizeof(header));

    // 5 and 25 would rotate at the root (single and double rotation), 50
    // would leave it balanced.
    for (int key : {5, 50, 25}) {
        // Set again for each key, because AllocateNode clears it when it refuses.
        heap_.failNext = true;
        bool isNew = true;
        EXPECT_EQ(Insert(key, 0, &isNew), nullptr);
        EXPECT_FALSE(isNew);
        EXPECT_EQ(std::memcmp(&header, &table_, sizeof(header)), 0) << "table header changed, key " << key;
        const std::vector<Links> after = snapshot();
        // Must hold before the memcmp, which reads before.size() entries from both vectors.
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(std::memcmp(after.data(), before.data(), sizeof(Links) * before.size()), 0) << "key " << key;
    }
}

struct CursorCase {
    const char* name;
    int standOn;               // key the cursor has just returned
    std::vector<int> deletes;  // deleted in this order before the next call
    std::vector<int> rest;     // what the following calls return
};

void PrintTo(const CursorCase& c, std::ostream* out) { *out << c.name; }

class AvlCursor : public AvlTableTest, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(AvlCursor, DeletesKeepTheCursorOnTheFollowingElement) {
    const CursorCase& c = GetParam();
    for (int key = 1; key <= 10; ++key) Insert(key);
    Item* at = Next(true);
    while (at && at->key != c.standOn) at = Next();
    ASSERT_NE(at, nullptr);
    // Planted values, so the NULL and 0 expected below have to come from the deletes.
    table_.OrderedPointer = at;
    table_.WhichOrderedElement = 3;
    const u32 deletesBefore = table_.DeleteCount;
    for (int key : c.deletes) ASSERT_TRUE(Delete(key));
    EXPECT_EQ(table_.DeleteCount, deletesBefore + c.deletes.size());
    EXPECT_EQ(table_.OrderedPointer, nullptr);
    EXPECT_EQ(table_.WhichOrderedElement, 0u);
    std::vector<int> rest;
    while (Item* e = Next()) rest.push_back(e->key);
    EXPECT_EQ(rest, c.rest);
    // A finished walk must not wrap around to the smallest key.
    EXPECT_EQ(Next(), nullptr) << "past the end stays at the end";
}

// In current_then_its_predecessors the cursor has returned 6, then 6, 5 and 4 go. Each delete may
// remove the very node the cursor fell back to, yet the next call must give 7. In elsewhere the
// cursor's own node stays, and just the deleted 7 is missing from the rest.
INSTANTIATE_TEST_SUITE_P(
    Cases, AvlCursor,
    ::testing::Values(CursorCase{"middle", 5, {5}, {6, 7, 8, 9, 10}},
                      CursorCase{"first", 1, {1}, {2, 3, 4, 5, 6, 7, 8, 9, 10}},
                      CursorCase{"last", 10, {10}, {}},
                      CursorCase{"node_with_two_children", 4, {4}, {5, 6, 7, 8, 9, 10}},
                      CursorCase{"current_then_its_predecessors", 6, {6, 5, 4}, {7, 8, 9, 10}},
                      CursorCase{"elsewhere", 5, {3, 7}, {6, 8, 9, 10}},
                      CursorCase{"all_up_to_current", 3, {1, 2, 3}, {4, 5, 6, 7, 8, 9, 10}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AvlTableTest, DeletingEachElementAsItIsReturnedVisitsAllInOrder) {
    const std::vector<int> keys{8, 3, 12, 1, 5, 10, 14, 2, 4, 6, 9, 11, 13, 15, 7};
    for (int key : keys) Insert(key);
    std::vector<int> visited;
    for (Item* e = Next(true); e; e = Next()) {
        // Read before the delete, which frees e; the loop's Next() then continues from the table's
        // own position, not from e.
        visited.push_back(e->key);
        ASSERT_TRUE(Delete(e->key));
    }
    EXPECT_EQ(visited, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_EQ(RtlNumberGenericTableElementsAvl(&table_), 0u);
    EXPECT_EQ(Root(), nullptr);
    EXPECT_EQ(table_.DepthOfTree, 0u);
}

}  // namespace
