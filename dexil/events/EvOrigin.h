// Who raised an event: the originator's ids, the exemption of the library's
// own clients, the ProcessBypass flag, and the process and thread facts that
// conditions and the event context take from the process tracker.
#pragma once
#include "EvEvent.h"

// What the process tracker tells event processing about one process or
// thread. The tracker installs its queries at its start-up; until then no
// process or thread is known.
struct EV_ORIGIN_PROCESS {
    u64 UniqueId;
    u64 AuxFlags0;       // bit 9: ProcessBypass
    u32 Counters[2];     // counters 0 and 1 (raised for the driver's own clients)
    u32 CounterBitmap;
    u32 Flags;
    ZR_STRING_REF* ImagePath;  // referenced for the caller, or NULL
};

struct EV_ORIGIN_THREAD {
    u64 UniqueId;
    s64 StartTime;
    u32 Counters[7];  // counter 0 and counter 6 are read here
    u32 CounterBitmap;
    u32 Flags;
};

struct EV_ORIGIN_TRACKER {
    // By unique id when non-zero, else the incarnation of pid alive at
    // eventTime (0: the present one). Process context.
    bool (*FindProcess)(u64 uniqueId, u32 pid, s64 eventTime, EV_ORIGIN_PROCESS* out);
    bool (*FindThread)(u32 tid, EV_ORIGIN_THREAD* out);
};

constexpr u64 EV_AUX_PROCESS_BYPASS = 1ull << 9;

// Installs (or, with NULL, removes) the tracker's queries. The caller keeps
// the table alive until it removes it again.
void EvSetOriginTracker(const EV_ORIGIN_TRACKER* tracker);
// The installed table, or NULL; read on every event, hence inline.
extern const EV_ORIGIN_TRACKER* gEvOriginTracker;
inline const EV_ORIGIN_TRACKER* EvpGetOriginTracker() { return __atomic_load_n(&gEvOriginTracker, __ATOMIC_ACQUIRE); }

bool EvpFindOriginProcess(u64 uniqueId, u32 pid, s64 eventTime, EV_ORIGIN_PROCESS* out);
bool EvpFindOriginThread(u32 tid, EV_ORIGIN_THREAD* out);
void EvpReleaseOriginProcess(EV_ORIGIN_PROCESS* process);

// Fills ThreadId and ProcessId from the current task when neither is given.
void EvpFillEventOrigin(EV_EVENT* event);
bool EvpIsEventOriginExempt(const EV_EVENT* event);
// The same with the event's thread already looked up (NULL: unknown).
bool EvpIsEventOriginExempt(const EV_EVENT* event, const EV_ORIGIN_THREAD* thread);
// Counter 6 of the thread, 0 when the thread is unknown.
u32 EvpThreadExemptCounter(u32 tid);
// The pid of the kernel's thread-creating task, 0 while unknown. Read on
// every event: looked up once, then kept (the task lives as long as the
// kernel).
extern u32 gEvKthreaddPid;
u32 EvpLookUpKthreaddPid();
inline u32 EvpKthreaddPid() {
    const u32 pid = __atomic_load_n(&gEvKthreaddPid, __ATOMIC_RELAXED);
    return pid ? pid : EvpLookUpKthreaddPid();
}

// EvpIsEventSkippedForOrigin with the tracker installed.
bool EvpIsEventSkippedForTrackedOrigin(const EV_EVENT* event);

// The processing entry's test: counter 6 of the thread is 0 and the origin
// is exempt, with one look-up of the thread for both of its counters.
// Without the tracker no thread or process is known: only the ids
// themselves can exempt, and every event pays for this test.
inline bool EvpIsEventSkippedForOrigin(const EV_EVENT* event) {
    if (EvpGetOriginTracker()) return EvpIsEventSkippedForTrackedOrigin(event);
    return event->ProcessId == 0 || event->ProcessId == EvpKthreaddPid();
}

// EvpIsEventBypassed once the tracker is installed.
bool EvpIsEventBypassedForTrackedOrigin(const EV_EVENT* event, EV_EVENT_CONTEXT* context);

// Stamps the context first; never bypasses HookId 0x12 or HookId 8 with Mj
// 0xE or 5. Until the process tracker has installed its queries no process
// can carry the flag and there is nothing to look up; the context is then
// stamped when an indication first needs it.
inline bool EvpMayEventBeBypassed(const EV_EVENT* event) {
    if (event->HookId == 0x12 || (event->HookId == 8 && (event->Mj == 0xE || event->Mj == 5))) return false;
    return EvpGetOriginTracker() != nullptr;
}

inline bool EvpIsEventBypassed(const EV_EVENT* event, EV_EVENT_CONTEXT* context) {
    return EvpMayEventBeBypassed(event) && EvpIsEventBypassedForTrackedOrigin(event, context);
}
void EvpStampEventContext(EV_EVENT_CONTEXT* context);
void EvpCaptureEventContext(EV_EVENT_CONTEXT* context, const EV_EVENT* event, u32 filterFlags);

// FILETIME (100 ns since 1601) of the wall clock, and the library's start.
s64 EvpQueryWallClockFileTime();
void EvpRecordLibraryStartTime();
u64 EvpNextSequenceNumber();
