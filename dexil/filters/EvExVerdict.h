// Extra-verdict objects built from the data a filter command carries: a
// reference-counted block of parameter records that consumers read with
// EvFindParameterRecord (the u32 at byte 28 is the byte total of the records
// that start at byte 32). Process context (ordinary memory).
#pragma once
#include "EvFilter.h"

struct EV_EX_VERDICT {
    ObjectHeader Header;
    u32 Reserved;
    u32 RecordsSize;
    // RecordsSize bytes of records follow.
};
static_assert(__builtin_offsetof(EV_EX_VERDICT, RecordsSize) == 28 && sizeof(EV_EX_VERDICT) == 32,
              "the layout EvFindParameterRecord reads");

// Not one of the library's numbered object types.
constexpr u32 EV_EX_VERDICT_TYPE = 0x45585644;

// Copies size bytes of records into a new object (one reference for the
// caller). No data or size 0 -> 0xC000000D; no memory -> 0xC000009A. The
// third argument is reserved (0).
NTSTATUS EvCreateExVerdictObject(const void* data, u32 size, u32 reserved, ObjectHeader** out);
// The filter's extra-verdict object, or NULL; valid while the filter is
// referenced, no reference is taken.
const void* EvGetFilterExVerdictObject(EV_FILTER* filter);
