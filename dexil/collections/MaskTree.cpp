/*
 * Stores wildcard masks in a tree whose nodes each hold an optional star and a piece of text, and
 * reports the values of the masks that fit a given text. Insertion cuts a mask into such tokens,
 * follows the nodes it shares with earlier masks, splits a node where they part and hangs the rest
 * on as a new chain. Matching follows child and sibling links and keeps untried alternatives on a
 * stack of cached items instead of recursing, within a work limit. Parent is set only on the first
 * node of a row of siblings, which linking, splitting and removal all preserve.
 */
#include "MaskTree.h"

#include "../ZrMemory.h"
#include "../ZrObjectCache.h"
#include "runtime/NtStatus.h"
#include "FindSubstring.h"

namespace {

const char kWorkItemCacheName[] = "_TAG_TREE_SEARCH_MASKS_TRACKMAN_ITEM";

// One token of a mask: an optional star and a segment.
struct MaskToken {
    u32 StarKind;  // 0, MASK_NODE_STAR or MASK_NODE_DOUBLE_STAR
    u32 StarLength;  // mask bytes taken by the star (and the skipped '\' and '*')
    const char* Segment;
    u32 SegmentLength;
};

bool IsPathMode(const MASK_TREE* tree) { return (tree->Flags & MASK_TREE_FLAG_PATH_MODE) != 0; }

// Takes at least one character unless length is 0, so callers that step by StarLength +
// SegmentLength reach the end. "*.txt?" gives a star with ".txt" and then "?" alone; in path mode
// "**\*.exe" gives a double star of length 4 with ".exe". The segment comes out empty only when a
// star ends the mask.
MaskToken MaskTreepReadToken(bool pathMode, const char* mask, u32 length) {
    MaskToken token = {0, 0, mask, 0};
    u32 at = 0;
    if (length >= 2 && pathMode && mask[0] == '*' && mask[1] == '*') {
        token.StarKind = MASK_NODE_DOUBLE_STAR;
        at = 2;
        if (at < length && mask[at] == '\\') {
            ++at;
            if (at < length && mask[at] == '*') ++at;
        }
    } else if (length >= 1 && mask[0] == '*') {
        token.StarKind = MASK_NODE_STAR;
        at = 1;
    }
    token.StarLength = at;
    token.Segment = mask + at;
    u32 end = at;
    if (end < length) {
        if (mask[end] == '?') {
            while (end < length && mask[end] == '?') ++end;
        } else if (mask[end] == '*') {
            ++end;  // only right after a star: that '*' is literal
        } else {
            while (end < length && mask[end] != '*' && mask[end] != '?') ++end;
        }
    }
    token.SegmentLength = end - at;
    return token;
}

// Node, STRING and characters share one block, so one MemFree releases them all and Segment must
// not be freed by itself. The block comes zeroed, with null links and no value. A segmentLength of
// 0 leaves Segment null, which marks a bare star.
MASK_TREE_NODE* MaskTreepAllocateNode(u32 starKind, const char* segment, u32 segmentLength) {
    u64 size = sizeof(MASK_TREE_NODE) + (segmentLength ? sizeof(STRING) + segmentLength : 0);
    auto* node = static_cast<MASK_TREE_NODE*>(ZrAllocNoWaitZeroed(size));
    if (!node) return nullptr;
    node->Flags = starKind;
    if (segmentLength) {
        STRING* s = reinterpret_cast<STRING*>(node + 1);
        s->Length = s->MaximumLength = static_cast<u16>(segmentLength);
        s->Buffer = reinterpret_cast<char*>(s + 1);
        __builtin_memcpy(s->Buffer, segment, segmentLength);
        node->Segment = s;
        if (segment[0] == '?') node->Flags |= MASK_NODE_QUESTION;
    }
    return node;
}

u32 SegmentLength(const MASK_TREE_NODE* node) { return node->Segment ? node->Segment->Length : 0; }

// Follows FirstChild only, which is enough for a chain under construction, as it has no siblings
// yet. Values are not passed to Release.
void MaskTreepFreeChain(MASK_TREE_NODE* head) {
    while (head) {
        MASK_TREE_NODE* next = head->FirstChild;
        hobix::MemFree(head);
        head = next;
    }
}

// One node per token, each the first child of the one before; the last
// takes the value.
MASK_TREE_NODE* MaskTreepBuildChain(bool pathMode, const char* mask, u32 length, u64 value) {
    MASK_TREE_NODE* head = nullptr;
    MASK_TREE_NODE* last = nullptr;
    u32 at = 0;
    // The body runs before the test, so last is set for the lines after the loop. "a*b?c" becomes
    // four nodes: "a", a star with "b", "?" and "c".
    do {
        MaskToken token = MaskTreepReadToken(pathMode, mask + at, length - at);
        MASK_TREE_NODE* node = MaskTreepAllocateNode(token.StarKind, token.Segment, token.SegmentLength);
        if (!node) {
            MaskTreepFreeChain(head);
            return nullptr;
        }
        if (last) {
            last->FirstChild = node;
            node->Parent = last;
        } else {
            head = node;
        }
        last = node;
        at += token.StarLength + token.SegmentLength;
    } while (at < length);
    last->Flags |= MASK_NODE_HAS_VALUE;
    last->Value = value;
    return head;
}

// Goes back to the first sibling, the one that knows the parent. The result is null for a node in
// the root row.
MASK_TREE_NODE* MaskTreepParentOf(MASK_TREE_NODE* node) {
    while (node->PrevSibling) node = node->PrevSibling;
    return node->Parent;
}

// Puts replacement where node was (parent link, siblings, or the root).
void MaskTreepReplaceNode(MASK_TREE* tree, MASK_TREE_NODE* node, MASK_TREE_NODE* replacement) {
    replacement->Parent = node->Parent;
    replacement->PrevSibling = node->PrevSibling;
    replacement->NextSibling = node->NextSibling;
    if (node->PrevSibling) node->PrevSibling->NextSibling = replacement;
    if (node->NextSibling) node->NextSibling->PrevSibling = replacement;
    if (node->Parent) node->Parent->FirstChild = replacement;
    if (tree->Root == node) tree->Root = replacement;
}

// Splits node after k segment characters; returns the upper node.
MASK_TREE_NODE* MaskTreepSplitNode(MASK_TREE* tree, MASK_TREE_NODE* node, u32 k) {
    const STRING* s = node->Segment;
    // Both halves are allocated before any link changes, so a failure leaves the tree as it was.
    // Splitting "foobar" at 3 puts "foo" above "bar": the star stays with the upper half, while
    // value and children go to the lower one because they apply only after the whole segment. k
    // must lie above 0 and below the segment's length.
    MASK_TREE_NODE* upper = MaskTreepAllocateNode(node->Flags & MASK_NODE_STAR_KINDS, s->Buffer, k);
    if (!upper) return nullptr;
    MASK_TREE_NODE* lower = MaskTreepAllocateNode(0, s->Buffer + k, s->Length - k);
    if (!lower) {
        hobix::MemFree(upper);
        return nullptr;
    }
    lower->Flags |= node->Flags & MASK_NODE_HAS_VALUE;
    lower->Value = node->Value;
    lower->FirstChild = node->FirstChild;
    if (lower->FirstChild) lower->FirstChild->Parent = lower;
    lower->Parent = upper;
    upper->FirstChild = lower;
    MaskTreepReplaceNode(tree, node, upper);
    hobix::MemFree(node);
    return upper;
}

u32 MaskTreepCommonLength(const MASK_TREE_NODE* node, const MaskToken& token) {
    u32 nodeLength = SegmentLength(node);
    if (node->Flags & MASK_NODE_QUESTION) {
        u32 k = 0;
        while (k < token.SegmentLength && k < nodeLength && token.Segment[k] == '?') ++k;
        return k;
    }
    if (!node->Segment) return 0;
    u32 k = 0;
    while (k < token.SegmentLength && k < nodeLength && token.Segment[k] == node->Segment->Buffer[k]) ++k;
    return k;
}

// A value already at the node stays there; Merge gets both and its status becomes the result of
// the insert. Without Merge, inserting the same mask twice fails.
NTSTATUS MaskTreepSetEnd(MASK_TREE* tree, MASK_TREE_NODE* node, u64 value) {
    if (!(node->Flags & MASK_NODE_HAS_VALUE)) {
        node->Flags |= MASK_NODE_HAS_VALUE;
        node->Value = value;
        return STATUS_SUCCESS;
    }
    return tree->Merge ? tree->Merge(node->Value, value) : STATUS_DUPLICATE_OBJECTID;
}

}  // namespace

