// The doubly linked list of the emulated kernel model. Unlinked entries are
// poisoned so that a second unlink or a stale walk faults visibly.
#pragma once
#include "../runtime/Types.h"

// A circular, intrusive list in which the head is an ordinary link, so inserting and removing need
// no special case at either end. A head must be initialized before use, because the insert
// functions follow its pointers. Removal joins the two neighbours and then poisons the entry.
// CONTAINING_RECORD leads from a link back to the structure around it.
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
typedef LIST_ENTRY* PLIST_ENTRY;

// Both values are non-canonical x86-64 addresses, so dereferencing them faults whatever is mapped.
constexpr uptr kListPoisonForward = 0xDEAD000000000100ull;
constexpr uptr kListPoisonBackward = 0xDEAD000000000200ull;

inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

// Walks the whole list, so the cost grows with its length.
inline u32 ListLength(const LIST_ENTRY* head) {
    u32 n = 0;
    for (const LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) ++n;
    return n;
}

inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
    // In an empty list this is the head itself, and the same four stores still link correctly.
    LIST_ENTRY* last = head->Blink;
    entry->Flink = head;
    entry->Blink = last;
    last->Flink = entry;
    head->Blink = entry;
}

inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) {
    LIST_ENTRY* first = head->Flink;
    entry->Flink = first;
    entry->Blink = head;
    first->Blink = entry;
    head->Flink = entry;
}

inline void PoisonListEntry(LIST_ENTRY* entry) {
    entry->Flink = reinterpret_cast<LIST_ENTRY*>(kListPoisonForward);
    entry->Blink = reinterpret_cast<LIST_ENTRY*>(kListPoisonBackward);
}
inline bool IsListEntryPoisoned(const LIST_ENTRY* entry) {
    return reinterpret_cast<uptr>(entry->Flink) == kListPoisonForward &&
           reinterpret_cast<uptr>(entry->Blink) == kListPoisonBackward;
}

// Unlinks entry and poisons it; returns true when the list became empty.
inline bool RemoveEntryList(LIST_ENTRY* entry) {
    LIST_ENTRY* next = entry->Flink;
    LIST_ENTRY* prev = entry->Blink;
    prev->Flink = next;
    next->Blink = prev;
    PoisonListEntry(entry);
    // The neighbours are the same link only when the head alone is left.
    return next == prev;
}

// The list must not be empty: the head would then unlink and poison itself.
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
    LIST_ENTRY* entry = head->Flink;
    RemoveEntryList(entry);
    return entry;
}

#define CONTAINING_RECORD(address, type, field) \
    reinterpret_cast<type*>(reinterpret_cast<char*>(address) - __builtin_offsetof(type, field))
