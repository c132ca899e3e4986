/*
 * Keeps minifilter contexts alive by reference count and hangs them on their owners' slots.
 * Allocation puts a header in front of the body, links it on the filter's list and leaves one
 * reference with the caller. Attaching adds a reference that belongs to the slot; replace, detach
 * and delete take it out again. The release that reaches zero runs the cleanup routine, unlinks
 * the header and frees it. A slot's lock guards its pointer, the filter's lock guards the list,
 * and a slot's reference is dropped only after the slot is unlocked.
 */
#include "fltmgr/contexts/FltContext.h"

#include "fltmgr/callbacks/DriverEntryPoints.h"
#include "fltmgr/contexts/PushLockGuard.h"
#include "runtime/BugCheck.h"
#include "runtime/CpuState.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"
#include "runtime/NtStatus.h"

namespace fltmgr {

// The list head points at itself from static initialization, so the list is already empty and
// needs no init call before the first allocation.
FltFilter gFltFilter = {{&gFltFilter.Contexts, &gFltFilter.Contexts}, PUSH_LOCK_STATIC_INIT(gFltFilter.Lock), 0};

namespace {

// Only context types are registered, in this order.
const FltContextRegistration kRegistration[] = {
    {&gFltFilter, VornpInstanceContextCleanup, FLT_INSTANCE_CONTEXT},
    {&gFltFilter, VornpStreamContextCleanup, FLT_STREAM_CONTEXT},
    {&gFltFilter, VornpStreamHandleContextCleanup, FLT_STREAMHANDLE_CONTEXT},
};

constexpr u32 kNoRow = 0xFFFFFFFF;
// (type - 2) -> row.
constexpr u32 kTypeIndex[15] = {0,      kNoRow, kNoRow, kNoRow, kNoRow, kNoRow, 1, kNoRow,
                                kNoRow, kNoRow, kNoRow, kNoRow, kNoRow, kNoRow, 2};
// The registered type values ORed together: 0x2 | 0x8 | 0x10 = 0x1A. A new type needs its bit
// here, a row in kRegistration, an entry in kTypeIndex and a counter.
constexpr u16 kRegisteredTypeBits = 0x1A;

// Indexed by row.
u32 gLiveContexts[3];

// Both the body and its header must fit one never-sleeping allocation, and
// the sleeping pools take the same limit so that a size works in every pool.
constexpr u64 kContextSizeLimit = 65535;

// At module exit every context must be gone and the filter's lock intact.
struct FltFilterExitCheck {
    ~FltFilterExitCheck() {
        if (gFltFilter.Count != 0) hobix::BugCheck(hobix::kBugFltContextsLeft, gFltFilter.Count, 0);
        if (!IsListEmpty(&gFltFilter.Contexts))
            hobix::BugCheck(hobix::kBugFltContextListNotEmpty, reinterpret_cast<u64>(&gFltFilter), 0);
        // Checks the lock's magic and clears it, and that no waiter is left.
        ListHeadCheckEmpty(&gFltFilter.Lock);
    }
} gFltFilterExitCheck;

bool PoolNeverSleeps(u32 poolType) { return poolType == 0 || poolType == 2 || poolType == 4 || poolType == 6; }

// The pointer must point into kRegistration; the same row number indexes gLiveContexts.
u32 RowOf(const FltContextRegistration* registration) {
    return static_cast<u32>(registration - kRegistration);
}

// The caller holds the slot's lock exclusively and has already dealt with a previous occupant,
// because the slot's pointer is overwritten unseen. The added reference is the slot's; the caller
// of Set keeps its own.
void AttachLocked(FltContextSlot* slot, FltContextHeader* header, void* body) {
    slot->Context = body;
    __atomic_fetch_add(&header->ReferenceCount, 1, __ATOMIC_RELAXED);
    header->Attached = 1;
    header->Owner = slot;
}

}  // namespace

const FltContextRegistration* FltRegistrationOfType(u16 contextType) {
    // Type 8 gives index 6 and row 1, type 16 gives index 14 and row 2. Types 0 and 1 wrap to huge
    // indexes and are rejected before the table is read.
    const u32 index = static_cast<u32>(contextType) - 2;
    if (contextType < 2 || index > 14 || kTypeIndex[index] == kNoRow || !(contextType & kRegisteredTypeBits))
        return nullptr;
    return &kRegistration[kTypeIndex[index]];
}

NTSTATUS FltAllocateContext(FltFilter* filter, u16 contextType, u64 size, u32 poolType, void** context) {
    if (!context) return STATUS_INVALID_PARAMETER;
    *context = nullptr;
    if (contextType == 0 || size == 0) return STATUS_INVALID_PARAMETER;
    // The header is subtracted from the limit rather than added to size, so a huge size cannot
    // wrap around and pass. With a 56-byte header the largest accepted size is 65479.
    if (size > kContextSizeLimit - sizeof(FltContextHeader)) return STATUS_INVALID_BUFFER_SIZE;
    const FltContextRegistration* registration = FltRegistrationOfType(contextType);
    if (!registration) return STATUS_NOT_SUPPORTED;

    const u64 total = sizeof(FltContextHeader) + size;
    void* block = PoolNeverSleeps(poolType) ? hobix::MemAllocNoWait(total) : hobix::MemAlloc(total);
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    // Zeroing also covers the header: Attached is 0 and Owner is NULL, so a context that was never
    // set can be released straight away.
    __builtin_memset(block, 0, total);
    auto* header = static_cast<FltContextHeader*>(block);
    header->ReferenceCount = 1;
    header->Registration = registration;
    header->Size = size;
    {
        PushLockExclusiveGuard guard(&registration->Filter->Lock);
        InsertHeadList(&registration->Filter->Contexts, &header->Link);
        ++registration->Filter->Count;
    }
    __atomic_fetch_add(&gLiveContexts[RowOf(registration)], 1, __ATOMIC_RELAXED);
    *context = header + 1;
    return STATUS_SUCCESS;
}

// The count must not be able to reach zero meanwhile: the caller either owns a reference or holds
// the lock of the slot that owns one.
void FltReferenceContext(void* context) {
    __atomic_fetch_add(&FltContextHeaderOf(context)->ReferenceCount, 1, __ATOMIC_RELAXED);
}

void FltReleaseContext(void* context) {
    FltContextHeader* header = FltContextHeaderOf(context);
    // Acquire-release order makes the writes other holders made before their own release visible
    // to the cleanup routine.
    if (__atomic_sub_fetch(&header->ReferenceCount, 1, __ATOMIC_ACQ_REL) != 0) return;
    // An attached context still has the slot's reference, so reaching zero here means that
    // somebody dropped a reference they did not own.
    if (header->Attached)
        hobix::BugCheck(hobix::kBugFltContextReleasedAttached, reinterpret_cast<u64>(hobix::CurrentTask()),
                        reinterpret_cast<u64>(context));
    const FltContextRegistration* registration = header->Registration;
    // The body is still whole and on the filter's list while the cleanup routine runs; unlinking
    // and freeing come after it.
    if (registration->Cleanup) registration->Cleanup(context, registration->ContextType);
    {
        PushLockExclusiveGuard guard(&registration->Filter->Lock);
        RemoveEntryList(&header->Link);
        PoisonListEntry(&header->Link);
        --registration->Filter->Count;
        if (reinterpret_cast<uptr>(header->Link.Flink) != kListPoisonForward ||
            reinterpret_cast<uptr>(header->Link.Blink) != kListPoisonBackward)
            hobix::BugCheck(hobix::kBugFltContextLinkNotPoisoned, reinterpret_cast<u64>(context), 0);
    }
    __atomic_fetch_sub(&gLiveContexts[RowOf(registration)], 1, __ATOMIC_RELAXED);
    hobix::MemFree(header);
}

NTSTATUS FltSetContextInSlot(FltContextSlot* slot, u16 contextType, u32 operation, void* newContext,
                             void** oldContext) {
    if (oldContext) *oldContext = nullptr;
    FltContextHeader* header = FltContextHeaderOf(newContext);
    if (header->Registration->ContextType != contextType) return STATUS_INVALID_PARAMETER;

    // The type was compared without the lock because a header's registration does not change after
    // allocation.
    PushLockExclusiveGuard guard(&slot->Lock);
    if (!slot->Context) {
        AttachLocked(slot, header, newContext);
        return STATUS_SUCCESS;
    }
    void* existing = slot->Context;
    if (operation == FLT_SET_CONTEXT_KEEP_IF_EXISTS) {
        // The extra reference is taken while the slot's lock keeps the slot's own one in place, so
        // the existing context cannot be freed in between.
        if (oldContext) {
            FltReferenceContext(existing);
            *oldContext = existing;
        }
        return STATUS_FLT_CONTEXT_ALREADY_DEFINED;
    }
    if (operation != FLT_SET_CONTEXT_REPLACE_IF_EXISTS) return STATUS_INVALID_PARAMETER;
    FltContextHeader* existingHeader = FltContextHeaderOf(existing);
    // The old context is marked detached before the new one is attached, which also lets a context
    // replace itself: a count of 2 becomes 3, the release below brings it back to 2, and Attached
    // ends as 1.
    existingHeader->Attached = 0;
    existingHeader->Owner = nullptr;
    AttachLocked(slot, header, newContext);
    if (oldContext) {
        *oldContext = existing;  // the slot's reference passes to the caller
        return STATUS_SUCCESS;
    }
    // The old context's last release may run the cleanup routine, which must not run under the
    // slot's lock.
    guard.Unlock();
    FltReleaseContext(existing);
    return STATUS_SUCCESS;
}

NTSTATUS FltGetContextFromSlot(FltContextSlot* slot, void** context) {
    PushLockSharedGuard guard(&slot->Lock);
    if (!slot->Context) return STATUS_NOT_FOUND;
    // The shared lock keeps out Set, detach and delete, so the slot's reference holds the count
    // above zero until the caller's is added.
    FltReferenceContext(slot->Context);
    *context = slot->Context;
    return STATUS_SUCCESS;
}

void FltDetachSlotContext(FltContextSlot* slot) {
    void* context;
    {
        PushLockExclusiveGuard guard(&slot->Lock);
        context = slot->Context;
        if (!context) return;
        slot->Context = nullptr;
        FltContextHeader* header = FltContextHeaderOf(context);
        header->Attached = 0;
        header->Owner = nullptr;
    }
    FltReleaseContext(context);
}

// The caller needs a reference of its own, since the header is read before and after locking. Only
// the slot's reference is dropped.
void FltDeleteContext(void* context) {
    FltContextHeader* header = FltContextHeaderOf(context);
    // Only a Set moves a context into a slot, and it is never moved again, so
    // the owner read before locking is the one to lock.
    FltContextSlot* slot = __atomic_load_n(&header->Owner, __ATOMIC_ACQUIRE);
    if (!slot) return;
    {
        PushLockExclusiveGuard guard(&slot->Lock);
        // Between reading the owner and getting the lock, another thread may have replaced or
        // detached the context and taken over the slot's reference; dropping it again would free
        // the context too early.
        if (!header->Attached || slot->Context != context) return;
        slot->Context = nullptr;
        header->Attached = 0;
        header->Owner = nullptr;
    }
    FltReleaseContext(context);
}

void InitializeFltContextSlot(FltContextSlot* slot) {
    slot->Context = nullptr;
    PushLockInitialize(&slot->Lock);
}

u32 FltLiveContexts(u16 contextType) {
    const FltContextRegistration* registration = FltRegistrationOfType(contextType);
    return registration ? __atomic_load_n(&gLiveContexts[RowOf(registration)], __ATOMIC_RELAXED) : 0;
}

void LogFltContextCounters() {
    LogInfo("", "fltmgr ctx: InstanceContexts: %u, StreamContexts: %u, StreamHandleContexts: %u\n",
            FltLiveContexts(FLT_INSTANCE_CONTEXT), FltLiveContexts(FLT_STREAM_CONTEXT),
            FltLiveContexts(FLT_STREAMHANDLE_CONTEXT));
}

}  // namespace fltmgr
