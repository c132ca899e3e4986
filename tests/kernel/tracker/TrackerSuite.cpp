// The process tracker in the kernel, started by the module's load sequence
// (the library's start-up): at load and again at unload (after the VM test's
// storms) the tracker's table is compared with the kernel's own task list,
// lookups are made from a timer with interrupts off, and a test registration
// replays, hears creates and exits in order, and refuses marked programs.
#include "KernelTest.h"
#include "dexil/DexilApi.h"
#include "dexil/ZrSort.h"
#include "runtime/NtStatus.h"
#include "dexil/process/PstApi.h"
#include "dexil/process/PstInternal.h"
#include "dexil/process/PstTask.h"
#include "kernel/Dispatcher.h"
#include "runtime/CpuState.h"
#include "runtime/DebugCounters.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"

namespace {

// OnCreate returns this status to refuse a new process.
constexpr NTSTATUS kRefused = static_cast<NTSTATUS>(0xC0000022u);

// Comparing the lengths first keeps the unsigned Length - n from wrapping when the string is
// shorter than the tail. A null string ends with nothing.
bool EndsWith(const STRING* s, const char* tail) {
    u32 n = 0;
    while (tail[n]) ++n;
    return s && s->Length >= n && __builtin_memcmp(s->Buffer + s->Length - n, tail, n) == 0;
}

bool SameString(const STRING* a, const STRING* b) {
    // Null and empty count as the same, so a text the tracker keeps as null still matches an empty
    // one from a fresh query.
    if (!a || !b) return (!a || !a->Length) && (!b || !b->Length);
    return a->Length == b->Length && __builtin_memcmp(a->Buffer, b->Buffer, a->Length) == 0;
}

// ---- The test registration -------------------------------------------------

struct Registration {
    // Set by Register and cleared by Unregister; null means there is nothing to unregister.
    PST_INSTANCE* instance = nullptr;
    u32 heardBit = 0;  // its bit in the process's auxiliary word 1
    // The value of creates when registering returned, so creates - replayed is the number of
    // creates heard after that.
    u32 replayed = 0;
    u32 creates = 0;
    u32 exits = 0;
    // Has to stay 0: it counts exits of processes that this registration was never told about.
    u32 exitsWithoutCreate = 0;
    u32 refusals = 0;
    u32 livePatchForks = 0;  // forks of /tmp/pst-lpforks
};
// The refusing registration made at load, and one made at unload while
// fork loops run.
Registration gReg = {nullptr, 0x1};
// A bit of its own lets both registrations mark the same process. With a shared bit, a mark left
// by gReg would hide a create that this one missed.
Registration gLate = {nullptr, 0x2};

// Serves both registrations and is called for replayed processes as well as new ones. It counts
// and marks each process; for gReg it also decides by image path whether the process may run.
NTSTATUS OnCreate(void* context, PST_PROCESS* process, u64) {
    auto* reg = static_cast<Registration*>(context);
    // Callbacks may run on several CPUs at once, so the counters are atomic. Relaxed order is
    // enough, as they are only totals and nothing else is published through them.
    __atomic_add_fetch(&reg->creates, 1, __ATOMIC_RELAXED);
    // The mark is set before the early returns, so a refused process carries it too. OnTerminate
    // relies on it to tell whether the create was heard.
    PstUpdateAuxFlagsProcess(process, 1, reg->heardBit, 0);
    // The late registration only listens; refusing is left to gReg.
    if (reg != &gReg) return 0;
    ZR_STRING_REF* image = PstGetImagePathProcess(process);
    STRING* path = ZrGetStringRefString(image);
    if (EndsWith(path, "/pst-lpforks") && (PstGetFlagsExProcess(process) & PST_PROCESS_FORKED))
        __atomic_add_fetch(&reg->livePatchForks, 1, __ATOMIC_RELAXED);
    // A program ending in /pst-refused is refused however it started. For /pst-forkparent only
    // forked processes are refused, so the parent itself can start and then see its forks fail.
    const bool refuse = EndsWith(path, "/pst-refused") ||
                        (EndsWith(path, "/pst-forkparent") && (PstGetFlagsExProcess(process) & PST_PROCESS_FORKED));
    // The path belongs to this reference, so the reference is dropped only after the last
    // comparison.
    ZrDereferenceStringRef(image);
    if (!refuse) return 0;
    __atomic_add_fetch(&gReg.refusals, 1, __ATOMIC_RELAXED);
    return kRefused;
}

// Threads are accepted without a look, since the suite's order check is about processes.
NTSTATUS OnThreadCreate(void*, PST_THREAD*, u64) { return 0; }
void OnThreadTerminate(void*, PST_THREAD*) {}

// The mark from OnCreate shows whether this registration heard the process begin. Both callbacks
// use the same heardBit, so an exit that overtakes its create is counted here.
void OnTerminate(void* context, PST_PROCESS* process) {
    auto* reg = static_cast<Registration*>(context);
    __atomic_add_fetch(&reg->exits, 1, __ATOMIC_RELAXED);
    if (!(PstGetAuxFlagsProcess(process, 1) & reg->heardBit))
        __atomic_add_fetch(&reg->exitsWithoutCreate, 1, __ATOMIC_RELAXED);
}

NTSTATUS Register(Registration& reg) {
    PST_REGISTRATION r = {};
    r.Version = 1;
    r.ProcessCreate = OnCreate;
    r.ProcessTerminate = OnTerminate;
    r.ThreadCreate = OnThreadCreate;
    r.ThreadTerminate = OnThreadTerminate;
    NTSTATUS status = PstRegisterExFilter(&r, &reg, &reg.instance);
    // Registering calls ProcessCreate for the processes that already exist, so the count on return
    // is the size of the replay. New processes that start in the meantime are included, which is
    // why Load compares it with >= and not with equality.
    reg.replayed = reg.creates;
    return status;
}

void Unregister(ktest::Report& report, Registration& reg, const char* name) {
    // After a failed Register there may be no instance, and Unload can still call this without
    // harm to the counts.
    if (!reg.instance) return;
    const bool ok = NT_SUCCESS(PstUnregisterFilter(reg.instance));
    reg.instance = nullptr;
    // At least one create must have come after the replay, or the order check would have proved
    // nothing. With 180 replayed and 210 heard in all, the message reports 30.
    report.Check(ok && reg.exitsWithoutCreate == 0 && reg.creates > reg.replayed, name,
                 "unregistered %d, %u exits without create of %u exits, %u creates after a replay of %u", ok,
                 reg.exitsWithoutCreate, reg.exits, reg.creates - reg.replayed, reg.replayed);
}

// Waits on an event that nobody sets, so only the timeout can end the wait.
void SleepMs(u64 ms) {
    EventObject never;
    InitializeEvent(&never, false, false);
    // Milliseconds become nanoseconds and then ticks: 100 ms is 100000000 ns, or 25 ticks at 250
    // ticks per second. A result of 0 is raised to 1 below, so that even a very short sleep really
    // waits.
    const long ticks = static_cast<long>(hobix::BaseFn<u64 (*)(u64)>(hobix::kBaseNsecsToJiffies)(ms * 1000000));
    WaitForSingleObject(&never.Header, ticks ? ticks : 1, 2 /* uninterruptible */);
}

// The flag is only ever set, so processes visited after a match can't undo it.
bool IsForkLoop(PST_PROCESS* process, void* ctx) {
    ZR_STRING_REF* image = PstGetImagePathProcess(process);
    if (EndsWith(ZrGetStringRefString(image), "/pst-forks")) *static_cast<bool*>(ctx) = true;
    ZrDereferenceStringRef(image);
    return true;
}

bool ForkLoopsRunning() {
    bool running = false;
    PstEnumProcesses(IsForkLoop, &running);
    return running;
}


// ---- The table against the kernel's task list ------------------------------

struct TableCheck {
    // Its two totals, processes and threads, come from walking the kernel's task list. CheckTable
    // compares them with what the tracker's table lists.
    ktest::Report* report;
    const char* phase;
    u32 failures = 0;
    u32 processes = 0;
    u32 threads = 0;
};

// Every mismatch is counted but only the first ten are logged, so a badly broken table doesn't
// flood the log.
void Fail(TableCheck& c, const char* what, u32 id) {
    if (++c.failures <= 10) LogError("", "gazo-ktest: tracker %s: %s %u\n", c.phase, what, id);
}

// Every live task is in the table with its attributes.
void CheckTask(TableCheck& c, void* task, const PST_TASK_FACTS& f, u32 kthreaddTgid) {
    PST_THREAD* thread = nullptr;
    if (!NT_SUCCESS(PstLookupByTidThread(f.Pid, &thread))) {
        Fail(c, "thread missing", f.Pid);
        return;
    }
    ++c.threads;
    // The owner's pid is read out while the thread reference is still held; the entry must not be
    // used after it is dropped.
    const u64 owner = PstGetPidThread(thread);
    PstDereferenceThread(thread);
    const bool kernel = f.Flags & PstTaskKthreadFlag();
    // The tracker files all kernel threads under kthreadd, so their owner is kthreadd's id and not
    // their own Tgid.
    if (owner != (kernel ? kthreaddTgid : f.Tgid)) Fail(c, "thread of the wrong process", f.Pid);
    // Attributes belong to the process, so they are compared once, at the group leader, whose Pid
    // equals its Tgid. Kernel threads have no process entry of their own to compare.
    if (kernel || f.Pid != f.Tgid) return;
    PST_PROCESS* process = nullptr;
    if (!NT_SUCCESS(PstLookupByPidProcess(f.Tgid, &process))) {
        Fail(c, "process missing", f.Tgid);
        return;
    }
    ++c.processes;
    STRING* now = nullptr;
    // Each attribute is queried afresh from the task and compared with the kept one. When the
    // fresh query fails there is nothing to compare, and the attribute is passed over without a
    // mismatch.
    if (NT_SUCCESS(PstpQueryImagePath(task, &now))) {
        ZR_STRING_REF* image = PstGetImagePathProcess(process);
        if (!SameString(ZrGetStringRefString(image), now)) Fail(c, "image differs", f.Tgid);
        ZrDereferenceStringRef(image);
        hobix::MemFree(now);
    }
    // The last result has been freed, so the pointer is cleared before the next query writes to
    // it.
    now = nullptr;
    if (NT_SUCCESS(PstpQueryCommandLine(task, &now))) {
        if (!SameString(PstGetCommandLineProcess(process), now)) Fail(c, "command line differs", f.Tgid);
        hobix::MemFree(now);
    }
    now = nullptr;
    if (NT_SUCCESS(PstpQueryCurrentDirectory(task, &now))) {
        if (!SameString(PstGetCurrentDirectoryProcess(process), now)) Fail(c, "directory differs", f.Tgid);
        hobix::MemFree(now);
    }
    u8* env = nullptr;
    u32 length = 0;
    if (NT_SUCCESS(PstpQueryEnvironment(task, &env, &length))) {
        ZR_BUFFER_REF* kept = PstGetEnvironmentProcess(process);
        // The sizes are compared before the bytes, which keeps memcmp inside both buffers.
        if (!kept || ZrGetBufferRefSize(kept) != length ||
            __builtin_memcmp(ZrGetBufferRefData(kept), env, length) != 0)
            Fail(c, "environment differs", f.Tgid);
        hobix::MemFree(env);
    }
    // Not before the kernel's start (a tick of slack), not in the future.
    const u64 kernelStart = PstpStartTimeToRealTime(f.StartTimeNs);
    const u64 start = PstGetStartTimeProcess(process);
    // The slack is added to start instead of being taken from kernelStart, so the unsigned values
    // can't wrap below zero.
    if (start + 200000 < kernelStart || start > PstpCurrentTime()) Fail(c, "start time", f.Tgid);
    PstDereferenceProcess(process);
}

// One uid array serves both enumerations: process uids fill the front and thread uids follow, with
// count running on from one to the other.
struct EnumState {
    TableCheck* check;
    u64* uids;
    u32 count;
    u32 capacity;
};

// The opposite direction to CheckTask: starts from a table entry and asks whether a live task
// stands behind it. Returning true after a failure lets the enumeration report further entries.
bool CheckLiveProcess(PST_PROCESS* process, void* ctx) {
    auto* s = static_cast<EnumState*>(ctx);
    // Uids that don't fit are left out, which also lowers the entry count, so the final comparison
    // in CheckTable would notice.
    if (s->count < s->capacity) s->uids[s->count++] = PstGetUidProcess(process);
    void* task = nullptr;
    if (!NT_SUCCESS(PstGetTaskProcess(process, &task))) {
        Fail(*s->check, "live entry without task", static_cast<u32>(PstGetPidProcess(process)));
        return true;
    }
    PST_TASK_FACTS f;
    PstpReadTaskFacts(task, &f);
    // An exited task, or one whose Tgid isn't the entry's pid, means the entry has outlived its
    // process.
    if (f.ExitState != 0 || f.Tgid != PstGetPidProcess(process))
        Fail(*s->check, "entry for a dead pid", static_cast<u32>(PstGetPidProcess(process)));
    // PstGetTaskProcess handed out a reference to the task, which ends here.
    PstpDereferenceTask(task);
    return true;
}

// The thread counterpart of CheckLiveProcess, adding its uids behind those of the processes.
bool CheckThreadEntry(PST_THREAD* thread, void* ctx) {
    auto* s = static_cast<EnumState*>(ctx);
    if (s->count < s->capacity) s->uids[s->count++] = PstGetUidThread(thread);
    void* task = nullptr;
    if (!NT_SUCCESS(PstGetTaskThread(thread, &task))) {
        Fail(*s->check, "thread entry without task", static_cast<u32>(PstGetTidThread(thread)));
        return true;
    }
    PST_TASK_FACTS f;
    PstpReadTaskFacts(task, &f);
    if (f.ExitState != 0) Fail(*s->check, "entry for a dead tid", static_cast<u32>(PstGetTidThread(thread)));
    PstpDereferenceTask(task);
    return true;
}

// Compares both ways: each live task must be in the table, and each entry must have a live task.
// The two sides are read one after the other, so a process that starts or ends in between shows up
// as a mismatch. The system has to be quiet, which is why Unload first waits for the fork loops to
// end.
void CheckTable(ktest::Report& report, const char* phase) {
    TableCheck c{&report, phase};
    PST_TASK_FACTS k;
    PstpReadTaskFacts(PstpKthreadParent(), &k);
    // The first call passes no buffer and only counts. The 64 extra slots are for tasks that start
    // before the second call.
    const u32 total = PstpSnapshotTasks(nullptr, 0) + 64;
    auto** leaders = static_cast<void**>(hobix::MemAlloc(sizeof(void*) * total));
    if (!report.Check(leaders != nullptr, "table_memory")) return;
    const u32 count = PstpSnapshotTasks(leaders, total);
    u32 liveTasks = 0;
    // The snapshot's count can be larger than the array, so both limits are needed.
    for (u32 i = 0; i < count && i < total; ++i) {
        void* threads[256];
        const u32 n = PstpSnapshotGroupThreads(leaders[i], threads, 256);
        for (u32 j = 0; j < n && j < 256; ++j) {
            PST_TASK_FACTS f;
            PstpReadTaskFacts(threads[j], &f);
            // Tasks that have begun to exit are left out, as the table is expected to hold live
            // ones only.
            if (f.ExitState == 0) {
                ++liveTasks;
                CheckTask(c, threads[j], f, k.Tgid);
            }
            // Each snapshot slot holds a reference, which is dropped for skipped tasks too.
            PstpDereferenceTask(threads[j]);
        }
        PstpDereferenceTask(leaders[i]);
    }
    hobix::MemFree(leaders);
    // No entry for a dead pid or tid, unique ids unique.
    const u32 capacity = PstGlobals.ProcessCount + PstGlobals.ThreadCount + 1024;
    auto* uids = static_cast<u64*>(hobix::MemAlloc(sizeof(u64) * capacity));
    if (!report.Check(uids != nullptr, "table_memory")) return;
    EnumState s{&c, uids, 0, capacity};
    PstEnumProcesses(CheckLiveProcess, &s);
    const u32 liveEntries = s.count;
    PstEnumThreads(CheckThreadEntry, &s);
    const u32 threadEntries = s.count - liveEntries;
    // Process and thread uids come from sequences of their own.
    ZrHeapSortU64(uids, liveEntries);
    ZrHeapSortU64(uids + liveEntries, threadEntries);
    // Sorting puts equal ids side by side. The two parts meet at liveEntries: with 3 processes and
    // 5 threads, index 3 would compare the first thread with the last process, whose ids may agree
    // by chance.
    for (u32 i = 1; i < s.count; ++i)
        if (i != liveEntries && uids[i] == uids[i - 1]) Fail(c, "uid twice", static_cast<u32>(uids[i]));
    hobix::MemFree(uids);
    // kthreadd's own entry is a process without a thread of its own.
    report.Check(c.failures == 0 && liveEntries == c.processes + 1 && threadEntries == c.threads, phase,
                 "%u mismatches; %u live tasks, %u processes and %u threads found, table %u processes %u threads",
                 c.failures, liveTasks, c.processes, c.threads, liveEntries, threadEntries);
}

// ---- Lookups from a timer --------------------------------------------------

struct TimerLookups {
    u32 pid;
    u32 tid;
    u64 uid;
    u64 time;
    bool irqsOff;
    bool byPid, byTid, byUid, byTime;
    // Event and timer live in the same block as the results, so the block must stay allocated
    // until the timer is cancelled.
    EventObject done;
    TimerObject timer;
};

// Runs in the timer's callback with interrupts off, where sleeping is not allowed, so the lookups
// and dereferences must manage without waiting. It only stores results; CheckTimerLookups reports
// them from the loading thread.
void LookupFromTimer(void* context) {
    auto* t = static_cast<TimerLookups*>(context);
    t->irqsOff = !hobix::InterruptsEnabled();
    PST_PROCESS* p = nullptr;
    PST_THREAD* th = nullptr;
    if ((t->byPid = NT_SUCCESS(PstLookupByPidProcess(t->pid, &p)) && PstGetPidProcess(p) == t->pid)) PstDereferenceProcess(p);
    if ((t->byTid = NT_SUCCESS(PstLookupByTidThread(t->tid, &th)))) PstDereferenceThread(th);
    if ((t->byUid = NT_SUCCESS(PstLookupByUidProcess(t->uid, &p)))) PstDereferenceProcess(p);
    if ((t->byTime = NT_SUCCESS(PstLookupByPidAndTimeProcess(t->pid, t->time, &p)))) PstDereferenceProcess(p);
    // Comes last, because the waiting thread reads the results as soon as the event is set and
    // then frees the block.
    SetEvent(&t->done);
}

void CheckTimerLookups(ktest::Report& report) {
    auto* t = static_cast<TimerLookups*>(hobix::MemAllocZeroed(sizeof(TimerLookups)));
    if (!report.Check(t != nullptr, "timer_memory")) return;
    PST_TASK_FACTS f;
    // The loading task looks itself up: it is certain to be alive while it waits for the timer.
    PstpReadTaskFacts(PstpCurrentTask(), &f);
    t->pid = f.Tgid;
    t->tid = f.Pid;
    PST_PROCESS* p = nullptr;
    if (NT_SUCCESS(PstLookupByPidProcess(f.Tgid, &p))) {
        t->uid = PstGetUidProcess(p);
        // A moment just after the start, at which this pid must belong to this process.
        t->time = PstGetStartTimeProcess(p) + 1;
        PstDereferenceProcess(p);
    }
    InitializeEvent(&t->done, false, false);
    InitializeTimer(&t->timer, false, LookupFromTimer, t);
    SetTimer(&t->timer, 1000000);
    WaitForSingleObject(&t->done.Header, kWaitForever, 2 /* uninterruptible */);
    // The event shows only that the callback reached its last step, so the timer is cancelled
    // before the memory it lives in is freed.
    CancelTimer(&t->timer);
    report.Check(t->irqsOff && t->byPid && t->byTid && t->byUid && t->byTime, "lookups_from_timer",
                 "irqs off %d, pid %d tid %d uid %d time %d", t->irqsOff, t->byPid, t->byTid, t->byUid, t->byTime);
    hobix::MemFree(t);
}

bool gReady;  // the load sequence started the library

// The library's steps that the load sequence runs (the event-processing
// step is not among them yet).
constexpr u64 kLibraryStarted = 0x1F;

bool LibraryStarted(ktest::Report& report, const char* name) {
    const u64 bits = hobix::DebugCounters::Instance().GetDexilInitBits();
    return report.Check(bits == kLibraryStarted, name, "start-up bits 0x%llx, want 0x%llx",
                        static_cast<unsigned long long>(bits), static_cast<unsigned long long>(kLibraryStarted));
}

// The event processing the load started, reached as the driver reaches it:
// a client and a filter made through the root table, the filter switched on
// and off through entry 106 of the process-tracker table (the driver's
// filter-set command), the active filter table following each switch.
void CheckLibraryTables(ktest::Report& report) {
    const EVENT_PROCESSING_API* ev = Dexil->EventProcessingApi;
    using FilterSetRoutine = NTSTATUS (*)(EV_CLIENT*, LIST_ENTRY*, LIST_ENTRY*, u8);
    // The table entry carries no type, so the signature above has to match the routine at this
    // index.
    const auto filterSet = reinterpret_cast<FilterSetRoutine>(Dexil->ProcessTrackingApi[106]);
    const u32 key = EvComputeEventKey(3, 60, 0, 0);
    EV_CLIENT* client = nullptr;
    EV_FILTER* filter = nullptr;
    NTSTATUS status = ev->EvCreateBasicClient(0, 0, &client);
    // Each step runs only if the one before succeeded, so status keeps the first failure for the
    // report.
    if (NT_SUCCESS(status)) status = ev->EvCreateFilter(client, key, EV_FILTER_NOTIFY, 0, 1, &filter);
    if (NT_SUCCESS(status)) status = ev->EvRegisterFilterClient(client, filter);
    if (!report.Check(NT_SUCCESS(status), "library_tables_client_and_filter", "status 0x%08x", status)) {
        if (filter) ev->EvUnregisterAllFiltersClient(client);
    } else {
        LIST_ENTRY on, off;
        ev->EvInitializeFilterList(&on);
        ev->EvInitializeFilterList(&off);
        // Read before switching anything: if the key were already filtered, seeing it filtered
        // afterwards would prove nothing.
        const bool before = ev->EvIsKeyFiltered(key);
        NTSTATUS enable = ev->EvAppendFilterList(&on, filter);
        // The filter goes into the first list to be switched on and into the second to be switched
        // off; the last argument changes from 1 to 0 with it.
        if (NT_SUCCESS(enable)) enable = filterSet(client, &on, &off, 1);
        const bool enabled = ev->EvIsKeyFiltered(key);
        ev->EvFreeFilterList(&on);
        NTSTATUS disable = ev->EvAppendFilterList(&off, filter);
        if (NT_SUCCESS(disable)) disable = filterSet(client, &on, &off, 0);
        const bool disabled = !ev->EvIsKeyFiltered(key);
        ev->EvFreeFilterList(&off);
        report.Check(!before && NT_SUCCESS(enable) && enabled && NT_SUCCESS(disable) && disabled,
                     "library_tables_filter_set", "before %d, enable 0x%08x -> %d, disable 0x%08x -> %d", before,
                     enable, enabled, disable, disabled);
        ev->EvUnregisterAllFiltersClient(client);
    }
    // These drop the references this function got from the create calls. Either pointer is still
    // null if its creation failed.
    if (filter) EvDereferenceFilter(filter);
    if (client) EvDereferenceClient(client);
}

void Load(ktest::Report& report) {
    // Stopping here leaves gReady false, which makes Unload do nothing.
    if (!LibraryStarted(report, "dexil_started")) return;
    gReady = true;
    CheckLibraryTables(report);
    CheckTable(report, "table_after_load");
    CheckTimerLookups(report);
    // Taken before registering, as the figure the replay is measured against.
    const u32 live = PstGlobals.LiveProcessCount;
    NTSTATUS status = Register(gReg);
    report.Check(NT_SUCCESS(status) && gReg.replayed >= live, "registration_replay", "status 0x%08x, %u of %u", status,
                 gReg.replayed, live);
}

// Runs before the unload sequence stops the library.
void Unload(ktest::Report& report) {
    if (!gReady) return;
    // The VM test started fork loops (/tmp/pst-forks) just before rmmod.
    const bool loops = ForkLoopsRunning();
    // Registering while processes come and go makes the replay overlap with new creates and exits,
    // the hardest moment for keeping them in order.
    NTSTATUS status = Register(gLate);
    report.Check(loops && NT_SUCCESS(status), "registration_during_fork_loops", "loops %d, status 0x%08x", loops,
                 status);
    // Gives the fork loops a second to produce creates after the replay, without which the next
    // check would fail.
    SleepMs(1000);
    Unregister(report, gLate, "late_registration_in_order");
    LogInfo("", "gazo-ktest: tracker heard %u creates, %u exits, refused %u; live-patch forks %u\n", gReg.creates,
            gReg.exits, gReg.refusals, gReg.livePatchForks);
    Unregister(report, gReg, "load_registration_in_order");
    u32 waited = 0;
    // At most 200 rounds of 100 ms, about 20 seconds. If the loops are still running then, waited
    // is 200 and the check below fails.
    while (ForkLoopsRunning() && waited < 200) {
        SleepMs(100);
        ++waited;
    }
    report.Check(waited < 200, "fork_loops_ended");
    CheckTable(report, "table_at_unload");
    gReady = false;
}

// Load/unload cycles under traffic: the module's own start-up and teardown;
// what teardown leaves is reported by the leak check at unload.
void CycleLoad(ktest::Report& report) { LibraryStarted(report, "started"); }

}  // namespace

