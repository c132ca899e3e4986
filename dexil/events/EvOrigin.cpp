/*
 * Works out which process and thread an event came from, decides whether that origin exempts it,
 * and fills the per-call context with sequence number, times, unique ids and image path. Process
 * and thread facts come from a tracker reached through function pointers; without one, every
 * lookup reports not found. A successful process lookup can carry an image path reference, which
 * the caller must release or move elsewhere. EvpRecordLibraryStartTime has to run before contexts
 * are stamped, or their time base stays 0.
 */
#include "EvOrigin.h"

#include "../ZrProcessHelpers.h"
#include "kernel/KernelFields.h"
#include "runtime/CpuState.h"
#include "runtime/Imports.h"
#include "runtime/Log.h"

namespace {

u64 gSequence;
s64 gLibraryStartTime;

constexpr s64 kFileTimeOf1970 = 0x19DB1DED53E8000ll;
constexpr u32 kFilterCaptureProcessId = 0x20000;
constexpr u32 kFilterCaptureThreadId = 0x40000;
constexpr u32 kFilterCaptureImagePath = 0x80000;
constexpr u32 kThreadCounterExempt = 6;

const EV_ORIGIN_TRACKER* Tracker() { return EvpGetOriginTracker(); }

bool HasId(u32 id) { return id != 0 && id != EV_ID_NONE; }

}  // namespace

u32 gEvKthreaddPid;

u32 EvpLookUpKthreaddPid() {
    // The import slot holds the address of a kernel pointer variable, so both the address and the
    // pointer in it are checked. On failure the cached pid is left alone.
    void** slot = reinterpret_cast<void**>(hobix::BaseImportTable[hobix::kBaseKthreaddTask]);
    if (!slot || !*slot) return 0;
    const u32 pid = static_cast<u32>(hobix::task::Pid(*slot));
    __atomic_store_n(&gEvKthreaddPid, pid, __ATOMIC_RELAXED);
    return pid;
}

bool EvpFindOriginProcess(u64 uniqueId, u32 pid, s64 eventTime, EV_ORIGIN_PROCESS* out) {
    *out = {};
    const EV_ORIGIN_TRACKER* tracker = Tracker();
    return tracker && tracker->FindProcess && tracker->FindProcess(uniqueId, pid, eventTime, out);
}

bool EvpFindOriginThread(u32 tid, EV_ORIGIN_THREAD* out) {
    *out = {};
    const EV_ORIGIN_TRACKER* tracker = Tracker();
    return tracker && tracker->FindThread && tracker->FindThread(tid, out);
}

void EvpReleaseOriginProcess(EV_ORIGIN_PROCESS* process) {
    if (process->ImagePath) ZrDereferenceStringRef(process->ImagePath);
    // Cleared so that a second release does nothing.
    process->ImagePath = nullptr;
}

void EvpFillEventOrigin(EV_EVENT* event) {
    // Only when neither id was given is the current task the origin. The kernel's pid is the
    // thread id here and its tgid the process id.
    if (event->ThreadId == 0 && event->ProcessId == 0) {
        void* task = hobix::CurrentTask();
        event->ThreadId = static_cast<u32>(hobix::task::Pid(task));
        event->ProcessId = static_cast<u32>(hobix::task::Tgid(task));
    }
    // Derives the process from a given thread; the reverse is not done, so an event with only a
    // process id keeps ThreadId 0.
    if (event->ProcessId == 0 && HasId(event->ThreadId)) event->ProcessId = ZrGetTgidByPid(event->ThreadId);
}

bool EvpIsEventOriginExempt(const EV_EVENT* event) {
    EV_ORIGIN_THREAD thread;
    bool known = HasId(event->ThreadId) && EvpFindOriginThread(event->ThreadId, &thread);
    return EvpIsEventOriginExempt(event, known ? &thread : nullptr);
}

bool EvpIsEventOriginExempt(const EV_EVENT* event, const EV_ORIGIN_THREAD* thread) {
    if (event->ProcessId == 0) return true;
    if (event->ProcessId == EvpKthreaddPid()) return true;
    // Comes before the EV_ID_NONE test, so a thread can exempt an event that has no known process.
    if (thread && thread->Counters[0] != 0) return true;
    if (event->ProcessId == EV_ID_NONE) return false;
    EV_ORIGIN_PROCESS process;
    // A process the tracker does not know is not exempt.
    if (!EvpFindOriginProcess(0, event->ProcessId, 0, &process)) return false;
    bool exempt = (process.Counters[0] | process.Counters[1]) != 0;
    EvpReleaseOriginProcess(&process);
    return exempt;
}

u32 EvpThreadExemptCounter(u32 tid) {
    EV_ORIGIN_THREAD thread;
    // 0 means an unknown thread as well as one whose counter is zero.
    if (!HasId(tid) || !EvpFindOriginThread(tid, &thread)) return 0;
    return thread.Counters[kThreadCounterExempt];
}

