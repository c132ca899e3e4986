// Record lists of the string-like storages: packed {u32 length, bytes}.
#pragma once
#include "runtime/NtStatus.h"
#include "runtime/Types.h"

constexpr u32 EV_RECORD_HEADER = 4;
constexpr u32 EV_MAX_ITEM_LENGTH = 65535;

struct EvRecordCursor {
    const u8* List;
    u32 Size;
    u32 Offset;
};

// Every record of length 1..65535 inside the list; fewer than 4 trailing
// bytes are ignored. A NULL list counts as empty.
inline bool EvpCheckRecordList(const void* list, u32 size) {
    if (!list) return true;
    const u8* bytes = static_cast<const u8*>(list);
    u64 offset = 0;
    while (size - offset >= EV_RECORD_HEADER) {
        u32 length;
        __builtin_memcpy(&length, bytes + offset, 4);
        if (length == 0 || length > EV_MAX_ITEM_LENGTH) return false;
        if (length > size - offset - EV_RECORD_HEADER) return false;
        offset += EV_RECORD_HEADER + length;
    }
    return true;
}

// Next record of a checked list.
inline bool EvpNextRecord(EvRecordCursor* cursor, const u8** bytes, u32* length) {
    if (!cursor->List || cursor->Size - cursor->Offset < EV_RECORD_HEADER) return false;
    __builtin_memcpy(length, cursor->List + cursor->Offset, 4);
    *bytes = cursor->List + cursor->Offset + EV_RECORD_HEADER;
    cursor->Offset += EV_RECORD_HEADER + *length;
    return true;
}

// Appends {length, bytes} when it fits between position and end; needed
// grows in any case.
struct EvContentWriter {
    u8* Position;
    u8* End;
    u64 Needed;
    NTSTATUS Status;
};

inline void EvpWriteRecord(EvContentWriter* writer, const void* bytes, u32 length) {
    writer->Needed += EV_RECORD_HEADER + static_cast<u64>(length);
    if (writer->Position && static_cast<u64>(writer->End - writer->Position) >= EV_RECORD_HEADER + static_cast<u64>(length)) {
        __builtin_memcpy(writer->Position, &length, 4);
        if (length) __builtin_memcpy(writer->Position + 4, bytes, length);
        writer->Position += EV_RECORD_HEADER + length;
    } else {
        writer->Status = STATUS_BUFFER_TOO_SMALL;
    }
}

inline EvContentWriter EvpContentWriter(void* buffer, u32 size) {
    u8* start = static_cast<u8*>(buffer);
    return {start, start ? start + size : nullptr, 0, 0};
}
