// The event record handed in by the driver, the event key, the per-event
// context and the filter indication that event processing gives a sink, and
// the verdict word that comes back.
#pragma once
#include "../ZrReferences.h"
#include "../collections/EvCollection.h"
#include "kernel/ListEntry.h"
#include "kernel/ObjectHeader.h"

// Fixed layout: the driver's event builders write it and queued indications
// copy it byte for byte.
struct EV_EVENT {
    u32 HookId;
    u32 Mj;
    u32 Mi;
    u32 ThreadId;
    u8 Text[32];
    u32 ProcessId;
    u32 Flags;
    u32 Reserved;
    u32 RecordCount;
    // RecordCount parameter records follow, back to back.
};
static_assert(sizeof(EV_EVENT) == 64, "the records start at byte 64");
static_assert(__builtin_offsetof(EV_EVENT, ProcessId) == 48, "shared with the event builders");

// {Size, Id, Flags, Size bytes}; the next record follows at 12 + Size.
// Records are packed back to back with no alignment.
struct __attribute__((packed)) EV_PARAMETER_RECORD {
    u32 Size;
    u32 Id;
    u32 Flags;
};
constexpr u32 EV_PARAMETER_HEADER = 12;

// {parameter id, condition flags, operator, Size, Size bytes}.
struct __attribute__((packed)) EV_CONDITION_RECORD {
    u32 ParameterId;
    u32 Flags;
    u32 Operator;
    u32 Size;
};
constexpr u32 EV_CONDITION_HEADER = 16;
static_assert(sizeof(EV_PARAMETER_RECORD) == 12 && sizeof(EV_CONDITION_RECORD) == 16, "packed headers");

constexpr u32 EV_EVENT_FLAG_POST = 0x1;
// ThreadId / ProcessId: 0 = not given, all ones = no such originator.
constexpr u32 EV_ID_NONE = 0xFFFFFFFFu;

// Bits 0-7: (HookId << 1 | post bit) & 0xFF, bits 8-15: Mj & 0xFF,
// bits 16-31: Mi & 0xFFFF.
constexpr u32 EvComputeEventKey(u32 hookId, u32 mj, u32 mi, u32 flags) {
    return (((hookId << 1) | (flags & EV_EVENT_FLAG_POST)) & 0xFF) | ((mj & 0xFF) << 8) | ((mi & 0xFFFF) << 16);
}
inline u32 EvpGetEventKey(const EV_EVENT* event) {
    return EvComputeEventKey(event->HookId, event->Mj, event->Mi, event->Flags);
}

// Optional words the caller knows already; 0 = fill in.
struct EV_PROCESS_PARAMETERS {
    u64 TimeBase;
    u64 SequenceNumber;
    u64 ProcessUniqueId;
    u64 ThreadUniqueId;
    u64 EventTime;
};

// Lives on the caller's stack for one call; the sink receives a pointer to
// it and finds the pass's indications at its start.
struct EV_EVENT_CONTEXT {
    LIST_ENTRY Indications;
    u64 TimeBase;
    u64 SequenceNumber;
    u64 ProcessUniqueId;
    u64 ThreadUniqueId;
    s64 EventTime;
    ZR_STRING_REF* ImagePath;
    ZR_BUFFER_REF* Buffer;
};

struct EV_FILTER;

constexpr u32 EV_INDICATION_QUEUED_OFFLINE = 0x1;
constexpr u32 EV_INDICATION_WAITS_FOR_VERDICT = 0x2;

struct EV_FILTER_INDICATION {
    LIST_ENTRY Links;      // the pass's list
    LIST_ENTRY SinkLinks;  // free for the sink
    u32 IndicationFlags;
    EV_FILTER* Filter;  // one reference
    u32 FilterFlags;
    u32 ClientId;
    u32 FilterId;
    void* Conditions;  // reported conditions as parameter records, or NULL
    u32 ConditionCount;
    u32 FilterParameter;
    u32 Verdict;  // the attached verdict; the sink writes the client's answer
    ObjectHeader* ExtraVerdict;  // one reference, or NULL
    EV_GUID Guid;
};

// Verdict word bits.
constexpr u32 EV_VERDICT_DEFAULT = 0;            // allow
constexpr u32 EV_VERDICT_END_CLIENT = 0x2;       // ends the deciding client's part
// The answer a client sends to deny. Any of the three deny bits denies, and
// each of them ends the event like 0x4 does.
constexpr u32 EV_VERDICT_DENY = 0x4;
constexpr u32 EV_VERDICT_DENY_MASK = 0x1C;
constexpr u32 EV_VERDICT_FINAL_OTHER = 0x20 | 0x200;
constexpr u32 EV_VERDICT_FINAL_MASK = EV_VERDICT_DENY_MASK | EV_VERDICT_FINAL_OTHER;
constexpr u32 EV_VERDICT_NOT_FINAL = 0x40;
constexpr u32 EV_VERDICT_POST_CALLBACK = 0x1000;
constexpr u32 EV_VERDICT_NOT_WAITED = 0x10000;
constexpr u32 EV_VERDICT_ERROR = 0x20000;
constexpr u32 EV_VERDICT_NONE = 0x1000000;

inline bool EvIsDenyVerdict(u32 verdict) { return (verdict & EV_VERDICT_DENY_MASK) != 0; }

// Processing state bits.
constexpr u32 EV_STATE_NO_CALLBACKS = 0x1;
constexpr u32 EV_STATE_STOP = 0x2;
constexpr u32 EV_STATE_ERROR = 0x4;
constexpr u32 EV_STATE_PASS_WAITS = 0x10;
constexpr u32 EV_STATE_RECORDED = 0x20;
constexpr u32 EV_STATE_VERDICT_ONLY = 0x40;
constexpr u32 EV_STATE_OFFLINE = 0x80;

// Caller flags of the processing entries.
constexpr u32 EV_PROCESS_NO_EXEMPTION = 0x1;
constexpr u32 EV_PROCESS_NO_CALLBACKS = 0x2;
constexpr u32 EV_PROCESS_ORIGIN_FILLED = 0x4;
constexpr u32 EV_PROCESS_VERDICT_ONLY = 0x8;

// Delivery flags.
constexpr u32 EV_DELIVERY_ERROR = 0x1;
constexpr u32 EV_DELIVERY_SINK_CALLED = 0x2;
constexpr u32 EV_DELIVERY_WAITED = 0x4;
constexpr u32 EV_DELIVERY_OFFLINE = 0x8;

// Parameter ids computed from the originator instead of read from records.
constexpr u32 EV_PARAM_PROCESS_ID = 70;
constexpr u32 EV_PARAM_IMAGE_PATH = 201;
constexpr u32 EV_PARAM_THREAD_COUNTERS = 781;
constexpr u32 EV_PARAM_PROCESS_COUNTERS = 782;
constexpr u32 EV_PARAM_PROCESS_FLAGS = 783;
constexpr u32 EV_PARAM_THREAD_FLAGS = 784;
constexpr u32 EV_PARAM_THREAD_ID = 830;
constexpr u32 EV_PARAM_ORIGIN_IDS = 831;