bool EvpIsEventSkippedForTrackedOrigin(const EV_EVENT* event) {
    EV_ORIGIN_THREAD thread;
    bool known = HasId(event->ThreadId) && EvpFindOriginThread(event->ThreadId, &thread);
    // A nonzero counter here overrides every exemption below, even that for process id 0. The
    // thread found is passed on to save a second lookup.
    if (known && thread.Counters[kThreadCounterExempt] != 0) return false;
    return EvpIsEventOriginExempt(event, known ? &thread : nullptr);
}

bool EvpIsEventBypassedForTrackedOrigin(const EV_EVENT* event, EV_EVENT_CONTEXT* context) {
    // Stamped first because the lookup below takes the event time, to tell apart processes that
    // used the same id.
    EvpStampEventContext(context);
    // With interrupts disabled the lookup is skipped, and the event counts as not bypassed, just
    // as when the process is not found.
    if (event->ProcessId != EV_ID_NONE && hobix::InterruptsEnabled()) {
        EV_ORIGIN_PROCESS process;
        if (EvpFindOriginProcess(context->ProcessUniqueId, event->ProcessId, context->EventTime, &process)) {
            bool bypassed = (process.AuxFlags0 & EV_AUX_PROCESS_BYPASS) != 0;
            EvpReleaseOriginProcess(&process);
            return bypassed;
        }
    }
    LogError("DEXIL: ",
             "Cannot check ProcessBypass flag, process not found or running at APC level, Pid = 0x%x, HookId = 0x%X, "
             "Mj = 0x%X, Mi = 0x%X\n",
             event->ProcessId, event->HookId, event->Mj, event->Mi);
    return false;
}

void EvpStampEventContext(EV_EVENT_CONTEXT* context) {
    // Zero marks a word as not filled, so values supplied by the caller survive and stamping the
    // same context again keeps its sequence number and event time.
    if (context->SequenceNumber == 0) context->SequenceNumber = EvpNextSequenceNumber();
    if (context->TimeBase == 0) context->TimeBase = static_cast<u64>(gLibraryStartTime);
    if (context->EventTime == 0) context->EventTime = EvpQueryWallClockFileTime();
}

void EvpCaptureEventContext(EV_EVENT_CONTEXT* context, const EV_EVENT* event, u32 filterFlags) {
    EvpStampEventContext(context);
    // The captures below need interrupts enabled; otherwise the context keeps just its stamps, and
    // a later call can still fill the rest.
    if (!hobix::InterruptsEnabled()) return;
    if ((filterFlags & kFilterCaptureProcessId) && context->ProcessUniqueId == 0 && event->ProcessId != EV_ID_NONE) {
        EV_ORIGIN_PROCESS process;
        if (EvpFindOriginProcess(0, event->ProcessId, context->EventTime, &process)) {
            context->ProcessUniqueId = process.UniqueId;
            EvpReleaseOriginProcess(&process);
        }
    }
    if ((filterFlags & kFilterCaptureThreadId) && context->ThreadUniqueId == 0 && event->ThreadId != EV_ID_NONE) {
        EV_ORIGIN_THREAD thread;
        // The thread lookup takes no time, so a thread that started after the event is rejected
        // here as a reuse of the id: start 600 against event time 500 leaves the unique id 0.
        if (EvpFindOriginThread(event->ThreadId, &thread) && thread.StartTime <= context->EventTime)
            context->ThreadUniqueId = thread.UniqueId;
    }
    if ((filterFlags & kFilterCaptureImagePath) && !context->ImagePath && event->ProcessId != EV_ID_NONE) {
        EV_ORIGIN_PROCESS process;
        // Uses the unique id captured above, if any, so that the path belongs to the same process;
        // this block must stay after that one.
        if (EvpFindOriginProcess(context->ProcessUniqueId, event->ProcessId, context->EventTime, &process)) {
            context->ImagePath = process.ImagePath;  // the lookup's reference moves into the context
            process.ImagePath = nullptr;
            EvpReleaseOriginProcess(&process);
        }
    }
}

s64 EvpQueryWallClockFileTime() {
    typedef s64 (*KtimeWithOffsetFn)(int offset);
    typedef s64 (*RealSecondsFn)();
    constexpr int kOffsetReal = 0;
    s64 ns;
    if (hobix::KernelImportTable[hobix::kKKtimeGetWithOffset]) {
        ns = hobix::KernelFn<KtimeWithOffsetFn>(hobix::kKKtimeGetWithOffset)(kOffsetReal);
    } else if (hobix::KernelImportTable[hobix::kKKtimeGetReal]) {
        // This fallback returns whole seconds, hence the scaling to nanoseconds.
        ns = hobix::KernelFn<RealSecondsFn>(hobix::kKKtimeGetReal)() * 1000000000ll;
    } else {
        // Without a clock the result is a fixed nonzero time, so EvpStampEventContext does not
        // take it for an unfilled word.
        return kFileTimeOf1970;
    }
    // Nanoseconds since 1970 become 100-ns units since 1601: one second after 1970 adds 10000000
    // to the constant.
    return ns / 100 + kFileTimeOf1970;
}

void EvpRecordLibraryStartTime() { gLibraryStartTime = EvpQueryWallClockFileTime(); }

// The first number handed out is 1, which leaves 0 free to mean not stamped.
u64 EvpNextSequenceNumber() { return __atomic_add_fetch(&gSequence, 1, __ATOMIC_RELAXED); }