NTSTATUS MaskTreeCreate(MASK_TREE** out, MASK_TREE_MERGE_CALLBACK merge, MASK_TREE_RELEASE_CALLBACK release) {
    auto* tree = static_cast<MASK_TREE*>(ZrAllocNoWaitZeroed(sizeof(MASK_TREE)));
    if (!tree) return STATUS_INSUFFICIENT_RESOURCES;
    __builtin_memcpy(tree->Tag, "TSOS", 4);
    tree->Merge = merge;
    tree->Release = release;
    // An item has to hold a MaskWorkItem; the static_assert further down ties the 40 to its size.
    tree->WorkItemCache = ZrCreateObjectCache(kWorkItemCacheName, 40, 16);
    if (!tree->WorkItemCache) {
        hobix::MemFree(tree);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *out = tree;
    return STATUS_SUCCESS;
}

// Path mode decides how masks are cut as well as how they match, and nodes already present are not
// cut again, so the flag belongs before the first insert. Without it "**" is a star followed by a
// literal '*'.
NTSTATUS MaskTreeSetFlags(MASK_TREE* tree, u32 flags) {
    tree->Flags = flags;
    return STATUS_SUCCESS;
}

// With "foobar" stored, inserting "foobaz" shares 5 characters: the node splits into "fooba" and
// "r", the rest is read again as the token "z", and a node "z" becomes the sibling of "r".
NTSTATUS MaskTreeInsert(MASK_TREE* tree, const STRING* mask, u64 value) {
    bool pathMode = IsPathMode(tree);
    const char* text = mask->Buffer;
    u32 length = mask->Length;
    if (length == 0) return STATUS_INVALID_PARAMETER;
    if (!tree->Root) {
        tree->Root = MaskTreepBuildChain(pathMode, text, length, value);
        return tree->Root ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    MASK_TREE_NODE* node = tree->Root;
    u32 at = 0;
    MaskToken token = MaskTreepReadToken(pathMode, text, length);
    for (;;) {
        u32 nodeStar = node->Flags & MASK_NODE_STAR_KINDS;
        u32 k = 0;
        bool comparable = nodeStar == token.StarKind;
        // Two bare stars of one kind share no characters, so k would be 0 although they are the
        // same. Without this test the mask would be added a second time.
        if (comparable && token.StarKind && token.SegmentLength == 0 && !node->Segment)
            return MaskTreepSetEnd(tree, node, value);
        if (comparable) k = MaskTreepCommonLength(node, token);
        // Nothing is shared, so the search goes on in the same row. At most one node of a row has
        // both the token's star kind and its first character, so the first hit is the right one.
        if (k == 0) {
            if (node->NextSibling) {
                node = node->NextSibling;
                continue;
            }
            // Built from the token's star onward, since nothing of this token has been consumed.
            // If this fails after a split higher up, the split stays, and the tree still matches
            // the same texts.
            MASK_TREE_NODE* chain = MaskTreepBuildChain(pathMode, text + at, length - at, value);
            if (!chain) return STATUS_INSUFFICIENT_RESOURCES;
            node->NextSibling = chain;
            chain->PrevSibling = node;
            chain->Parent = nullptr;
            return STATUS_SUCCESS;
        }
        if (k < SegmentLength(node)) {
            node = MaskTreepSplitNode(tree, node, k);
            if (!node) return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The token's star and k of its segment characters are consumed.
        at += token.StarLength + k;
        if (at >= length) return MaskTreepSetEnd(tree, node, value);
        if (!node->FirstChild) {
            MASK_TREE_NODE* chain = MaskTreepBuildChain(pathMode, text + at, length - at, value);
            if (!chain) return STATUS_INSUFFICIENT_RESOURCES;
            node->FirstChild = chain;
            chain->Parent = node;
            return STATUS_SUCCESS;
        }
        node = node->FirstChild;
        token = MaskTreepReadToken(pathMode, text + at, length - at);
    }
}

namespace {

// A pending alternative of a match. A retry re-applies a star node to a
// later occurrence of its segment; the star still starts at StarStart, and
// the node's siblings are not tried again from there.
struct MaskWorkItem {
    MaskWorkItem* Next;
    MASK_TREE_NODE* Node;
    u32 Offset;      // where the remaining text starts (retry: where to search from)
    u32 StarStart;   // retry only
    u32 IsRetry;
    u32 Reserved;
};
static_assert(sizeof(MaskWorkItem) <= 40, "fits the work-item cache");

// Pending is a last-in, first-out stack. Work counts towards MASK_TREE_MATCH_WORK_LIMIT, and Stop
// is written by the found callback.
struct MaskMatchState {
    MASK_TREE* Tree;
    const u8* Text;
    u32 Length;
    bool PathMode;
    u8 Stop;
    u64 Work;
    MaskWorkItem* Pending;
    MASK_TREE_FOUND_CALLBACK Found;
    void* Context;
    bool Dropped;
};

void MaskTreepPush(MaskMatchState& state, MASK_TREE_NODE* node, u32 offset, bool retry, u32 starStart) {
    auto* item = static_cast<MaskWorkItem*>(ZrAllocateFromCache(state.Tree->WorkItemCache, true));
    if (!item) {
        // Dropped: the walk can no longer say that no mask matches.
        state.Dropped = true;
        return;
    }
    item->Node = node;
    item->Offset = offset;
    item->StarStart = starStart;
    item->IsRetry = retry;
    item->Next = state.Pending;
    state.Pending = item;
}

// The stop byte alone ends the walk; the callback's return value is not used. One value can be
// reported more than once: "*a*b" against "aab" reaches its last node from both places of 'a'.
void MaskTreepReport(MaskMatchState& state, MASK_TREE_NODE* node) {
    state.Found(state.Context, node->Value, &state.Stop);
}

bool HasSlash(const u8* text, u32 length) {
    for (u32 i = 0; i < length; ++i)
        if (text[i] == '/') return true;
    return false;
}

bool EqualBackward(const u8* a, const char* b, u32 length) {
    for (u32 i = length; i > 0; --i)
        if (a[i - 1] != static_cast<u8>(b[i - 1])) return false;
    return true;
}

// Result of a rule: either go on in place with (node, offset) or return.
struct RuleResult {
    MASK_TREE_NODE* Node;
    u32 Offset;
};

// The value counts only when the text ends with this segment; the child gets the text after it. If
// siblings remain, the child waits on the pending stack while they are tried at the same offset.
// With none left it goes on in place, which saves an allocation.
RuleResult MaskTreepLiteralRule(MaskMatchState& state, MASK_TREE_NODE* node, u32 offset) {
    u32 remaining = state.Length - offset;
    u32 l = SegmentLength(node);
    state.Work += l;
    if (remaining < l || !EqualBackward(state.Text + offset, node->Segment->Buffer, l)) return {nullptr, 0};
    if ((node->Flags & MASK_NODE_HAS_VALUE) && remaining == l) MaskTreepReport(state, node);
    if (state.Stop || !node->FirstChild) return {nullptr, 0};
    if (!node->NextSibling) return {node->FirstChild, offset + l};
    MaskTreepPush(state, node->FirstChild, offset + l, false, 0);
    return {nullptr, 0};
}

RuleResult MaskTreepQuestionRule(MaskMatchState& state, MASK_TREE_NODE* node, u32 offset) {
    u32 remaining = state.Length - offset;
    u32 l = SegmentLength(node);
    state.Work += l;
    if (remaining < l) return {nullptr, 0};
    if (state.PathMode && HasSlash(state.Text + offset, l)) return {nullptr, 0};
    if ((node->Flags & MASK_NODE_HAS_VALUE) && remaining == l) MaskTreepReport(state, node);
    // With the text used up the child still runs: a bare star after the
    // '?' run matches the empty rest.
    if (state.Stop || !node->FirstChild) return {nullptr, 0};
    if (!node->NextSibling) return {node->FirstChild, offset + l};
    MaskTreepPush(state, node->FirstChild, offset + l, false, 0);
    return {nullptr, 0};
}

// searchFrom is where the segment is looked for; the star covers the text
// from starStart up to the occurrence.
RuleResult MaskTreepStarRule(MaskMatchState& state, MASK_TREE_NODE* node, u32 starStart, u32 searchFrom,
                             bool retry) {
    bool single = (node->Flags & MASK_NODE_STAR) != 0;
    bool slashStops = state.PathMode && single;
    u32 remaining = state.Length - starStart;
    const STRING* s = node->Segment;
    u32 l = SegmentLength(node);
    const u8* rest = state.Text + starStart;
    // A mask that ends here fits when the text ends with the segment, whatever the star covers
    // before it: "*.txt" takes "a.b.txt". A retry has the same star start and would only report
    // the value again.
    if ((node->Flags & MASK_NODE_HAS_VALUE) && !retry) {
        bool holds;
        if (s) {
            state.Work += l;
            holds = remaining >= l && EqualBackward(rest + remaining - l, s->Buffer, l);
            if (holds && slashStops) {
                state.Work += remaining - l;
                // Only the star's share may not contain '/'; the segment itself may.
                holds = !HasSlash(rest, remaining - l);
            }
        } else {
            if (slashStops) state.Work += remaining;
            holds = !(slashStops && HasSlash(rest, remaining));
        }
        if (holds) {
            MaskTreepReport(state, node);
            if (state.Stop) return {nullptr, 0};
        }
    }
    // The value check above does not depend on where the segment occurs;
    // occurrences matter only for what follows the node.
    if (!s || !node->FirstChild) return {nullptr, 0};
    u32 searchLength = state.Length - searchFrom;
    s32 found = FindSubstring(state.Text + searchFrom, static_cast<u16>(searchLength),
                              reinterpret_cast<const u8*>(s->Buffer), static_cast<u16>(l));
    if (found < 0) {
        state.Work += searchLength;
        return {nullptr, 0};
    }
    state.Work += static_cast<u32>(found) + l;
    u32 at = searchFrom + static_cast<u32>(found);
    // A skipped '/' stops a single star in path mode; later occurrences
    // would skip it too.
    if (slashStops) {
        state.Work += at - starStart;
        if (HasSlash(state.Text + starStart, at - starStart)) return {nullptr, 0};
    }
    // With "*ab?" and the text "abxab1", "ab" is found at 0, but the '?' after it does not reach
    // the end of the text. The retry searches from 1, finds "ab" at 3, and the '?' takes the '1'
    // at 5. The child is pushed after the retry and so is tried before it.
    u32 after = at + l;
    // Later (also overlapping) occurrences are tried too.
    MaskTreepPush(state, node, at + 1, true, starStart);
    // A retry does not go on to the node's siblings, so its child can go on
    // in place.
    if (!node->NextSibling || retry) return {node->FirstChild, after};
    MaskTreepPush(state, node->FirstChild, after, false, 0);
    return {nullptr, 0};
}

}  // namespace

NTSTATUS MaskTreeMatch(MASK_TREE* tree, const STRING* text, MASK_TREE_FOUND_CALLBACK found, void* context,
                       MASK_TREE_VISIT_CALLBACK visit) {
    MaskMatchState state = {tree, reinterpret_cast<const u8*>(text->Buffer), text->Length, IsPathMode(tree), 0,
                            0, nullptr, found, context, false};
    NTSTATUS status = STATUS_SUCCESS;
    MASK_TREE_NODE* node = tree->Root;
    u32 offset = 0;
    bool retry = false;
    u32 starStart = 0;
    // node is the alternative in hand; when it is null, the newest pending one is taken. The loop
    // ends when neither is left, on a stop or at the work limit.
    while (node || state.Pending) {
        if (!node) {
            MaskWorkItem* item = state.Pending;
            state.Pending = item->Next;
            node = item->Node;
            offset = item->Offset;
            retry = item->IsRetry != 0;
            starStart = item->StarStart;
            ZrFreeToCache(tree->WorkItemCache, item);
        }
        state.Work += MASK_TREE_STEP_WORK;
        // The step cost alone allows 4194304 / 32 = 131072 rounds. The test comes before the rule,
        // so the last rule may go past the limit by the bytes it looks at.
        if (state.Work > MASK_TREE_MATCH_WORK_LIMIT) {
            status = STATUS_QUOTA_EXCEEDED;
            break;
        }
        // This has to come before the end-of-text test. A retry's offset is a search position, so
        // reaching Length does not mean that the node's row may match an empty rest.
        if (retry) {
            retry = false;
            RuleResult next = MaskTreepStarRule(state, node, starStart, offset, true);
            if (state.Stop) break;
            node = next.Node;
            offset = next.Offset;
            continue;
        }
        // A segment needs at least one character, so with the text used up only a bare star can
        // still match.
        if (offset == state.Length) {
            for (MASK_TREE_NODE* n = node; n; n = n->NextSibling) {
                ++state.Work;
                if ((n->Flags & MASK_NODE_STAR_KINDS) && (n->Flags & MASK_NODE_HAS_VALUE) && !n->Segment) {
                    MaskTreepReport(state, n);
                    break;
                }
            }
            node = nullptr;
            if (state.Stop) break;
            continue;
        }
        RuleResult next;
        if (node->Flags & MASK_NODE_STAR_KINDS) {
            next = MaskTreepStarRule(state, node, offset, offset, false);
        } else if (node->Flags & MASK_NODE_QUESTION) {
            next = MaskTreepQuestionRule(state, node, offset);
        } else {
            // Called before the comparison, so also for nodes that turn out not to match.
            if (visit) visit(context, node, node->Segment, offset);
            next = MaskTreepLiteralRule(state, node, offset);
        }
        if (state.Stop) break;
        if (next.Node) {
            node = next.Node;
            offset = next.Offset;
            continue;
        }
        node = node->NextSibling;
    }
    // A stop or the work limit can leave items behind; they go back to the tree's cache.
    while (state.Pending) {
        MaskWorkItem* item = state.Pending;
        state.Pending = item->Next;
        ZrFreeToCache(tree->WorkItemCache, item);
    }
    if (status == STATUS_SUCCESS && state.Dropped && !state.Stop) status = STATUS_INSUFFICIENT_RESOURCES;
    return status;
}

namespace {

MASK_TREE_NODE* DeepestFirstChild(MASK_TREE_NODE* node) {
    while (node->FirstChild) node = node->FirstChild;
    return node;
}

// node must have no children, as they are not moved elsewhere. When the first of a row goes, the
// next one inherits Parent, or MaskTreepParentOf would later give null for the whole row.
void MaskTreepUnlink(MASK_TREE* tree, MASK_TREE_NODE* node) {
    MASK_TREE_NODE* next = node->NextSibling;
    if (node->PrevSibling) {
        node->PrevSibling->NextSibling = next;
        if (next) next->PrevSibling = node->PrevSibling;
        return;
    }
    if (next) {
        next->PrevSibling = nullptr;
        next->Parent = node->Parent;
    }
    if (node->Parent)
        node->Parent->FirstChild = next;
    else
        tree->Root = next;
}

}  // namespace

// Children before their parent, so that a parent whose subtree went away can
// go in the same pass; no recursion, the tree may be deep.
void MaskTreeRemoveAll(MASK_TREE* tree, u64 argument) {
    if (!tree->Root) return;
    MASK_TREE_NODE* node = DeepestFirstChild(tree->Root);
    while (node) {
        // Found before node may be freed. For "a" with the children "b" and "c" the order is "b",
        // "c", "a".
        MASK_TREE_NODE* next = node->NextSibling ? DeepestFirstChild(node->NextSibling) : MaskTreepParentOf(node);
        if (node->Flags & MASK_NODE_HAS_VALUE) {
            bool release;
            if (argument == 0) {
                if (tree->Release) tree->Release(node->Value, 0);
                release = true;
            } else {
                release = !tree->Release || tree->Release(node->Value, argument);
            }
            if (release) {
                node->Flags &= ~MASK_NODE_HAS_VALUE;
                node->Value = 0;
            }
        }
        // A node stays while it has a value or a surviving child. Halves of an earlier split are
        // not joined again.
        if (!(node->Flags & MASK_NODE_HAS_VALUE) && !node->FirstChild) {
            MaskTreepUnlink(tree, node);
            hobix::MemFree(node);
        }
        node = next;
    }
}

// Accepts null. Argument 0 takes every value whatever Release answers, so the pass leaves no node
// behind.
void MaskTreeDestroy(MASK_TREE* tree) {
    if (!tree) return;
    MaskTreeRemoveAll(tree, 0);
    ZrDestroyObjectCache(tree->WorkItemCache);
    hobix::MemFree(tree);
}

namespace {

bool MaskTreepEnumerateNode(MASK_TREE_NODE* node, MASK_TREE_ENUM_CALLBACK callback, void* context, u32 depth) {
    u64 value = (node->Flags & MASK_NODE_HAS_VALUE) ? node->Value : 0;
    static const char kStar[] = "**";
    STRING text;
    u32 star = (node->Flags & MASK_NODE_DOUBLE_STAR) ? 2 : (node->Flags & MASK_NODE_STAR) ? 1 : 0;
    if (!node->Segment) {
        text = {1, 1, const_cast<char*>(kStar)};
        return callback(context, value, &text, depth, 0);
    }
    const STRING* s = node->Segment;
    if (star == 0 && !(node->Flags & MASK_NODE_QUESTION)) return callback(context, value, s, depth, 0);
    u32 length = star + s->Length;
    if (length > 0xFFFF) length = 0xFFFF;
    char* buffer = static_cast<char*>(ZrAllocNoWait(length));
    if (!buffer) {
        // Without memory for the joined text, star and segment come in two calls with the same
        // value and depth, and a run of '?' is shown as one.
        if (star == 0) {
            text = {1, 1, const_cast<char*>("?")};
            return callback(context, value, &text, depth, 0);
        }
        text = {1, 1, const_cast<char*>(kStar)};
        if (!callback(context, value, &text, depth, 0)) return false;
        return callback(context, value, s, depth, 0);
    }
    __builtin_memcpy(buffer, kStar, star);
    if (star == 0)
        __builtin_memset(buffer, '?', length);
    else
        __builtin_memcpy(buffer + star, s->Buffer, length - star);
    text = {static_cast<u16>(length), static_cast<u16>(length), buffer};
    bool more = callback(context, value, &text, depth, 0);
    // The text lives only during the callback, which must copy what it wants to keep.
    hobix::MemFree(buffer);
    return more;
}

}  // namespace

// Visits a node before its children and stops when the callback returns false. The node's links
// are read after the callback, so the callback must not remove it. depth is 0 in the root row and
// rises by one with each child link.
void MaskTreeEnumerate(MASK_TREE* tree, MASK_TREE_ENUM_CALLBACK callback, void* context) {
    MASK_TREE_NODE* node = tree->Root;
    u32 depth = 0;
    while (node) {
        if (!MaskTreepEnumerateNode(node, callback, context, depth)) return;
        if (node->FirstChild) {
            node = node->FirstChild;
            ++depth;
            continue;
        }
        while (node && !node->NextSibling) {
            // Climbs until some ancestor has a sibling left. Above the root row the parent is
            // null, which ends the walk.
            node = MaskTreepParentOf(node);
            --depth;
        }
        if (node) node = node->NextSibling;
    }
}
