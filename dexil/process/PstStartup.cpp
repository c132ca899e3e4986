// Start-up of the process tracker (caches, tables, hooks and the record of
// every task that already runs) and its two-phase teardown.
#include "../ZrObjectCache.h"
#include "runtime/NtStatus.h"
#include "PstApi.h"
#include "PstHooks.h"
#include "PstInternal.h"
#include "PstStartup.h"

#include "../events/EvOriginTracker.h"
#include "PstTask.h"
#include "runtime/BugCheck.h"
#include "runtime/DebugCounters.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"
#include "../workqueue/WorkQueue.h"

namespace {

constexpr u32 kBugRundownLeft = 0xDEAD2341;
constexpr u32 kCacheAlignment = 16;

u32 PidOf(void* task) {
    PST_TASK_FACTS facts;
    PstpReadTaskFacts(task, &facts);
    return facts.Pid;
}

// A referenced task for an id: kthreadd itself, or the task of that pid.
void* ReferenceTaskForId(u32 id) {
    void* kthreadd = PstpKthreadParent();
    if (kthreadd && PidOf(kthreadd) == id) {
        PstpReferenceTask(kthreadd);
        return kthreadd;
    }
    return PstpReferenceTaskByPid(id);
}

// Records the threads of one existing group whose exit state is 0.
void RegisterGroupThreads(PST_PROCESS* process, void* leader) {
    constexpr u32 kBatch = 64;
    void* threads[kBatch];
    u32 total = PstpSnapshotGroupThreads(leader, threads, kBatch);
    u32 taken = total < kBatch ? total : kBatch;
    void** all = threads;
    void** large = nullptr;
    if (total > kBatch) {
        // A large group: take them all at once into a block of its size.
        for (u32 i = 0; i < taken; ++i) PstpDereferenceTask(threads[i]);
        large = static_cast<void**>(hobix::MemAlloc(sizeof(void*) * (total + 64)));
        if (!large) return;
        taken = PstpSnapshotGroupThreads(leader, large, total + 64);
        if (taken > total + 64) taken = total + 64;
        all = large;
    }
    for (u32 i = 0; i < taken; ++i) {
        PST_TASK_FACTS facts;
        PstpReadTaskFacts(all[i], &facts);
        if (facts.ExitState == 0) PstpRegisterThreadOnStart(process, facts.Pid, 0, nullptr);
        PstpDereferenceTask(all[i]);
    }
    hobix::MemFree(large);
}

}  // namespace

NTSTATUS PstpCreateProcessForExistingTask(u32 creatorPid, u32 tgid, PST_PROCESS** out) {
    void* task = ReferenceTaskForId(tgid);
    if (!task) return STATUS_NOT_FOUND;
    PST_TASK_FACTS facts;
    PstpReadTaskFacts(task, &facts);
    if (facts.Tgid != tgid) {
        PstpDereferenceTask(task);
        return STATUS_NOT_FOUND;
    }
    PST_PROCESS* process = nullptr;
    NTSTATUS status = PstpAllocateProcessOfTask(task, creatorPid, nullptr, &process);
    if (!NT_SUCCESS(status)) {
        PstpDereferenceTask(task);
        return status;
    }
    PstpInheritLocked(process);
    __atomic_or_fetch(&process->Flags, PST_PROCESS_CREATE_NOTIFIED, __ATOMIC_RELAXED);
    PstpReadTaskFacts(task, &facts);
    const bool exiting = facts.ExitState != 0 || (facts.LiveThreads == 0);
    PstpInsertProcessLocked(process, nullptr);
    if (exiting) {
        // Already on its way out: through the normal path onto the
        // terminated list, so that it is not counted live forever.
        PstpMarkProcessTerminatedLocked(process);
    } else {
        PstpFillExtendedInfoFromPeb(process);
    }
    SetEvent(&process->CreateDone);
    PstpDereferenceTask(task);
    *out = process;
    return STATUS_SUCCESS;
}

