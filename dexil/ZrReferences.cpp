/*
 * Implements two kinds of counted allocation, strings and buffers, each starting with one
 * reference that belongs to its creator. Both add and drop references through the same two
 * helpers, which raise a bug check on misuse, and the caller that drops the last reference frees
 * the block. A string made with a capacity keeps its text behind the header in the same block. A
 * buffer either points at outside data, released by its free routine, or has no free routine and
 * holds the data inline.
 */
#include "ZrReferences.h"

#include "ZrMemory.h"
#include "runtime/NtStatus.h"
#include "runtime/BugCheck.h"

namespace {

// The caller must already hold a reference, which is why relaxed ordering is enough. A sum below
// the old value reveals a wrap: 0xFFFFFFFF + 1 gives 0.
void ZrpAddReferences(u32* count, u32 amount, void* object, u64 fromZero, u64 wrap) {
    u32 previous = __atomic_fetch_add(count, amount, __ATOMIC_RELAXED);
    if (previous == 0) hobix::BugCheck(hobix::kBugLibraryContract, fromZero, reinterpret_cast<u64>(object));
    if (previous + amount < previous) hobix::BugCheck(hobix::kBugLibraryContract, wrap, reinterpret_cast<u64>(object));
}

// True when the last reference went.
bool ZrpDropReferences(u32* count, u32 amount, void* object, u64 overRelease) {
    // A compare-exchange loop instead of a plain subtraction, so that dropping 2 from a count of 1
    // is caught before anything is stored. A failed exchange reloads previous, and the test runs
    // again on the new value.
    u32 previous = __atomic_load_n(count, __ATOMIC_RELAXED);
    do {
        if (previous < amount) hobix::BugCheck(hobix::kBugLibraryContract, overRelease, reinterpret_cast<u64>(object));
    } while (!__atomic_compare_exchange_n(count, &previous, previous - amount, true, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));
    return previous == amount;
}

}  // namespace

NTSTATUS ZrAllocateStringRefBySize(u16 capacity, u32 poolType, ZR_STRING_REF** out) {
    auto* ref = static_cast<ZR_STRING_REF*>(ZrAllocPool(poolType, sizeof(ZR_STRING_REF) + capacity));
    if (!ref) return STATUS_INSUFFICIENT_RESOURCES;
    ref->ReferenceCount = 1;
    ref->Reserved = 0;
    ref->String.Length = 0;
    ref->String.MaximumLength = capacity;
    ref->String.Buffer = reinterpret_cast<char*>(ref + 1);
    *out = ref;
    return STATUS_SUCCESS;
}

NTSTATUS ZrAllocateStringRef(const STRING* source, u32 poolType, ZR_STRING_REF** out) {
    // A source without a buffer keeps its NULL Buffer; an empty source that has one takes the path
    // below and gets a non-null Buffer with capacity 0.
    if (!source->Buffer && source->Length == 0) {
        auto* ref = static_cast<ZR_STRING_REF*>(ZrAllocPool(poolType, sizeof(ZR_STRING_REF)));
        if (!ref) return STATUS_INSUFFICIENT_RESOURCES;
        *ref = {1, 0, {0, 0, nullptr}};
        *out = ref;
        return STATUS_SUCCESS;
    }
    ZR_STRING_REF* ref;
    // Sized by Length, not MaximumLength, so spare room in the source is not carried over.
    NTSTATUS status = ZrAllocateStringRefBySize(source->Length, poolType, &ref);
    if (!NT_SUCCESS(status)) return status;
    RtlCopyString(&ref->String, source);
    *out = ref;
    return STATUS_SUCCESS;
}

STRING* ZrGetStringRefString(ZR_STRING_REF* ref) { return &ref->String; }

void ZrReferenceStringRef(ZR_STRING_REF* ref) { ZrReferenceStringRefEx(ref, 1); }

void ZrReferenceStringRefEx(ZR_STRING_REF* ref, u32 count) {
    ZrpAddReferences(&ref->ReferenceCount, count, ref, ZR_BUG_STRING_REF_FROM_ZERO, ZR_BUG_STRING_REF_WRAP);
}

void ZrDereferenceStringRef(ZR_STRING_REF* ref) { ZrDereferenceStringRefEx(ref, 1); }

void ZrDereferenceStringRefEx(ZR_STRING_REF* ref, u32 count) {
    if (ZrpDropReferences(&ref->ReferenceCount, count, ref, ZR_BUG_STRING_REF_OVER_RELEASE)) hobix::MemFree(ref);
}

bool ZrIsStringValid(const STRING* s) { return s->Buffer != nullptr && s->Length != 0; }

// On failure the data stay with the caller and freeRoutine is not called. freeRoutine must not be
// NULL here, since without it ZrGetBufferRefData returns the address of the Data field instead of
// data.
NTSTATUS ZrAssignBufferRef(void* data, u32 size, u32 poolType, ZR_BUFFER_FREE_ROUTINE freeRoutine,
                           ZR_BUFFER_REF** out) {
    auto* ref = static_cast<ZR_BUFFER_REF*>(ZrAllocPool(poolType, sizeof(ZR_BUFFER_REF)));
    if (!ref) return STATUS_INSUFFICIENT_RESOURCES;
    ref->ReferenceCount = 1;
    ref->Size = size;
    ref->FreeRoutine = freeRoutine;
    ref->Data = data;
    *out = ref;
    return STATUS_SUCCESS;
}

NTSTATUS ZrAllocateBufferRefBySize(u32 size, u32 poolType, ZR_BUFFER_REF** out) {
    // Inline bytes start in the Data field itself, so its offset is the header size: with 8-byte
    // pointers, 100 bytes need 16 + 100 = 116. The 64-bit sum cannot wrap for a size near the u32
    // limit.
    const u64 total = static_cast<u64>(__builtin_offsetof(ZR_BUFFER_REF, Data)) + size;
    auto* ref = static_cast<ZR_BUFFER_REF*>(ZrAllocPool(poolType, total));
    if (!ref) return STATUS_INSUFFICIENT_RESOURCES;
    ref->ReferenceCount = 1;
    ref->Size = size;
    ref->FreeRoutine = nullptr;
    *out = ref;
    return STATUS_SUCCESS;
}

void* ZrGetBufferRefData(ZR_BUFFER_REF* ref) { return ref->FreeRoutine ? ref->Data : &ref->Data; }

u32 ZrGetBufferRefSize(ZR_BUFFER_REF* ref) { return ref->Size; }

void ZrReferenceBufferRef(ZR_BUFFER_REF* ref) {
    ZrpAddReferences(&ref->ReferenceCount, 1, ref, ZR_BUG_BUFFER_REF_FROM_ZERO, ZR_BUG_BUFFER_REF_WRAP);
}

void ZrDereferenceBufferRef(ZR_BUFFER_REF* ref) { ZrDereferenceBufferRefEx(ref, 1); }

void ZrDereferenceBufferRefEx(ZR_BUFFER_REF* ref, u32 count) {
    if (!ZrpDropReferences(&ref->ReferenceCount, count, ref, ZR_BUG_BUFFER_REF_OVER_RELEASE)) return;
    // Runs before the record is freed, because the pointer to the data is stored in it.
    if (ref->FreeRoutine) ref->FreeRoutine(ref->Data);
    hobix::MemFree(ref);
}
