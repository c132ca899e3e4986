// What the life-cycle hooks tell the tracker: a process created or exec'd,
// a thread created, a thread or a process gone. Runs in the task concerned,
// process context; takes the tracker push lock.
#include "../ZrMemory.h"
#include "runtime/NtStatus.h"
#include "PstApi.h"
#include "PstInternal.h"
#include "PstNotify.h"
#include "PstTask.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"
#include "../workqueue/WorkQueue.h"

namespace {

ProcessExitObserver gProcessExitObserver;

void QueueDelayedKill(void* task, NTSTATUS status) {
    auto* context = static_cast<PST_DELAYED_TERMINATE_PROCESS_CONTEXT*>(
        ZrAllocNoWaitZeroed(sizeof(PST_DELAYED_TERMINATE_PROCESS_CONTEXT)));
    if (!context) {
        LogError("DEXIL: ", "ExAllocatePoolWithTag for PST_DELAYED_TERMINATE_PROCESS_CONTEXT failed\n");
        return;
    }
    WQ_ITEM* item = WqAllocateWorkItem();
    if (!item) {
        LogError("DEXIL: ", "WqAllocateWorkItem for terminating process failed\n");
        hobix::MemFree(context);
        return;
    }
    PstpReferenceTask(task);
    context->Task = task;
    context->Status = static_cast<u32>(status);
    NTSTATUS queued = WqQueueWorkItem(item, PstGlobals.CtrlHandle,
                                      reinterpret_cast<WQ_ROUTINE>(PstpTerminateProcessDelayed), 1, context);
    if (!NT_SUCCESS(queued)) {
        LogError("DEXIL: ", "WqQueueWorkItem for terminating process failed, err 0x%08X\n", queued);
        PstpDereferenceTask(task);
        hobix::MemFree(context);
        WqFreeWorkItem(item);
    }
}

}  // namespace

void PstSetProcessExitObserver(ProcessExitObserver observer) { __atomic_store_n(&gProcessExitObserver, observer, __ATOMIC_RELEASE); }

void PstpTerminateProcessDelayed(WQ_ITEM* item, PST_DELAYED_TERMINATE_PROCESS_CONTEXT* context) {
    PstpKillTask(context->Task);
    PST_TASK_FACTS facts;
    PstpReadTaskFacts(context->Task, &facts);
    LogCritical("DEXIL: ", "PstpTerminateProcessDelayed(): Process %u is terminated, status = 0x%08X\n", facts.Tgid,
                context->Status);
    PstpDereferenceTask(context->Task);
    hobix::MemFree(context);
    WqFreeWorkItem(item);
}