NTSTATUS PstpRegisterThreadOnStart(PST_PROCESS* process, u32 tid, u64 callerValue, const u64* startTime) {
    void* task = ReferenceTaskForId(tid);
    NTSTATUS status = task ? STATUS_SUCCESS : STATUS_NOT_FOUND;
    PST_THREAD* thread = nullptr;
    if (NT_SUCCESS(status)) status = PstpAllocateAndInitializeThread(task, &thread);
    if (NT_SUCCESS(status)) {
        ReferenceObject(&process->Header);
        thread->Process = process;
        thread->CallerValue = callerValue;
        if (startTime) {
            thread->StartTime = *startTime;
        } else {
            PST_TASK_FACTS facts;
            PstpReadTaskFacts(task, &facts);
            thread->StartTime = PstpStartTimeToRealTime(facts.StartTimeNs);
        }
        PstpUpdateThreadStartModuleImagePathFromProcess(thread);
        __atomic_or_fetch(&thread->Flags, PST_THREAD_CREATE_NOTIFIED, __ATOMIC_RELAXED);
        if (PstpFindThreadByTidShared(thread->Tid))
            status = STATUS_DUPLICATE_OBJECTID;
        else
            PstpInsertThreadLocked(thread);
    }
    if (!NT_SUCCESS(status))
        LogError("DEXIL: ", "thread id %u not registered, pstprocess %p, status=0x%X\n", tid, process, status);
    // The creation reference (the tables hold their own). A thread that was
    // not filed has no contexts yet, so its destruction does not take the
    // tracker lock that the walk holds.
    if (thread) PstDereferenceThread(thread);
    if (task) PstpDereferenceTask(task);
    return status;
}

NTSTATUS PstpEnumerateExistingProcesses() {
    void* kthreadd = PstpKthreadParent();
    PST_TASK_FACTS kfacts;
    PstpReadTaskFacts(kthreadd, &kfacts);
    PST_PROCESS* kernelProcess = PstpFindProcessByPidShared(kfacts.Tgid, false);
    if (!kernelProcess) return STATUS_NOT_FOUND;
    // kthreadd is a thread of its own process too, as /proc/2/task lists it.
    PstpRegisterThreadOnStart(kernelProcess, kfacts.Pid, 0, nullptr);

    // The task list is read under RCU by the snapshot; the objects are built
    // outside it, each task kept alive by its reference.
    u32 total = PstpSnapshotTasks(nullptr, 0);
    u32 capacity = total + total / 4 + 64;
    auto** tasks = static_cast<void**>(hobix::MemAlloc(sizeof(void*) * capacity));
    if (!tasks) return STATUS_INSUFFICIENT_RESOURCES;
    u32 count = PstpSnapshotTasks(tasks, capacity);
    if (count > capacity) count = capacity;
    for (u32 i = 0; i < count; ++i) {
        void* task = tasks[i];
        PST_TASK_FACTS facts;
        PstpReadTaskFacts(task, &facts);
        if (facts.ExitState == 0 && task != kthreadd && facts.Pid == facts.Tgid) {
            if (facts.Flags & PstTaskKthreadFlag()) {
                PstpRegisterThreadOnStart(kernelProcess, facts.Pid, 0, nullptr);
            } else {
                u32 creator = facts.ParentTgid;
                if (facts.RealParent) {
                    PST_TASK_FACTS parent;
                    PstpReadTaskFacts(facts.RealParent, &parent);
                    if (parent.Flags & PstTaskKthreadFlag()) creator = kfacts.Tgid;
                }
                PST_PROCESS* process = nullptr;
                if (NT_SUCCESS(PstpCreateProcessForExistingTask(creator, facts.Tgid, &process))) {
                    if (!(process->Flags & PST_PROCESS_TERMINATED)) RegisterGroupThreads(process, task);
                    // The tables hold the object: never the last reference.
                    PstDereferenceProcess(process);
                }
            }
        }
        PstpDereferenceTask(task);
    }
    hobix::MemFree(tasks);
    return STATUS_SUCCESS;
}

