// The collection object whose type-specific storage the storages of this
// folder hang off. The registry and the operation dispatch by type come with
// the collection layer; every storage routine takes the collection.
#pragma once
#include "kernel/ListEntry.h"
#include "kernel/ObjectHeader.h"

struct EV_GUID {
    u8 Bytes[16];
};

constexpr u32 EV_COLLECTION_FLAG_GLOBAL = 0x1;
constexpr u32 EV_COLLECTION_FLAG_PERMANENT = 0x2;
constexpr u32 EV_COLLECTION_FLAG_PERMANENT_EX = 0x4;
constexpr u32 EV_COLLECTION_FLAG_ATTACHED = 0x8;

struct EV_COLLECTION {
    ObjectHeader Header;
    u32 Index;
    EV_GUID Guid;
    u32 Flags;
    u32 Type;
    u32 ChangeCounter;
    LIST_ENTRY ClientLinks;
    LIST_ENTRY RegistryLinks;
    void* Storage;
};
