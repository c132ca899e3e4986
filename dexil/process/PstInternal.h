// Routines shared inside the process tracker. "Locked" routines expect the
// tracker push lock held exclusively; "Shared" ones at least shared.
#pragma once
#include "PstObjects.h"
#include "../collections/EvSpinRwLock.h"

// Guard of the tracker push lock.
class PstLockGuard {
public:
    explicit PstLockGuard(bool exclusive) {
        if (exclusive)
            PushLockAcquireExclusive(&PstGlobals.Lock, true);
        else
            PushLockAcquireShared(&PstGlobals.Lock, true);
    }
    ~PstLockGuard() { PushLockRelease(&PstGlobals.Lock); }
    PstLockGuard(const PstLockGuard&) = delete;
    PstLockGuard& operator=(const PstLockGuard&) = delete;
};

// Objects whose reference is given up only after the tracker lock is
// released: the last reference destroys, and destruction takes that lock.
class PstReleaseList {
public:
    PstReleaseList() { InitializeListHead(&processes_); }
    ~PstReleaseList() { Release(); }
    // Takes over the caller's reference; the object is linked through its
    // terminated link (it is out of the tables, hence off that list).
    void AddRemovedProcess(PST_PROCESS* process) { InsertTailList(&processes_, &process->TerminatedLink); }
    void Release();
    LIST_ENTRY* Processes() { return &processes_; }

private:
    LIST_ENTRY processes_;
};

// Hashes of the tables.
u32 PstpHashId(u64 id);
u32 PstpHashUid(u64 uid);
u32 PstpHashTask(const void* task);

// Reference drops that never destroy with interrupts disabled or under the
// tracker lock's holder's feet: destruction then goes to deferred release.
void PstDereferenceProcess(PST_PROCESS* process);
void PstDereferenceThread(PST_THREAD* thread);

// Building and filing (the tracker's tables).
NTSTATUS PstpAllocateAndInitializeProcess(void* task, u32 creatorPid, const STRING* imagePath,
                                          const STRING* commandLine, void* exeFile, const u64* startTime,
                                          PST_PROCESS** out);
// The same with the task's own image path, queried into the object's string
// reference directly; the query's failure is returned as it is.
NTSTATUS PstpAllocateProcessOfTask(void* task, u32 creatorPid, const u64* startTime, PST_PROCESS** out);
// The process of a creation the hooks report: task is the current task
// after its exec or a fork's child before it first runs (PstTask.h's new-task
// queries read it).
NTSTATUS PstpCreateProcessOnNotify(void* task, u32 creatorPid, const STRING* imagePath, const STRING* commandLine,
                                   void* exeFile, const u64* startTime, PST_PROCESS** out);
// The creator found for the inheritance, or NULL (no reference).
PST_PROCESS* PstpInheritLocked(PST_PROCESS* process);
// A new process's user ids, read when it was built.
struct PstTokenIds {
    u32 Uid = 0;
    u64 LoginUid = 0;
};
// Its token before it is filed: its creator's where that records the same
// ids, else one of its own (which may fail: no token).
void PstpGiveTokenLocked(PST_PROCESS* process, const PST_PROCESS* creator, const PstTokenIds& ids);
void PstpInsertProcessLocked(PST_PROCESS* process, PstReleaseList* reaped);
void PstpRemoveProcessFromTablesLocked(PST_PROCESS* process);
void PstpReapTerminatedProcessesLocked(PstReleaseList* reaped);
void PstpMarkProcessTerminatedLocked(PST_PROCESS* process);
void PstpClearGroupPidLocked(u64 pid);
void PstpReleaseProcessKernelObjects(PST_PROCESS* process);
void PstpFillExtendedInfoFromPeb(PST_PROCESS* process);
NTSTATUS FillProcessCommandLine(PST_PROCESS* process);
// After the tracker lock is released: forget pids of reaped objects.
void PstpFinishReaped(PstReleaseList* reaped);
// Takes an exited id out of the pid and tid collections of event processing.
void PstpForgetPid(u64 pid);
void PstpForgetTid(u64 tid);

