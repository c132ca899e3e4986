// Finding tracked processes and threads and walking them. Referenced lookups
// use the tracker push lock when interrupts are on and the spin words when
// they are off, so that event evaluation in atomic context can read them.
#include "runtime/NtStatus.h"
#include "PstApi.h"
#include "PstInternal.h"
#include "runtime/CpuState.h"

namespace {


// The next entry of the same bucket; the searches compare the keys
// themselves (equal keys may follow one another).
void* NextInChain(void* link) { return *static_cast<void**>(link); }

// PstNotify.cpp sets bits in Flags by atomic OR without the tracker lock, so the load is atomic
// too; relaxed gives a whole value but orders no other read.
bool Terminated(const PST_PROCESS* process) {
    return __atomic_load_n(&process->Flags, __ATOMIC_RELAXED) & PST_PROCESS_TERMINATED;
}
bool Superseded(const PST_PROCESS* process) { return process->State & PST_STATE_SUPERSEDED; }

// The reader side of one referenced lookup.
class PstReader {
public:
    // The side is chosen once, from the interrupt state at construction. Waiting for a push lock
    // may sleep, which is not possible with interrupts off.
    explicit PstReader(u32* spinWord) : spinWord_(spinWord), irqsOff_(!hobix::InterruptsEnabled()) {
        if (irqsOff_)
            section_ = EvpEnterReaderSection(spinWord_);
        else
            PushLockAcquireShared(&PstGlobals.Lock, true);
    }
    // Goes by the stored irqsOff_, not a fresh test, so what was taken is what is given back.
    ~PstReader() {
        if (irqsOff_)
            EvpLeaveReaderSection(spinWord_, section_);
        else
            PushLockRelease(&PstGlobals.Lock);
    }
    PstReader(const PstReader&) = delete;
    PstReader& operator=(const PstReader&) = delete;

private:
    u32* spinWord_;
    bool irqsOff_;
    EvSpinSection section_ = {0};
};

// Runs find, one of the Shared searches, inside the reader section. find must not block or take
// the tracker lock, as interrupts may be off. On success the caller owns a reference; on failure
// *out is left untouched.
template <typename Find>
NTSTATUS LookupProcess(PST_PROCESS** out, Find find) {
    PST_PROCESS* found;
    {
        PstReader reader(&PstGlobals.ProcessSpinWord);
        found = find();
        // Taken before the reader is destroyed: once the section ends, a writer may unfile the
        // process and drop its last reference, and found would dangle.
        if (found) ReferenceObject(&found->Header);
    }
    if (!found) return STATUS_NOT_FOUND;
    *out = found;
    return STATUS_SUCCESS;
}

NTSTATUS LookupThread(u32 tid, PST_THREAD** out) {
    if (tid == 0) return STATUS_NOT_FOUND;
    PST_THREAD* found;
    {
        PstReader reader(&PstGlobals.ThreadSpinWord);
        found = PstpFindThreadByTidShared(tid);
        if (found) ReferenceObject(&found->Header);
    }
    if (!found) return STATUS_NOT_FOUND;
    *out = found;
    return STATUS_SUCCESS;
}

// The value one registration attached to a process or thread, found by walking its context
// records. 0 means no instance, no record or a stored 0, which callers cannot tell apart. The
// tracker lock must be held.
u64 InstanceValue(LIST_ENTRY* contexts, PST_INSTANCE* instance) {
    if (!instance) return 0;
    for (LIST_ENTRY* link = contexts->Flink; link != contexts; link = link->Flink) {
        auto* record = CONTAINING_RECORD(link, PST_INSTANCE_CONTEXT, ObjectLink);
        if (record->Instance == instance) return record->Value;
    }
    return 0;
}

}  // namespace

// ---- Internal lookups ------------------------------------------------------

