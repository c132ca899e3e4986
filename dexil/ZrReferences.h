// Reference-counted values handed between threads and to the driver: the
// string reference (text in the same allocation) and the buffer reference
// (caller data with its own release routine).
#pragma once
#include "kernel/CountedString.h"

struct ZR_STRING_REF {
    u32 ReferenceCount;
    u32 Reserved;
    STRING String;
    // MaximumLength bytes of text follow.
};

typedef void (*ZR_BUFFER_FREE_ROUTINE)(void* data);

struct ZR_BUFFER_REF {
    u32 ReferenceCount;
    u32 Size;
    ZR_BUFFER_FREE_ROUTINE FreeRoutine;
    void* Data;  // without a free routine the data are stored inline from here
};

// Sub-codes of the reference-count bug check.
constexpr u64 ZR_BUG_STRING_REF_FROM_ZERO = 32;
constexpr u64 ZR_BUG_STRING_REF_WRAP = 33;
constexpr u64 ZR_BUG_STRING_REF_OVER_RELEASE = 34;
constexpr u64 ZR_BUG_BUFFER_REF_FROM_ZERO = 35;
constexpr u64 ZR_BUG_BUFFER_REF_WRAP = 36;
constexpr u64 ZR_BUG_BUFFER_REF_OVER_RELEASE = 37;

NTSTATUS ZrAllocateStringRef(const STRING* source, u32 poolType, ZR_STRING_REF** out);
NTSTATUS ZrAllocateStringRefBySize(u16 capacity, u32 poolType, ZR_STRING_REF** out);
STRING* ZrGetStringRefString(ZR_STRING_REF* ref);
void ZrReferenceStringRef(ZR_STRING_REF* ref);
void ZrReferenceStringRefEx(ZR_STRING_REF* ref, u32 count);
void ZrDereferenceStringRef(ZR_STRING_REF* ref);
void ZrDereferenceStringRefEx(ZR_STRING_REF* ref, u32 count);
bool ZrIsStringValid(const STRING* s);

NTSTATUS ZrAssignBufferRef(void* data, u32 size, u32 poolType, ZR_BUFFER_FREE_ROUTINE freeRoutine,
                           ZR_BUFFER_REF** out);
// A buffer reference with room for size bytes of data inline (no free
// routine: the last release frees the one allocation); the creator fills
// the data before sharing it. No memory -> 0xC000009A.
NTSTATUS ZrAllocateBufferRefBySize(u32 size, u32 poolType, ZR_BUFFER_REF** out);
void* ZrGetBufferRefData(ZR_BUFFER_REF* ref);
u32 ZrGetBufferRefSize(ZR_BUFFER_REF* ref);
void ZrReferenceBufferRef(ZR_BUFFER_REF* ref);
void ZrDereferenceBufferRef(ZR_BUFFER_REF* ref);
void ZrDereferenceBufferRefEx(ZR_BUFFER_REF* ref, u32 count);