namespace {

// The process of a created or exec'd task; *tracked is its object
// (referenced) when it is tracked and no registration refused it.
// *createdAt: the creation's time (also its first thread's start).
NTSTATUS CreateProcess(u32 creatorPid, void* task, bool fork, PST_PROCESS** tracked, u64* createdAt = nullptr) {
    *tracked = nullptr;
    const u64 now = PstpCurrentTime();
    if (createdAt) *createdAt = now;
    PST_PROCESS* process = nullptr;
    NTSTATUS status = PstpCreateProcessOnNotify(task, creatorPid, nullptr, nullptr, nullptr, &now, &process);
    if (!NT_SUCCESS(status)) {
        // Not tracked (no memory, an unreadable image): the process still
        // runs; only a registration's refusal kills.
        LogError("DEXIL: ", "PstpCreateProcessOnNotify failed 0x%08X, the new process is not tracked\n", status);
        return STATUS_SUCCESS;
    }
    if (fork) __atomic_or_fetch(&process->Flags, PST_PROCESS_FORKED, __ATOMIC_RELAXED);
    status = PstpEnumerateCreateCallbacks(process);
    if (NT_SUCCESS(status)) {
        __atomic_or_fetch(&process->Flags, PST_PROCESS_CREATE_NOTIFIED, __ATOMIC_RELAXED);
        *tracked = process;
        return status;
    }
    LogCritical("DEXIL: ", "PstCreateProcessNotifyCb(): Process %llu is terminated, callback returned 0x%08X\n",
                process->Pid, status);
    PstDereferenceProcess(process);
    return status;
}

// Files a thread of process; the caller's process reference moves to the
// thread (also on failure, where it is dropped).
// startTime: the thread's start when the caller read the clock just now
// (0: read it here).
NTSTATUS RegisterThreadOfProcess(PST_PROCESS* process, void* threadTask, PST_THREAD** out, u64 startTime = 0) {
    PST_THREAD* thread = nullptr;
    NTSTATUS status = PstpAllocateAndInitializeThread(threadTask, &thread);
    if (!NT_SUCCESS(status)) {
        LogError("DEXIL: ", "PstpAllocateAndInitializeThread failed with 0x%08X\n", status);
        PstDereferenceProcess(process);
        return status;
    }
    thread->Process = process;
    thread->StartTime = startTime ? startTime : PstpCurrentTime();
    NTSTATUS pathStatus = PstpUpdateThreadStartModuleImagePathFromProcess(thread);
    if (!NT_SUCCESS(pathStatus))
        LogError("DEXIL: ", "PstpUpdateThreadStartModuleImagePathFromProcess failed with 0x%08X\n", pathStatus);
    {
        PstLockGuard guard(true);
        if (PstpFindThreadByTidShared(thread->Tid)) {
            status = STATUS_DUPLICATE_OBJECTID;
        } else {
            PstpInsertThreadLocked(thread);
            PstpGiveThreadContextsLocked(thread);
        }
    }
    if (!NT_SUCCESS(status)) {
        // After the lock: a last reference destroys, and that takes it.
        PstDereferenceThread(thread);
        return status;
    }
    *out = thread;
    return STATUS_SUCCESS;
}

void NotifyThreadCreated(PST_THREAD* thread) {
    PstpCallThreadCallbackForAllInstances(thread, true);
    __atomic_or_fetch(&thread->Flags, PST_THREAD_CREATE_NOTIFIED, __ATOMIC_RELAXED);
    PstDereferenceThread(thread);
}

}  // namespace

NTSTATUS PstCreateProcessNotifyCb(u32 creatorPid, void* task, bool fork) {
    PST_PROCESS* tracked = nullptr;
    const NTSTATUS status = CreateProcess(creatorPid, task, fork, &tracked);
    if (tracked) PstDereferenceProcess(tracked);
    return status;
}

NTSTATUS PstCreateProcessAndThreadNotifyCb(u32 creatorPid, void* task, bool fork) {
    PST_PROCESS* tracked = nullptr;
    u64 createdAt = 0;
    const NTSTATUS status = CreateProcess(creatorPid, task, fork, &tracked, &createdAt);
    if (status < 0) return status;
    if (!tracked) {
        // Not recorded: the thread's own notification tries again.
        PstCreateThreadNotifyCb(task, task);
        return status;
    }
    // The object just made is the task's process: no lookup, no check of
    // its task.
    PST_THREAD* thread = nullptr;
    // Its start is the process's creation: the clock is not read again.
    const NTSTATUS filed = RegisterThreadOfProcess(tracked, task, &thread, createdAt);
    if (NT_SUCCESS(filed)) {
        NotifyThreadCreated(thread);
    } else if (filed != STATUS_DUPLICATE_OBJECTID) {
        PST_TASK_FACTS facts;
        PstpReadTaskFacts(task, &facts);
        LogError("DEXIL: ", "PstpRegisterNewThread failed 0x%08X, processId - %u, threadId - %u hasn't been added\n",
                 filed, facts.Tgid, facts.Pid);
    }
    return status;
}

