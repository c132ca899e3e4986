// A filter: one client's selection of events of one key, with its priority,
// delivery flags, conditions, schedule, process scope and attached verdicts.
// Built completely before it is registered and activated; afterwards only
// read (flag changes are atomic).
#pragma once
#include "../collections/EvCollection.h"
#include "../events/EvEvent.h"
#include "kernel/ListEntry.h"
#include "kernel/ObjectHeader.h"

struct EV_CLIENT;
struct EV_OFFLINE_QUEUE;

struct EV_FILTER {
    ObjectHeader Header;
    u32 Id;
    u32 Flags;
    u32 Key;
    u64 Priority;  // client value << 32 | the priority given at creation
    u32 ClientId;
    EV_CLIENT* Client;  // no reference: the queue rundown keeps the client
    u32 Parameter;
    EV_GUID Guid;
    EV_OFFLINE_QUEUE* Queue;
    void* TableLink;  // the client's filter table (its entries start with their link)
    LIST_ENTRY ActiveLinks;
    u32 ConditionCount;
    u32 ConditionsSize;  // validated byte size of the records
    u8* Conditions;
    EV_COLLECTION** ConditionCollections;  // one per condition, or NULL
    u8* Schedule;
    u32 ScheduleSize;
    EV_COLLECTION* IncludeCollection;
    EV_COLLECTION* ExcludeCollection;
    u32 Verdict;
    ObjectHeader* ExtraVerdict;
};

constexpr u32 EV_FILTER_ACTIVE = 0x1;
constexpr u32 EV_FILTER_NO_WAIT_MEMORY = 0x2;
constexpr u32 EV_FILTER_REGISTERED = 0x4;
constexpr u32 EV_FILTER_PERMANENT = 0x8;
constexpr u32 EV_FILTER_HAS_VERDICT = 0x10;
constexpr u32 EV_FILTER_NOTIFY = 0x20;
constexpr u32 EV_FILTER_REPORTS_CONDITIONS = 0x40;
constexpr u32 EV_FILTER_HAS_SCHEDULE = 0x80;
constexpr u32 EV_FILTER_PENDING = 0x200;
constexpr u32 EV_FILTER_WAITS_FOR_VERDICT = 0x4000;
constexpr u32 EV_FILTER_OFFLINE_ROUTE = 0x8000;
constexpr u32 EV_FILTER_USES_COLLECTIONS = 0x10000;
constexpr u32 EV_FILTER_LIBRARY_FLAGS = 0x102DD;

// Library object type of filters (0x7A72 high half, type number 2).
constexpr u32 EV_OBJECT_TYPE_FILTER = 0x7A720002;

// Schedules larger than this are refused: a week of minute intervals fits
// with room to spare, and a copy can never reach the no-wait limit.
constexpr u32 EV_SCHEDULE_MAX_SIZE = 4096;

NTSTATUS EvCreateFilter(EV_CLIENT* client, u32 key, u32 flags, u32 parameter, u32 priority, EV_FILTER** out);
NTSTATUS EvCloneFilter(EV_FILTER* source, EV_FILTER** out);
u32 EvGetFilterId(EV_FILTER* filter);
u32 EvGetFilterClientId(EV_FILTER* filter);
EV_CLIENT* EvGetFilterClient(EV_FILTER* filter);
u32 EvGetFilterKey(EV_FILTER* filter);
u32 EvGetFilterFlags(EV_FILTER* filter);
// The same read, inline for the event path (one per filter an event meets).
inline u32 EvpLoadFilterFlags(const EV_FILTER* filter) { return __atomic_load_n(&filter->Flags, __ATOMIC_RELAXED); }
u32 EvGetFilterParam(EV_FILTER* filter);
const void* EvGetFilterConditions(EV_FILTER* filter, u32* count);
const void* EvGetFilterSchedule(EV_FILTER* filter);
u64 EvGetFilterPriority(EV_FILTER* filter);
bool EvGetFilterGuid(EV_FILTER* filter, EV_GUID* out);
u32 EvGetFilterVerdict(EV_FILTER* filter);
// The caller's length bounds the blob: its stated size may not exceed it.
// Process context (the copy may sleep).
NTSTATUS EvSetFilterSchedule(EV_FILTER* filter, const void* blob, u32 length);
NTSTATUS EvAttachGuidFilter(EV_FILTER* filter, const EV_GUID* guid);
NTSTATUS EvAttachVerdictFilter(EV_FILTER* filter, u32 verdict);
NTSTATUS EvAttachExVerdictFilter(EV_FILTER* filter, ObjectHeader* object);
NTSTATUS EvAttachProcessIncludeCollectionFilter(EV_FILTER* filter, EV_COLLECTION* collection);
NTSTATUS EvAttachProcessExcludeCollectionFilter(EV_FILTER* filter, EV_COLLECTION* collection);

void EvReferenceFilter(EV_FILTER* filter);
// Immediate release: process context.
void EvDereferenceFilter(EV_FILTER* filter);
// Release through the deferred release: any context.
void EvDereferenceFilterDeferred(EV_FILTER* filter);

NTSTATUS EvpInitFilters();
void EvpUninitFilters();
