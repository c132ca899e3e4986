/*
 * Packs type-length-value records into a heap block that grows on demand, or only totals the space
 * they would take. Whether Base is null selects the mode, which is set at creation and kept
 * through resets and appends. A caller can append its records to a measuring buffer, read the
 * length, and create the real buffer with that capacity.
 */
#include "ZrTlvBuffer.h"

#include "runtime/NtStatus.h"
#include "runtime/Memory.h"

u32 ZrGetTlvHeaderSize() { return ZR_TLV_HEADER_SIZE; }

NTSTATUS ZrCreateTlvBuffer(ZR_TLV_BUFFER** out, u32 capacity) {
    auto* buffer = static_cast<ZR_TLV_BUFFER*>(hobix::MemAllocZeroed(sizeof(ZR_TLV_BUFFER)));
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    if (capacity) {
        u8* block = static_cast<u8*>(hobix::MemAlloc(capacity));
        if (!block) {
            hobix::MemFree(buffer);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        buffer->Base = buffer->Cursor = block;
        buffer->Size = capacity;
    }
    *out = buffer;
    return STATUS_SUCCESS;
}

void ZrDestroyTlvBuffer(ZR_TLV_BUFFER* buffer) {
    if (!buffer) return;
    hobix::MemFree(buffer->Base);
    hobix::MemFree(buffer);
}

// Keeps the block and its capacity for reuse. Only the write position, or the measured total, goes
// back to the start.
NTSTATUS ZrResetTlvBuffer(ZR_TLV_BUFFER* buffer) {
    if (!buffer) return STATUS_INVALID_PARAMETER;
    if (!buffer->Base)
        buffer->Size = 0;
    else
        buffer->Cursor = buffer->Base;
    return STATUS_SUCCESS;
}

u32 ZrGetTlvBufferLength(ZR_TLV_BUFFER* buffer) {
    if (!buffer->Base) return buffer->Size;
    return static_cast<u32>(buffer->Cursor - buffer->Base);
}

u8* ZrGetTlvBufferData(ZR_TLV_BUFFER* buffer) { return buffer->Base; }

NTSTATUS ZrAppendTlv(ZR_TLV_BUFFER* buffer, u32 type, const void* data, u32 length) {
    if (!buffer) return STATUS_INVALID_PARAMETER;
    // Sizes are computed in 64 bits: a length near 4 GiB must not wrap
    // into a small record.
    u64 need = static_cast<u64>(length) + ZR_TLV_HEADER_SIZE;
    if (!buffer->Base) {
        u64 counted = buffer->Size + need;
        // A total above 32 bits is refused before it is stored, so the earlier count survives the
        // failure.
        if (counted > 0xFFFFFFFFull) return STATUS_INVALID_PARAMETER;
        buffer->Size = static_cast<u32>(counted);
        return STATUS_SUCCESS;
    }
    u64 used = static_cast<u64>(buffer->Cursor - buffer->Base);
    if (buffer->Size - used < need) {
        // Rounds the new capacity up to a multiple of 4096: 100 bytes used and 5008 needed make
        // 5108, which becomes 8192.
        u64 capacity = (used + need + 0xFFF) & ~0xFFFull;
        if (capacity > 0xFFFFFFFFull) return STATUS_INSUFFICIENT_RESOURCES;
        u8* block = static_cast<u8*>(hobix::MemAlloc(capacity));
        if (!block) return STATUS_INSUFFICIENT_RESOURCES;
        __builtin_memcpy(block, buffer->Base, used);
        // The old block goes only after its bytes are copied, so a failed allocation leaves the
        // buffer as it was. Pointers obtained from ZrGetTlvBufferData are stale after growth.
        hobix::MemFree(buffer->Base);
        buffer->Base = block;
        buffer->Cursor = block + used;
        buffer->Size = static_cast<u32>(capacity);
    }
    __builtin_memcpy(buffer->Cursor, &type, 4);
    __builtin_memcpy(buffer->Cursor + 4, &length, 4);
    // A record of length 0 is just its header, and data may then be null.
    if (length) __builtin_memcpy(buffer->Cursor + 8, data, length);
    buffer->Cursor += need;
    return STATUS_SUCCESS;
}
