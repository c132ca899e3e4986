// The parameters computed from the event's originator (image path 201,
// thread and process counter bitmaps 781 and 782, process and thread flags
// 783 and 784) against the live process tracker, which the module's load
// sequence has started. A tracker registration raises an event from every
// program of /tmp/evorigin-* right after its exec, in that program's own
// thread (so the originator is filled from the current task); one filter per
// parameter tells whether the value it computed matched. The VM test starts
// the programs and compares each logged event with what /proc says of them:
//   gazo-evorigin: exec pid P tid T matched M
// The expected counter bitmaps are known because the registration raises
// process counter 3 and thread counter 2 of every /tmp/evorigin-probe; the
// expected flags travel in the event as records 900 and 901, read from the
// tracker just before the event is raised, and are compared through the
// other-parameter flag.
#include "KernelTest.h"
#include "dexil/events/EvClient.h"
#include "dexil/events/EvConnection.h"
#include "dexil/events/EvProcessing.h"
#include "dexil/filters/EvConditions.h"
#include "dexil/filters/EvFilter.h"
#include "dexil/process/PstApi.h"
#include "kernel/KernelFields.h"
#include "runtime/CpuState.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"
#include "runtime/NtStatus.h"

namespace {

using ktest::Report;

constexpr u32 kHook = 3;
constexpr u32 kMj = 0x4F;
constexpr u32 kProcessCounter = 3;
constexpr u32 kThreadCounter = 2;
constexpr u32 kProcessFlagsRecord = 900;
constexpr u32 kThreadFlagsRecord = 901;
constexpr const char kPrefix[] = "/tmp/evorigin-";
constexpr const char kProbe[] = "/tmp/evorigin-probe";
constexpr const char kOther[] = "/tmp/evorigin-other";

// The bit each filter sets in an event's "matched" word.
enum : u32 {
    kMatchProbeImage = 0x1,
    kMatchProcessCounters = 0x2,
    kMatchThreadCounters = 0x4,
    kMatchProcessFlags = 0x8,
    kMatchThreadFlags = 0x10,
    kMatchOtherImage = 0x20,
};
constexpr u32 kFilterCount = 6;

struct World {
    EV_CLIENT* client;
    EV_CONNECTION* connection;
    u32 filterIds[kFilterCount];
    PST_INSTANCE* instance;
    u32 raised;
    u32 errors;
    u32 notOrigin;
};
World gWorld;

u32 Length(const char* s) {
    u32 n = 0;
    while (s[n]) ++n;
    return n;
}

bool Is(const STRING* s, const char* text) {
    u32 n = Length(text);
    return s && s->Length == n && __builtin_memcmp(s->Buffer, text, n) == 0;
}

bool StartsWith(const STRING* s, const char* text) {
    u32 n = Length(text);
    return s && s->Length >= n && __builtin_memcmp(s->Buffer, text, n) == 0;
}

// The sink of the test client: each indication's filter becomes its bit in
// the caller's word.
NTSTATUS MatchSink(void*, const EV_EVENT*, void* callerContext, EV_EVENT_CONTEXT* context, u32) {
    auto* matched = static_cast<u32*>(callerContext);
    for (LIST_ENTRY* e = context->Indications.Flink; e != &context->Indications; e = e->Flink) {
        auto* ind = CONTAINING_RECORD(e, EV_FILTER_INDICATION, Links);
        for (u32 i = 0; i < kFilterCount; ++i)
            if (gWorld.filterIds[i] == ind->FilterId) *matched |= 1u << i;
        ind->Verdict = 0;
    }
    return 0;
}

// {ParameterId, Flags, Operator 2 (equal), Size, value}.
struct OneCondition {
    EV_CONDITION_RECORD header;
    u8 value[32];
};

u32 AddFilter(u32 parameterId, u32 conditionFlags, const void* value, u32 size) {
    EV_FILTER* f = nullptr;
    if (EvCreateFilter(gWorld.client, EvComputeEventKey(kHook, kMj, 0, 0), EV_FILTER_NOTIFY, 0, 0, &f) != 0) return 0;
    OneCondition c = {{parameterId, conditionFlags | EV_COND_REQUIRED, 2, size}, {}};
    __builtin_memcpy(c.value, value, size);
    u32 id = 0;
    if (EvSetFilterConditions(f, 1, &c, EV_CONDITION_HEADER + size) == 0 && EvRegisterFilterClient(gWorld.client, f) == 0) {
        id = EvGetFilterId(f);
        EvEnableFilterClient(gWorld.client, f);
    }
    EvDereferenceFilter(f);
    return id;
}

bool AddFilters() {
    const u32 processCounters = 1u << kProcessCounter;
    const u32 threadCounters = 1u << kThreadCounter;
    const u32 processFlagsRecord = kProcessFlagsRecord;
    const u32 threadFlagsRecord = kThreadFlagsRecord;
    u32* ids = gWorld.filterIds;
    ids[0] = AddFilter(EV_PARAM_IMAGE_PATH, 0, kProbe, Length(kProbe));
    ids[1] = AddFilter(EV_PARAM_PROCESS_COUNTERS, 0, &processCounters, 4);
    ids[2] = AddFilter(EV_PARAM_THREAD_COUNTERS, 0, &threadCounters, 4);
    ids[3] = AddFilter(EV_PARAM_PROCESS_FLAGS, EV_COND_OTHER_PARAMETER, &processFlagsRecord, 4);
    ids[4] = AddFilter(EV_PARAM_THREAD_FLAGS, EV_COND_OTHER_PARAMETER, &threadFlagsRecord, 4);
    ids[5] = AddFilter(EV_PARAM_IMAGE_PATH, 0, kOther, Length(kOther));
    for (u32 id : gWorld.filterIds)
        if (!id) return false;
    return true;
}

// The event of one exec: no originator given (filled from the current task),
// records 900 and 901 with the flags the tracker holds now, back to back
// behind the event, which keeps its own alignment.
struct OriginEvent {
    EV_EVENT event;
    EV_PARAMETER_RECORD processFlags;
    u32 processFlagsValue;
    EV_PARAMETER_RECORD threadFlags;
    u32 threadFlagsValue;
} __attribute__((packed, aligned(alignof(EV_EVENT))));

void Raise(PST_PROCESS* process, PST_THREAD* thread) {
    OriginEvent e = {};
    e.event.HookId = kHook;
    e.event.Mj = kMj;
    e.event.RecordCount = 2;
    e.processFlags = {4, kProcessFlagsRecord, 0};
    e.processFlagsValue = PstGetFlagsProcess(process);
    e.threadFlags = {4, kThreadFlagsRecord, 0};
    e.threadFlagsValue = PstGetFlagsThread(thread);
    u32 matched = 0;
    u32 result = EvProcessEventEx2(&e.event, &matched, nullptr, 0, nullptr, nullptr);
    __atomic_add_fetch(&gWorld.raised, 1, __ATOMIC_RELAXED);
    if (result & EV_VERDICT_ERROR) __atomic_add_fetch(&gWorld.errors, 1, __ATOMIC_RELAXED);
    // The event names the thread that raised it, as the tracker knows it.
    if (e.event.ThreadId != PstGetTidThread(thread) || e.event.ProcessId != PstGetPidProcess(process))
        __atomic_add_fetch(&gWorld.notOrigin, 1, __ATOMIC_RELAXED);
    LogError("", "gazo-evorigin: exec pid %u tid %u matched 0x%x\n", e.event.ProcessId, e.event.ThreadId, matched);
}

NTSTATUS OnProcessCreate(void*, PST_PROCESS* process, u64) {
    ZR_STRING_REF* image = PstGetImagePathProcess(process);
    if (Is(ZrGetStringRefString(image), kProbe)) PstIncrementCounterProcess(process, kProcessCounter);
    ZrDereferenceStringRef(image);
    return 0;
}

// After an exec the tracker reports the new thread from that thread itself;
// a fork reports the child's thread from the parent, which is left alone.
NTSTATUS OnThreadCreate(void*, PST_THREAD* thread, u64) {
    if (PstGetTidThread(thread) != static_cast<u64>(hobix::task::Pid(hobix::CurrentTask()))) return 0;
    PST_PROCESS* process = PstGetProcessThread(thread);
    if (!process) return 0;
    ZR_STRING_REF* image = PstGetImagePathProcess(process);
    STRING* path = ZrGetStringRefString(image);
    if (StartsWith(path, kPrefix)) {
        if (Is(path, kProbe)) PstIncrementCounterThread(thread, kThreadCounter);
        Raise(process, thread);
    }
    ZrDereferenceStringRef(image);
    return 0;
}

void OnProcessTerminate(void*, PST_PROCESS*) {}
void OnThreadTerminate(void*, PST_THREAD*) {}

void Load(Report& report) {
    // The library's start-up has started event processing.
    bool ready = EvCreateBasicClient(0, 0, &gWorld.client) == 0 && EvCreateConnection(nullptr, &gWorld.connection) == 0;
    if (ready) {
        EvSetCallbackConnection(gWorld.connection, MatchSink, 0);
        EvResetSinkConnection(gWorld.connection);
        ready = EvRegisterClientConnection(gWorld.connection, gWorld.client) == 0 && AddFilters();
    }
    report.Check(ready, "client_and_filters");
    PST_REGISTRATION r = {};
    r.Version = 1;
    r.ProcessCreate = OnProcessCreate;
    r.ProcessTerminate = OnProcessTerminate;
    r.ThreadCreate = OnThreadCreate;
    r.ThreadTerminate = OnThreadTerminate;
    report.Check(ready && NT_SUCCESS(PstRegisterExFilter(&r, nullptr, &gWorld.instance)), "tracker_registration");
}

void Unload(Report& report) {
    if (gWorld.instance) report.Check(NT_SUCCESS(PstUnregisterFilter(gWorld.instance)), "tracker_unregistration");
    gWorld.instance = nullptr;
    report.Check(gWorld.raised > 0 && gWorld.errors == 0 && gWorld.notOrigin == 0, "events_named_their_originator",
                 "%u raised, %u with the error bit, %u not naming the raising thread", gWorld.raised, gWorld.errors,
                 gWorld.notOrigin);
    if (gWorld.connection) {
        EvCloseConnection(gWorld.connection);
        EvDereferenceConnection(gWorld.connection);
    }
    if (gWorld.client) EvDereferenceClient(gWorld.client);
    gWorld = {};
}

}  // namespace

GAZO_KTEST_SUITE("evorigin", Load, Unload);
