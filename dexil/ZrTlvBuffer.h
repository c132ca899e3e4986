// Growable type-length-value buffer: records {u32 type, u32 length, data},
// packed. A buffer created with capacity 0 only counts the bytes.
#pragma once
#include "runtime/Types.h"

struct ZR_TLV_BUFFER {
    u8* Base;    // NULL for a measuring buffer
    u8* Cursor;
    u32 Size;    // capacity, or the bytes counted by a measuring buffer
};

constexpr u32 ZR_TLV_HEADER_SIZE = 8;

u32 ZrGetTlvHeaderSize();
NTSTATUS ZrCreateTlvBuffer(ZR_TLV_BUFFER** out, u32 capacity);
void ZrDestroyTlvBuffer(ZR_TLV_BUFFER* buffer);
NTSTATUS ZrResetTlvBuffer(ZR_TLV_BUFFER* buffer);
u32 ZrGetTlvBufferLength(ZR_TLV_BUFFER* buffer);
u8* ZrGetTlvBufferData(ZR_TLV_BUFFER* buffer);
NTSTATUS ZrAppendTlv(ZR_TLV_BUFFER* buffer, u32 type, const void* data, u32 length);