NTSTATUS PstpInitialize() {
    PST_GLOBALS& g = PstGlobals;
    __builtin_memset(&g.RegistrationRundown, 0, sizeof(g.RegistrationRundown));
    PushLockInitialize(&g.Lock);
    hobix::DebugCounters::Instance().CountPushLock(&g.Lock);
    InitializeListHead(&g.Instances);
    InitializeListHead(&g.Terminated);
    g.ProcessSpinWord = 0;
    g.ThreadSpinWord = 0;
    g.StartBits = PST_STARTED;

    // A cache that cannot be made leaves its bit clear; allocation from a
    // missing cache fails cleanly (no memory), nothing is allocated from it.
    if ((g.ProcessCache = ZrCreateObjectCache("tag_pstProcess", sizeof(PST_PROCESS), kCacheAlignment)))
        g.StartBits |= PST_PROCESS_CACHE_MADE;
    if ((g.ProcessContextCache =
             ZrCreateObjectCache("tag_pstInstanceCtx", sizeof(PST_INSTANCE_CONTEXT), kCacheAlignment)))
        g.StartBits |= PST_PROCESS_CONTEXT_CACHE_MADE;
    if ((g.ThreadCache = ZrCreateObjectCache("tag_pstThread", sizeof(PST_THREAD), kCacheAlignment)))
        g.StartBits |= PST_THREAD_CACHE_MADE;
    if ((g.ThreadContextCache =
             ZrCreateObjectCache("tag_pstInstanceCtx", sizeof(PST_INSTANCE_CONTEXT), kCacheAlignment)))
        g.StartBits |= PST_THREAD_CONTEXT_CACHE_MADE;
    if (!g.ProcessCache || !g.ThreadCache) return STATUS_INSUFFICIENT_RESOURCES;

    NTSTATUS status = WqCreateCtrlHandle(&g.CtrlHandle);
    if (!NT_SUCCESS(status)) return status;
    status = PstpCreateTables();
    if (!NT_SUCCESS(status)) return status;
    g.ProcessCount = g.LiveProcessCount = g.ThreadCount = 0;
    g.ProcessUidSequence = g.ThreadUidSequence = 0;
    g.ReaperWarnings = 0;

    {
        PstLockGuard guard(true);
        status = PstSetupNotifyCallbacks();
        if (NT_SUCCESS(status)) status = PstpEnumerateExistingProcesses();
    }
    // From here events find their originators among the tracked tasks.
    if (NT_SUCCESS(status)) EvSetOriginTracker(&EvPstOriginTracker);
    return status;
}

void PstpUninitializeFirstPhase() {
    PST_GLOBALS& g = PstGlobals;
    if (!(g.StartBits & PST_STARTED)) return;
    // Before the objects leave: an event still asking finds none, and the
    // tables stay until the last phase, after event processing has stopped.
    EvSetOriginTracker(nullptr);
    PstRemoveNotifyCallbacks();
    WaitForRundown(&g.RegistrationRundown);
    if (g.RegistrationRundown.Count > 1)
        hobix::BugCheck(kBugRundownLeft, reinterpret_cast<u64>(&g.RegistrationRundown), g.RegistrationRundown.Count);
    PstpRemoveAllObjects();
}

void PstpUninitialize() {
    PST_GLOBALS& g = PstGlobals;
    if (!(g.StartBits & PST_STARTED)) return;
    g.StartBits &= ~PST_STARTED;
    PstpDestroyTables();
    if (g.CtrlHandle) WqCloseCtrlHandle(g.CtrlHandle);
    g.CtrlHandle = nullptr;
    struct {
        u32 bit;
        ZR_OBJECT_CACHE** cache;
    } caches[] = {{PST_THREAD_CONTEXT_CACHE_MADE, &g.ThreadContextCache},
                  {PST_THREAD_CACHE_MADE, &g.ThreadCache},
                  {PST_PROCESS_CONTEXT_CACHE_MADE, &g.ProcessContextCache},
                  {PST_PROCESS_CACHE_MADE, &g.ProcessCache}};
    for (auto& c : caches) {
        if (!(g.StartBits & c.bit)) continue;
        ZrDestroyObjectCache(*c.cache);
        *c.cache = nullptr;
        g.StartBits &= ~c.bit;
    }
    hobix::DebugCounters::Instance().UncountPushLock(&g.Lock);
    ListHeadCheckEmpty(&g.Lock);
}

NTSTATUS PstpCreateKernelThreadParentProcess() {
    void* kthreadd = PstpKthreadParent();
    if (!kthreadd) return STATUS_NOT_FOUND;
    PST_TASK_FACTS facts;
    PstpReadTaskFacts(kthreadd, &facts);
    PST_PROCESS* process = nullptr;
    NTSTATUS status = PstpCreateProcessForExistingTask(facts.ParentTgid, facts.Tgid, &process);
    // The tables hold the object: this is never the last reference.
    if (NT_SUCCESS(status)) PstDereferenceProcess(process);
    return status;
}