GAZO_KTEST_SUITE("tracker", Load, Unload);
GAZO_KTEST_SUITE("tracker_cycle", CycleLoad, nullptr);

namespace {

// Benchmark half (benchmarks/trackercost): lookups by pid with interrupts
// off, and the memory the tracker keeps per process and thread.
u64 MeasureLookupNs(u32 pid) {
    constexpr u32 kRounds = 200000;
    PST_PROCESS* p = nullptr;
    const u64 start = PstpClockNs();
    for (u32 i = 0; i < kRounds; ++i) {
        // Interrupts are switched off and on again in each round, so they are never held off for
        // the whole measurement.
        const unsigned long flags = hobix::LocalIrqSave();
        if (NT_SUCCESS(PstLookupByPidProcess(pid, &p))) PstDereferenceProcess(p);
        hobix::LocalIrqRestore(flags);
    }
    return (PstpClockNs() - start) / kRounds;
}

struct Sizes {
    u64 strings = 0;
    u64 environments = 0;
    u32 processes = 0;
};

bool AddSizes(PST_PROCESS* process, void* ctx) {
    auto* s = static_cast<Sizes*>(ctx);
    ++s->processes;
    ZR_STRING_REF* image = PstGetImagePathProcess(process);
    // Each text counts as its reference header plus the allocated length, not just the length in
    // use.
    s->strings += sizeof(ZR_STRING_REF) + ZrGetStringRefString(image)->MaximumLength;
    ZrDereferenceStringRef(image);
    // Despite its name, line holds the current directory here; the command line is added in the
    // next step.
    if (STRING* line = PstGetCurrentDirectoryProcess(process)) s->strings += sizeof(ZR_STRING_REF) + line->MaximumLength;
    if (process->CommandLine) s->strings += sizeof(ZR_STRING_REF) + ZrGetStringRefString(process->CommandLine)->MaximumLength;
    // For environments only the data size is added, without a header as for the strings.
    if (ZR_BUFFER_REF* env = PstGetEnvironmentProcess(process)) s->environments += ZrGetBufferRefSize(env);
    return true;
}

void BenchLoad(ktest::Report& report) {
    if (!LibraryStarted(report, "started")) return;
    PST_TASK_FACTS f;
    PstpReadTaskFacts(PstpCurrentTask(), &f);
    // The loading process looks itself up, so the pid is sure to be found in each round.
    const u64 ns = MeasureLookupNs(f.Tgid);
    Sizes s;
    PstEnumProcesses(AddSizes, &s);
    LogInfo("", "gazo-bench-raw: lookup_ns %llu live_processes %u threads %u process_object %u thread_object %u "
                "strings_per_process %llu environment_per_process %llu\n",
            ns, PstGlobals.LiveProcessCount, PstGlobals.ThreadCount, static_cast<u32>(sizeof(PST_PROCESS)),
            static_cast<u32>(sizeof(PST_THREAD)), s.processes ? s.strings / s.processes : 0,
            s.processes ? s.environments / s.processes : 0);
    // There is no limit to hold the figures against, so this only records that the measurement ran
    // to its end.
    report.Check(true, "measured");
}

}  // namespace

GAZO_KTEST_SUITE("tracker_bench", BenchLoad, nullptr);