PST_PROCESS* PstpFindProcessByPidShared(u64 pid, bool includeTerminated) {
    // The table gives the first entry for the pid. From there the walk follows the bucket, where
    // other pids can turn up, so Pid is compared again.
    for (void* link = HashTableLookup(PstGlobals.PidTable, PstpHashId(pid), &pid); link;
         link = NextInChain(link)) {
        PST_PROCESS* process = ProcessOfPidLink(link);
        // With a superseded entry first and its successor behind it, the search steps over the
        // first and returns the second. includeTerminated does not bring superseded entries back.
        if (process->Pid != pid || Superseded(process)) continue;
        if (!includeTerminated && Terminated(process)) continue;
        return process;
    }
    return nullptr;
}

// Returns an entry that is both superseded and terminated, which the search above skips. One
// superseded but not yet terminated is found by neither.
PST_PROCESS* PstpFindPreviousIncarnationShared(u64 pid) {
    for (void* link = HashTableLookup(PstGlobals.PidTable, PstpHashId(pid), &pid); link;
         link = NextInChain(link)) {
        PST_PROCESS* process = ProcessOfPidLink(link);
        if (process->Pid == pid && Superseded(process) && Terminated(process)) return process;
    }
    return nullptr;
}

// The first hit is the answer and no chain is walked. Nothing is filtered: a terminated process
// still in the table is returned, so callers must test its flags.
PST_PROCESS* PstpFindProcessByUidShared(u64 uid) {
    void* link = HashTableLookup(PstGlobals.UidTable, PstpHashUid(uid), &uid);
    return link ? ProcessOfUidLink(link) : nullptr;
}

// Picks the process that ran under pid at the given time, else the nearest one; superseded entries
// count too. Say A ran 100 to 200 and B, still live, started at 300: time 350 returns B at once,
// 230 is 30 past A and 70 before B and gives A, 250 is 50 from both and keeps the entry met first.
PST_PROCESS* PstpFindProcessByPidAndTimeShared(u64 pid, u64 time) {
    PST_PROCESS* best = nullptr;
    u64 bestDistance = ~0ull;
    for (void* link = HashTableLookup(PstGlobals.PidTable, PstpHashId(pid), &pid); link;
         link = NextInChain(link)) {
        PST_PROCESS* process = ProcessOfPidLink(link);
        if (process->Pid != pid) continue;
        const u64 start = process->StartTime;
        const u64 exit = process->ExitTime;
        const bool live = !Terminated(process);
        if (time >= start && (live || time <= exit)) return process;
        u64 distance;
        if (time < start)
            distance = start - time;
        else if (!live && time > exit)
            distance = time - exit;
        else
            continue;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = process;
        }
    }
    return best;
}

PST_PROCESS* PstpFindProcessByTaskShared(const void* task) {
    for (void* link = HashTableLookup(PstGlobals.TaskTable, PstpHashTask(task), &task); link;
         link = NextInChain(link)) {
        PST_PROCESS* process = ProcessOfTaskLink(link);
        // A terminated process is passed over even if its Task matches, so the walk can reach a
        // live entry behind it.
        if (!Terminated(process) && process->Task == task) return process;
    }
    return nullptr;
}

// No chain walk is needed: RegisterThreadOfProcess files a thread only after this search, in the
// same exclusive section, found no entry with its tid.
PST_THREAD* PstpFindThreadByTidShared(u64 tid) {
    void* link = HashTableLookup(PstGlobals.TidTable, PstpHashId(tid), &tid);
    return link ? ThreadOfTidLink(link) : nullptr;
}

// ---- Referenced lookups ----------------------------------------------------

NTSTATUS PstLookupByUidProcess(u64 uid, PST_PROCESS** out) {
    if (uid == 0) return STATUS_NOT_FOUND;
    return LookupProcess(out, [uid] { return PstpFindProcessByUidShared(uid); });
}

NTSTATUS PstLookupByPidProcess(u32 pid, PST_PROCESS** out) {
    if (pid == 0) return STATUS_NOT_FOUND;
    return LookupProcess(out, [pid] { return PstpFindProcessByPidShared(pid, false); });
}

