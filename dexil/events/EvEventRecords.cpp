#include "EvEventRecords.h"

namespace {
u32 ReadU32(const u8* at) {
    u32 value;
    __builtin_memcpy(&value, at, 4);
    return value;
}

u64 PackedSize(u32 count, const void* records, u32 header) {
    const u8* at = static_cast<const u8*>(records);
    u64 total = 0;
    for (u32 i = 0; i < count; ++i) {
        // Size is the last header word of both record forms.
        u64 record = header + static_cast<u64>(ReadU32(at + header - 4));
        total += record;
        at += record;
    }
    return total;
}
}  // namespace

u64 GetPackedRecordsSize16(u32 count, const void* records) { return PackedSize(count, records, EV_CONDITION_HEADER); }

u64 GetPackedRecordsSize12(u32 count, const void* records) {
    // The parameter record's Size is its first word, not its last.
    const u8* at = static_cast<const u8*>(records);
    u64 total = 0;
    for (u32 i = 0; i < count; ++i) {
        u64 record = EV_PARAMETER_HEADER + static_cast<u64>(ReadU32(at));
        total += record;
        at += record;
    }
    return total;
}

const void* EvFindParameterRecord(const void* block, u32 id) {
    const u8* base = static_cast<const u8*>(block);
    u64 remaining = ReadU32(base + 28);
    const u8* at = base + 32;
    while (remaining >= 8) {
        u32 length = ReadU32(at);
        // A record shorter than its own header would never advance.
        if (length < 8 || length > remaining) return nullptr;
        if (ReadU32(at + 4) == id) return at;
        at += length;
        remaining -= length;
    }
    return nullptr;
}

u64 EvpGetEventSize(const EV_EVENT* event) {
    return sizeof(EV_EVENT) + GetPackedRecordsSize12(event->RecordCount, event + 1);
}
