// Minifilter contexts: allocation, attachment to an owner's slot, lookup,
// reference counting and destruction, with the filter manager's statuses.
// Instance contexts (type 2) hang on superblock contexts, stream contexts
// (type 8) on inode contexts, stream-handle contexts (type 16) on inode-file
// contexts; those owners embed an `FltContextSlot`.
#pragma once
#include "kernel/ListEntry.h"
#include "kernel/PushLock.h"
#include "runtime/Types.h"

namespace fltmgr {

constexpr u16 FLT_INSTANCE_CONTEXT = 0x2;
constexpr u16 FLT_STREAM_CONTEXT = 0x8;
constexpr u16 FLT_STREAMHANDLE_CONTEXT = 0x10;

constexpr u32 FLT_SET_CONTEXT_REPLACE_IF_EXISTS = 0;
constexpr u32 FLT_SET_CONTEXT_KEEP_IF_EXISTS = 1;

constexpr NTSTATUS STATUS_FLT_CONTEXT_ALREADY_DEFINED = static_cast<NTSTATUS>(0xC01C0002u);

// The one filter object; the driver gets it as its filter handle.
struct FltFilter {
    LIST_ENTRY Contexts;  // FltContextHeader.Link
    PushLock Lock;        // guards Contexts and Count
    u32 Count;
};
extern FltFilter gFltFilter;

typedef void (*FltContextCleanupFn)(void* context, u16 contextType);

struct FltContextRegistration {
    FltFilter* Filter;
    FltContextCleanupFn Cleanup;  // may be NULL
    u16 ContextType;
};

// One context slot of an owner object and the push lock that guards it.
struct FltContextSlot {
    void* Context;  // body, or NULL
    PushLock Lock;
};

// In front of every context body; callers only see the body.
struct FltContextHeader {
    LIST_ENTRY Link;  // in the filter's list; poisoned when unlinked
    u64 Size;
    const FltContextRegistration* Registration;
    u8 Attached;
    FltContextSlot* Owner;  // the owner's slot that holds the context
    u32 ReferenceCount;
};

inline FltContextHeader* FltContextHeaderOf(void* body) { return static_cast<FltContextHeader*>(body) - 1; }

// Allocates a zeroed context with one reference for the caller. Pool types
// 0, 2, 4 and 6 never sleep; others may. Statuses: 0xC000000D (no Context,
// type or size 0), 0xC0000206 (header and body above the no-wait limit),
// 0xC00000BB (type not registered), 0xC000009A (no memory).
NTSTATUS FltAllocateContext(FltFilter* filter, u16 contextType, u64 size, u32 poolType, void** context);

// Process context; takes the slot's push lock. Operation 0 replaces,
// 1 keeps an existing context (0xC01C0002, the existing one referenced in
// *oldContext when given); the type of newContext must be contextType
// (0xC000000D), any other operation 0xC000000D.
NTSTATUS FltSetContextInSlot(FltContextSlot* slot, u16 contextType, u32 operation, void* newContext,
                             void** oldContext);
// The slot's context with a reference for the caller, or 0xC0000225.
NTSTATUS FltGetContextFromSlot(FltContextSlot* slot, void** context);
// Detaches (and drops the slot's reference of) whatever the slot holds; for
// owner teardown.
void FltDetachSlotContext(FltContextSlot* slot);

void FltReferenceContext(void* context);
// The last release runs the cleanup routine with no lock held, then frees.
void FltReleaseContext(void* context);
// Detaches an attached context from its owner; nothing else.
void FltDeleteContext(void* context);

void InitializeFltContextSlot(FltContextSlot* slot);

// Live context counts by type (instance, stream, stream handle).
u32 FltLiveContexts(u16 contextType);
void LogFltContextCounters();

// The row of a context type, or NULL when the type has none.
const FltContextRegistration* FltRegistrationOfType(u16 contextType);

}  // namespace fltmgr