NTSTATUS PstLookupByPidExProcess(u32 pid, PST_PROCESS** out) {
    if (pid == 0) return STATUS_NOT_FOUND;
    // Unlike the lookup above, this one also returns a terminated process while it is filed under
    // its pid, unless it is superseded.
    return LookupProcess(out, [pid] { return PstpFindProcessByPidShared(pid, true); });
}

NTSTATUS PstLookupByPidAndTimeProcess(u32 pid, u64 time, PST_PROCESS** out) {
    if (pid == 0) return STATUS_NOT_FOUND;
    return LookupProcess(out, [pid, time] { return PstpFindProcessByPidAndTimeShared(pid, time); });
}

NTSTATUS PstLookupByTaskProcess(void* task, PST_PROCESS** out) {
    if (!task) return STATUS_NOT_FOUND;
    return LookupProcess(out, [task] { return PstpFindProcessByTaskShared(task); });
}

NTSTATUS PstQueryStateByPidProcess(u32 pid, u32* flags, u32* counterMask) {
    PST_PROCESS* process;
    NTSTATUS status = PstLookupByPidProcess(pid, &process);
    if (!NT_SUCCESS(status)) return status;
    // Read after the reader section, under the lookup's reference, so flags and mask may be of
    // different moments. Either pointer may be null. Only the low 32 bits fit:
    // PST_PROCESS_GROUP_PID_OWNER, bit 57, is cut off.
    if (flags) *flags = static_cast<u32>(__atomic_load_n(&process->Flags, __ATOMIC_RELAXED));
    if (counterMask) *counterMask = __atomic_load_n(&process->CounterMask, __ATOMIC_RELAXED);
    PstDereferenceProcess(process);
    return STATUS_SUCCESS;
}

NTSTATUS PstLookupByTidThread(u32 tid, PST_THREAD** out) { return LookupThread(tid, out); }

NTSTATUS PstLookupByUidThread(u64 uid, PST_THREAD** out) {
    if (uid == 0) return STATUS_NOT_FOUND;
    PST_THREAD* found = nullptr;
    {
        PstReader reader(&PstGlobals.ThreadSpinWord);
        void* link = HashTableLookup(PstGlobals.ThreadUidTable, PstpHashUid(uid), &uid);
        if (link) {
            found = ThreadOfUidLink(link);
            ReferenceObject(&found->Header);
        }
    }
    if (!found) return STATUS_NOT_FOUND;
    *out = found;
    return STATUS_SUCCESS;
}

NTSTATUS PstQueryStateByTidThread(u32 tid, u32* flags, u32* counterMask) {
    PST_THREAD* thread;
    NTSTATUS status = LookupThread(tid, &thread);
    if (!NT_SUCCESS(status)) return status;
    if (flags) *flags = static_cast<u32>(__atomic_load_n(&thread->Flags, __ATOMIC_RELAXED));
    if (counterMask) *counterMask = __atomic_load_n(&thread->CounterMask, __ATOMIC_RELAXED);
    PstDereferenceThread(thread);
    return STATUS_SUCCESS;
}

// ---- Enumerations ----------------------------------------------------------

NTSTATUS PstEnumProcessesEx(PST_INSTANCE* instance, PST_ENUM_PROCESS_EX_ROUTINE callback, void* ctx) {
    // Held over the whole walk, callbacks included. A callback must not drop a last reference,
    // since destroying takes this lock; to keep a process beyond the call it needs its own
    // reference.
    PstLockGuard guard(false);
    HashTableEnumContext walk;
    HashTableEnumStart(PstGlobals.PidTable, &walk);
    while (void* link = HashTableEnumNext(PstGlobals.PidTable, &walk)) {
        PST_PROCESS* process = ProcessOfPidLink(link);
        if (Terminated(process)) continue;
        // A false result ends the walk but is no failure: the caller gets STATUS_SUCCESS either
        // way.
        if (!callback(process, InstanceValue(&process->Contexts, instance), ctx)) break;
    }
    return STATUS_SUCCESS;
}