namespace {

// The mark and the snapshot of the registrations in one section: a
// registration replays the process and hears its exit, or neither. The
// process found is referenced (NULL: not tracked).
PST_PROCESS* MarkProcessExitedLocked(u32 pid, PstInstanceSnapshot* snapshot) {
    PST_PROCESS* process = PstpFindProcessByPidShared(pid, false);
    if (!process) return nullptr;
    ReferenceObject(&process->Header);
    PstpMarkProcessTerminatedLocked(process);
    if (process->Flags & PST_PROCESS_GROUP_PID_OWNER) PstpClearGroupPidLocked(pid);
    PstpSnapshotInstancesShared(snapshot);
    return process;
}

// After the lock: the registrations told, then the kernel objects and the
// reference of MarkProcessExitedLocked dropped.
void FinishProcessExit(PST_PROCESS* process, PstInstanceSnapshot* snapshot) {
    PstpCallTerminateCallbacks(process, snapshot);
    PstpReleaseSnapshot(snapshot);
    PstpReleaseProcessKernelObjects(process);
    PstDereferenceProcess(process);
}

// A thread's exit; pid, when not 0, the process that ends with it: the
// thread leaves the tables and the process is marked exited in one
// exclusive section of the tracker lock instead of two.
void ExitThread(u32 tid, u32 pid) {
    PstpForgetTid(tid);
    PST_THREAD* thread = nullptr;
    PstInstanceSnapshot snapshot;
    if (tid != 0) {
        // The thread and the registrations to tell in one section.
        PstLockGuard guard(false);
        thread = PstpFindThreadByTidShared(tid);
        if (thread) {
            ReferenceObject(&thread->Header);
            PstpSnapshotInstancesShared(&snapshot);
        }
    }
    if (!thread) {
        if (pid != 0) PstExitProcessNotify(pid);
        return;
    }
    __atomic_or_fetch(&thread->Flags, PST_THREAD_EXITED, __ATOMIC_RELAXED);
    PstpCallThreadCallbacks(thread, false, &snapshot);
    PstpReleaseSnapshot(&snapshot);
    PST_PROCESS* process = nullptr;
    PstInstanceSnapshot processSnapshot;
    bool removed;
    {
        PstLockGuard guard(true);
        removed = PstpRemoveThreadFromTablesLocked(thread);
        if (pid != 0) process = MarkProcessExitedLocked(pid, &processSnapshot);
    }
    if (removed) PstpFinishThreadRemoval(thread);
    PstDereferenceThread(thread);
    if (process) FinishProcessExit(process, &processSnapshot);
}

}  // namespace

void PstExitProcessNotify(u32 pid) {
    PST_PROCESS* process = nullptr;
    PstInstanceSnapshot snapshot;
    {
        PstLockGuard guard(true);
        process = MarkProcessExitedLocked(pid, &snapshot);
    }
    if (process) FinishProcessExit(process, &snapshot);
}

void PstExitThreadAndProcessNotify(u32 tid, u32 pid) { ExitThread(tid, pid); }

NTSTATUS PstpCreateProcessOnFirstThread(u32 pid, PST_PROCESS** out) {
    void* task;
    if (PstpKthreadParent() && [&] {
            PST_TASK_FACTS facts;
            PstpReadTaskFacts(PstpKthreadParent(), &facts);
            return facts.Pid == pid;
        }()) {
        task = PstpKthreadParent();
        PstpReferenceTask(task);
    } else {
        task = PstpReferenceTaskByPid(pid);
        if (!task) return STATUS_NOT_FOUND;
        PST_TASK_FACTS facts;
        PstpReadTaskFacts(task, &facts);
        if (facts.Tgid != pid) {
            PstpDereferenceTask(task);
            return STATUS_NOT_FOUND;
        }
    }
    PST_TASK_FACTS facts;
    PstpReadTaskFacts(task, &facts);
    PST_PROCESS* process = nullptr;
    NTSTATUS status = PstCreateProcessObject(task, nullptr, facts.ParentTgid, nullptr, &process);
    if (!NT_SUCCESS(status)) {
        PstpDereferenceTask(task);
        return status;
    }
    NTSTATUS verdict = PstpEnumerateCreateCallbacks(process);
    if (NT_SUCCESS(verdict)) {
        __atomic_or_fetch(&process->Flags, PST_PROCESS_CREATE_NOTIFIED, __ATOMIC_RELAXED);
    } else {
        LogCritical("DEXIL: ",
                    "PstpCreateProcessOnFirstThread(): PstpEnumerateCreateCallbacks failed. Trying to terminate "
                    "process %u, callback returned 0x%08X\n",
                    pid, verdict);
        QueueDelayedKill(task, verdict);
    }
    PstpDereferenceTask(task);
    *out = process;
    return status;
}