NTSTATUS PstpAllocateAndInitializeThread(void* task, PST_THREAD** out);
void PstpInsertThreadLocked(PST_THREAD* thread);
NTSTATUS PstpRemoveThread(u64 tid);
// Takes a filed thread out of the tables and its process's list, once (a
// second call finds it gone: STATUS_NOT_FOUND). The caller holds a reference.
NTSTATUS PstpRemoveThreadObject(PST_THREAD* thread);
// Its two halves: out of the tables and the process's list (false: already
// out), under the tracker lock; then, after the lock, the task and the
// tables' reference dropped (only after a true).
bool PstpRemoveThreadFromTablesLocked(PST_THREAD* thread);
void PstpFinishThreadRemoval(PST_THREAD* thread);
NTSTATUS PstpUpdateThreadStartModuleImagePathFromProcess(PST_THREAD* thread);

// Internal lookups (tracker lock held or a spin word entered; no reference).
PST_PROCESS* PstpFindProcessByPidShared(u64 pid, bool includeTerminated);
PST_PROCESS* PstpFindPreviousIncarnationShared(u64 pid);
PST_PROCESS* PstpFindProcessByUidShared(u64 uid);
PST_PROCESS* PstpFindProcessByPidAndTimeShared(u64 pid, u64 time);
PST_PROCESS* PstpFindProcessByTaskShared(const void* task);
PST_THREAD* PstpFindThreadByTidShared(u64 tid);

// Registrations. A snapshot of the instances taken in the same tracker-lock
// section as the table change it reports, so that a registration sees
// either the change in its replay or the notification, never both or neither.
struct PstInstanceSnapshot {
    PST_INSTANCE** Items = nullptr;
    u32 Count = 0;
};
void PstpSnapshotInstancesShared(PstInstanceSnapshot* snapshot);
void PstpReleaseSnapshot(PstInstanceSnapshot* snapshot);
NTSTATUS PstpCallCreateCallbacks(PST_PROCESS* process, PstInstanceSnapshot* snapshot);
void PstpCallTerminateCallbacks(PST_PROCESS* process, PstInstanceSnapshot* snapshot);
void PstpGiveProcessContextsLocked(PST_PROCESS* process);
void PstpGiveThreadContextsLocked(PST_THREAD* thread);
NTSTATUS PstpEnumerateCreateCallbacks(PST_PROCESS* process);
void PstpCallTerminateCallback(PST_PROCESS* process);
void PstpCallThreadCallbackForAllInstances(PST_THREAD* thread, bool create);
void PstpCallThreadCallbacks(PST_THREAD* thread, bool create, PstInstanceSnapshot* snapshot);
// Destruction of the context records of an object being destroyed.
void PstpDeleteProcessContexts(PST_PROCESS* process);
void PstpDeleteThreadContexts(PST_THREAD* thread);

// The caches and tables of start-up and teardown.
NTSTATUS PstpCreateTables();
void PstpDestroyTables();
void PstpRemoveAllObjects();

// The objects around the hash-table links they are kept by.
inline PST_PROCESS* ProcessOfPidLink(void* link) {
    return reinterpret_cast<PST_PROCESS*>(static_cast<u8*>(link) - __builtin_offsetof(PST_PROCESS, PidLink));
}
inline PST_PROCESS* ProcessOfUidLink(void* link) {
    return reinterpret_cast<PST_PROCESS*>(static_cast<u8*>(link) - __builtin_offsetof(PST_PROCESS, UidLink));
}
inline PST_PROCESS* ProcessOfTaskLink(void* link) {
    return reinterpret_cast<PST_PROCESS*>(static_cast<u8*>(link) - __builtin_offsetof(PST_PROCESS, TaskLink));
}
inline PST_THREAD* ThreadOfTidLink(void* link) {
    return reinterpret_cast<PST_THREAD*>(static_cast<u8*>(link) - __builtin_offsetof(PST_THREAD, TidLink));
}
inline PST_THREAD* ThreadOfUidLink(void* link) {
    return reinterpret_cast<PST_THREAD*>(static_cast<u8*>(link) - __builtin_offsetof(PST_THREAD, UidLink));
}