namespace {
// Carries the plain callback and its context through the single ctx of the Ex walk. It can live on
// the caller's stack because the walk ends before the call returns.
struct PlainProcessWalk {
    PST_ENUM_PROCESS_ROUTINE callback;
    void* ctx;
};
bool CallPlainProcess(PST_PROCESS* process, u64, void* ctx) {
    auto* walk = static_cast<PlainProcessWalk*>(ctx);
    return walk->callback(process, walk->ctx);
}
struct PlainThreadWalk {
    PST_ENUM_THREAD_ROUTINE callback;
    void* ctx;
};
bool CallPlainThread(PST_THREAD* thread, u64, void* ctx) {
    auto* walk = static_cast<PlainThreadWalk*>(ctx);
    return walk->callback(thread, walk->ctx);
}
}  // namespace

NTSTATUS PstEnumProcesses(PST_ENUM_PROCESS_ROUTINE callback, void* ctx) {
    PlainProcessWalk walk = {callback, ctx};
    return PstEnumProcessesEx(nullptr, CallPlainProcess, &walk);
}

NTSTATUS PstEnumThreadsEx(PST_INSTANCE* instance, PST_ENUM_THREAD_EX_ROUTINE callback, void* ctx) {
    PstLockGuard guard(false);
    HashTableEnumContext walk;
    HashTableEnumStart(PstGlobals.TidTable, &walk);
    while (void* link = HashTableEnumNext(PstGlobals.TidTable, &walk)) {
        PST_THREAD* thread = ThreadOfTidLink(link);
        // Exited threads are not filtered, unlike terminated processes above: one is reported as
        // long as it is in the tid table.
        if (!callback(thread, InstanceValue(&thread->Contexts, instance), ctx)) break;
    }
    return STATUS_SUCCESS;
}

NTSTATUS PstEnumThreads(PST_ENUM_THREAD_ROUTINE callback, void* ctx) {
    PlainThreadWalk walk = {callback, ctx};
    return PstEnumThreadsEx(nullptr, CallPlainThread, &walk);
}

NTSTATUS PstEnumProcessThreadsEx(PST_PROCESS* process, PST_INSTANCE* instance, PST_ENUM_THREAD_EX_ROUTINE callback,
                                 void* ctx) {
    // The context records are read under the tracker lock, the list under
    // the process's own lock (tracker lock first, as everywhere).
    PstLockGuard guard(false);
    // The callback runs under both locks and must not unlink the thread it is given: the loop
    // reads link->Flink after it returns.
    PushLockAcquireShared(&process->Lock, true);
    for (LIST_ENTRY* link = process->Threads.Flink; link != &process->Threads; link = link->Flink) {
        PST_THREAD* thread = PstpThreadFromProcessLink(link);
        // Leaves by break, not return, so that the process lock is released below before the guard
        // gives up the tracker lock.
        if (!callback(thread, InstanceValue(&thread->Contexts, instance), ctx)) break;
    }
    PushLockRelease(&process->Lock);
    return STATUS_SUCCESS;
}

NTSTATUS PstEnumProcessThreads(PST_PROCESS* process, PST_ENUM_THREAD_ROUTINE callback, void* ctx) {
    PlainThreadWalk walk = {callback, ctx};
    return PstEnumProcessThreadsEx(process, nullptr, CallPlainThread, &walk);
}

u64 PstGetFilterContextProcess(PST_PROCESS* process, PST_INSTANCE* instance) {
    if (!instance) return 0;
    PstLockGuard guard(false);
    return InstanceValue(&process->Contexts, instance);
}

u64 PstGetFilterContextThread(PST_THREAD* thread, PST_INSTANCE* instance) {
    if (!instance) return 0;
    PstLockGuard guard(false);
    return InstanceValue(&thread->Contexts, instance);
}
