// Conditions on event parameters and the weekly schedule of a filter: the
// preparation when they are attached, the parameter lookup (including the
// ids computed from the originator), the 29 operators and the schedule test.
#pragma once
#include "../events/EvEvent.h"
#include "EvFilter.h"

// Condition flags.
constexpr u32 EV_COND_NEGATE = 0x2;
constexpr u32 EV_COND_REQUIRED = 0x8;
constexpr u32 EV_COND_REPORTED = 0x10;
constexpr u32 EV_COND_COLLECTION_POINTER = 0x20;
constexpr u32 EV_COND_OTHER_PARAMETER = 0x800;
constexpr u32 EV_COND_UPCASED = 0x4000;

constexpr u32 EV_OP_PRESENCE = 25;
constexpr u32 EV_OP_LAST = 28;

// A value above this cannot be compared by any operator (counted strings).
constexpr u32 EV_CONDITION_VALUE_MAX = 65535;
// The copy of a filter's conditions; well above what the driver's filter
// commands can carry.
constexpr u64 EV_CONDITIONS_MAX_SIZE = 1u << 20;

// Known parameter values given ahead of an event (dynamic sets, queries).
struct EV_KNOWN_PARAMETER {
    u32 Id;
    u32 Size;
    const void* Value;
};
struct EV_KNOWN_PARAMETERS {
    u32 Kind;  // entries are used only with kind 2
    u32 Count;
    u8 Unused[8];
    EV_KNOWN_PARAMETER Entries[1];
};
static_assert(sizeof(EV_KNOWN_PARAMETER) == 16, "entries of 16 bytes");
constexpr u32 EV_KNOWN_PARAMETERS_KIND = 2;

// Frees the present conditions, then prepares and copies count records
// from size bytes. Every record must lie within size; on failure the filter
// has no conditions. Process context (collections are opened).
NTSTATUS EvSetFilterConditions(EV_FILTER* filter, u32 count, const void* records, u64 size);
void EvpFreeFilterConditions(EV_FILTER* filter);

// The outcome of one evaluation: *failed is set when the condition could not
// be evaluated (a collection that gave no answer); the result is then false.
bool EvpEvaluateCondition(EV_FILTER* filter, const EV_CONDITION_RECORD* condition, EV_COLLECTION* collection,
                          const EV_EVENT* event, bool* failed);
bool EvpEvaluateConditionIrqSafe(EV_FILTER* filter, const EV_CONDITION_RECORD* condition, EV_COLLECTION* collection,
                                 const EV_EVENT* event, bool* failed);
// Every condition of the filter, skipping those marked in the bitmap.
bool EvpEvaluateFilterConditions(EV_FILTER* filter, const u64* bitmap, u32 bitCount, const EV_EVENT* event,
                                 bool interruptSafe, bool* failed);

// Pre-evaluation of the filter's conditions on one known parameter value;
// holding conditions are marked in the bitmap. False rejects the filter.
bool EvpPreEvaluateFilter(EV_FILTER* filter, const EV_KNOWN_PARAMETER* known, u64* bitmap, u32 bitCount,
                          bool* failed);
bool EvpFilterHasConditionOn(EV_FILTER* filter, u32 parameterId);

// Validates a schedule blob against the caller's length.
NTSTATUS EvpCheckSchedule(const void* blob, u32 length);
bool EvpIsScheduleActiveAt(const u8* blob, u32 weekday, u32 hour, u32 minute);
bool EvpIsScheduleActive(EV_FILTER* filter);

// Evaluations that could not be carried out since start-up.
u64 EvpConditionFailureCount();
void EvpCountConditionFailure();
