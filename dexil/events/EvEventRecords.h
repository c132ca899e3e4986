// Walks over packed parameter and condition records. Any context; nothing
// here allocates.
#pragma once
#include "EvEvent.h"

// Sums of (16 + Size) and (12 + Size) over count records, in 64 bits so that
// a large list cannot wrap to a small size that a caller then allocates.
u64 GetPackedRecordsSize16(u32 count, const void* records);
u64 GetPackedRecordsSize12(u32 count, const void* records);

// Searches a block whose u32 at byte 28 is the byte total of the records
// starting at byte 32, each {u32 length of the whole record, u32 id, ...}.
// NULL when the id is absent, fewer than 8 bytes remain, or a record is
// shorter than its own header or longer than what remains.
const void* EvFindParameterRecord(const void* block, u32 id);

// The first parameter record of the event with that id, or NULL. Inline:
// every condition of every filter an event meets looks its parameter up.
inline const EV_PARAMETER_RECORD* EvpFindEventRecord(const EV_EVENT* event, u32 id) {
    const u8* at = reinterpret_cast<const u8*>(event + 1);
    for (u32 i = 0; i < event->RecordCount; ++i) {
        auto* record = reinterpret_cast<const EV_PARAMETER_RECORD*>(at);
        if (record->Id == id) return record;
        at += EV_PARAMETER_HEADER + static_cast<u64>(record->Size);
    }
    return nullptr;
}
// 64 plus the packed size of the records.
u64 EvpGetEventSize(const EV_EVENT* event);
