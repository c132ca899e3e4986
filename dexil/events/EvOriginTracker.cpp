#include "EvOriginTracker.h"

#include "../ZrReferences.h"
#include "../process/PstApi.h"
#include "../process/PstInternal.h"
#include "runtime/NtStatus.h"

namespace {

constexpr u32 kThreadCountersRead = 7;

// By unique id when given, else the incarnation of pid alive at the event's
// time (0: the one alive now). Any context: the lookups use the tracker's
// spin words when interrupts are off.
bool FindProcess(u64 uniqueId, u32 pid, s64 eventTime, EV_ORIGIN_PROCESS* out) {
    PST_PROCESS* process = nullptr;
    NTSTATUS status;
    if (uniqueId)
        status = PstLookupByUidProcess(uniqueId, &process);
    else if (eventTime > 0)
        status = PstLookupByPidAndTimeProcess(pid, static_cast<u64>(eventTime), &process);
    else
        status = PstLookupByPidProcess(pid, &process);
    if (!NT_SUCCESS(status)) return false;
    out->UniqueId = PstGetUidProcess(process);
    out->AuxFlags0 = PstGetAuxFlagsProcess(process, 0);
    out->Counters[0] = PstGetCounterProcess(process, 0);
    out->Counters[1] = PstGetCounterProcess(process, 1);
    out->CounterBitmap = PstGetCounterMaskProcess(process);
    out->Flags = PstGetFlagsProcess(process);
    // A process without a path yet carries the empty string: none then.
    ZR_STRING_REF* path = PstGetImagePathProcess(process);
    if (path && ZrGetStringRefString(path)->Length == 0) {
        ZrDereferenceStringRef(path);
        path = nullptr;
    }
    out->ImagePath = path;
    PstDereferenceProcess(process);
    return true;
}

bool FindThread(u32 tid, EV_ORIGIN_THREAD* out) {
    PST_THREAD* thread = nullptr;
    if (!NT_SUCCESS(PstLookupByTidThread(tid, &thread))) return false;
    out->UniqueId = PstGetUidThread(thread);
    out->StartTime = static_cast<s64>(PstGetStartTimeThread(thread));
    for (u32 i = 0; i < kThreadCountersRead; ++i) out->Counters[i] = PstGetCounterThread(thread, i);
    out->CounterBitmap = PstGetCounterMaskThread(thread);
    out->Flags = PstGetFlagsThread(thread);
    PstDereferenceThread(thread);
    return true;
}

}  // namespace

const EV_ORIGIN_TRACKER EvPstOriginTracker = {FindProcess, FindThread};