NTSTATUS PstpRegisterNewThread(u32 pid, void* processTask, void* threadTask, PST_THREAD** out) {
    PST_PROCESS* process = nullptr;
    NTSTATUS status = PstLookupByPidProcess(pid, &process);
    if (!NT_SUCCESS(status)) {
        status = PstpCreateProcessOnFirstThread(pid, &process);
        if (!NT_SUCCESS(status)) LogError("DEXIL: ", "PstpCreateProcessOnFirstThread failed with 0x%08X\n", status);
    }
    if (NT_SUCCESS(status)) {
        void* held = nullptr;
        if (NT_SUCCESS(PstGetTaskProcess(process, &held))) PstpDereferenceTask(held);
        if (held != processTask) {
            LogError("DEXIL: ", "m_processObject (%p) check with eprocess (%p) failed\n", held, processTask);
            status = static_cast<NTSTATUS>(0xC0000229u);
        }
    }
    if (NT_SUCCESS(status)) {
        status = RegisterThreadOfProcess(process, threadTask, out);  // takes the lookup's reference
        process = nullptr;
    }
    if (!NT_SUCCESS(status)) {
        PST_TASK_FACTS facts;
        PstpReadTaskFacts(threadTask, &facts);
        if (status != STATUS_DUPLICATE_OBJECTID) LogError("DEXIL: ", "thread %u not registered, process pid %u, error 0x%08X\n", facts.Pid, pid, status);
        // After the lock: a last reference destroys, and that takes it.
        if (process) PstDereferenceProcess(process);
        return status;
    }
    return STATUS_SUCCESS;
}

void PstCreateThreadNotifyCb(void* processTask, void* threadTask) {
    if (!processTask) {
        LogError("DEXIL: ", "PstpRegisterNewThread !eprrocess\n");
        return;
    }
    if (!threadTask) {
        LogError("DEXIL: ", "PstpRegisterNewThread !ethread\n");
        return;
    }
    PST_TASK_FACTS facts;
    PstpReadTaskFacts(processTask, &facts);
    PST_THREAD* thread = nullptr;
    NTSTATUS status = PstpRegisterNewThread(facts.Pid, processTask, threadTask, &thread);
    // Already recorded: the walk over existing tasks found it while this
    // notification waited for the tracker lock.
    if (status == STATUS_DUPLICATE_OBJECTID) return;
    if (!NT_SUCCESS(status)) {
        PST_TASK_FACTS threadFacts;
        PstpReadTaskFacts(threadTask, &threadFacts);
        LogError("DEXIL: ", "PstpRegisterNewThread failed 0x%08X, processId - %u, threadId - %u hasn't been added\n",
                 status, facts.Pid, threadFacts.Pid);
        return;
    }
    NotifyThreadCreated(thread);
}

void PstExitThreadNotify(u32 tid) { ExitThread(tid, 0); }

void PstExitLastThreadNotify(u32 tid, u32 tgid) {
    ExitThread(tid, tgid);
    if (ProcessExitObserver observer = __atomic_load_n(&gProcessExitObserver, __ATOMIC_ACQUIRE)) observer(tgid);
}
