// Registrations with the tracker: per-object contexts, the replay of what
// exists, notifications deferred while a replay runs, and the create, exit
// and thread notifications themselves.
#include "../ZrMemory.h"
#include "../ZrObjectCache.h"
#include "runtime/DebugCounters.h"
#include "../ZrSort.h"
#include "runtime/NtStatus.h"
#include "PstApi.h"
#include "PstInternal.h"
#include "runtime/BugCheck.h"
#include "runtime/KernelConstants.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"

namespace {

// Connects registered instances to the tracker's processes and threads. A new instance is linked
// in, given its contexts and shown what already runs; notifications raised meanwhile are queued on
// it and drained afterwards, so it sees one ordered stream. Live notifications take a snapshot of
// the instances under the tracker lock, drop the lock, then call out. Three rundowns hold this
// together: References keeps an instance alive for a snapshot, InFlight covers queueing, and
// RegistrationRundown spans registering and unregistering. Each context record sits on two lists,
// one per object and one per instance, so either side can go first.
constexpr u32 kBugRundownLeft = 0xDEAD2341;

// The acquire load pairs with the release in DrainDeferred: whoever sees the flag also sees
// everything the drain did before setting it.
bool ReplayDone(PST_INSTANCE* instance) {
    return __atomic_load_n(&instance->Flags, __ATOMIC_ACQUIRE) & PST_INSTANCE_REPLAY_DONE;
}

// A missing cache gives null, the same result as running out of memory, so callers have one
// failure path.
void* AllocContextRecord(bool thread) {
    ZR_OBJECT_CACHE* cache = thread ? PstGlobals.ThreadContextCache : PstGlobals.ProcessContextCache;
    return cache ? ZrAllocateFromCache(cache, false) : nullptr;
}

// The thread flag must match the one used for the allocation, because the record has to return to
// the cache it came from.
void FreeContextRecord(bool thread, PST_INSTANCE_CONTEXT* record) {
    ZrFreeToCache(thread ? PstGlobals.ThreadContextCache : PstGlobals.ProcessContextCache, record);
}

// Changes both lists without locking, so the caller must hold the tracker lock exclusively. The
// record takes over the value; from then on, whoever unlinks the record must also pass the value
// to the delete callback.
void LinkContext(PST_INSTANCE* instance, void* object, LIST_ENTRY* objectList, LIST_ENTRY* instanceList, u64 value,
                 PST_INSTANCE_CONTEXT* record) {
    record->Instance = instance;
    record->Object = object;
    record->Value = value;
    InsertTailList(objectList, &record->ObjectLink);
    InsertTailList(instanceList, &record->InstanceLink);
}

// Puts a notification on an instance still replaying. False: the drain has
// begun (the caller waits for it and delivers directly).
bool Defer(PST_INSTANCE* instance, ObjectHeader* object, bool create) {
    // Holding InFlight until the entry is linked lets the drain wait out every producer first.
    // Once that wait is over no new entry can appear, and an empty list really means the end.
    if (!AcquireRundown(&instance->InFlight)) return false;
    auto* entry = static_cast<PST_DEFERRED_NOTIFICATION*>(ZrAllocNoWaitZeroed(sizeof(PST_DEFERRED_NOTIFICATION)));
    if (!entry) {
        LogError("DEXIL: ", "Allocation memory for object %p for deferred registration processing failed, instance %p\n",
                 object, instance);
        if (object->Type == PST_PROCESS_TYPE) {
            auto* p = reinterpret_cast<PST_PROCESS*>(object);
            LogError("DEXIL: ",
                     "process 0x%llx, uid 0x%016llx, startTime 0x%016llx, exitTime 0x%016llx didn't inserted in deferred "
                     "notification list of instance, status = 0x%08X\n",
                     p->Pid, p->Uid, p->StartTime, p->ExitTime, STATUS_INSUFFICIENT_RESOURCES);
        } else {
            auto* t = reinterpret_cast<PST_THREAD*>(object);
            LogError("DEXIL: ",
                     "thread 0x%llx, uid 0x%016llx, startTime 0x%016llx. didn't inserted in deferred notification list "
                     "of instance, status = 0x%08X\n",
                     t->Tid, t->Uid, t->StartTime, STATUS_INSUFFICIENT_RESOURCES);
        }
        ReleaseRundown(&instance->InFlight, 1);
        // True although the notification is lost: false would send the caller back to wait for the
        // drain and deliver directly.
        return true;
    }
    // The queued entry owns this reference, which keeps the object valid until the drain has
    // delivered the notification and dropped it.
    ReferenceObject(object);
    entry->Object = object;
    entry->Create = create ? 1 : 0;
    PushLockAcquireExclusive(&instance->DeferredLock, true);
    InsertTailList(&instance->Deferred, &entry->Link);
    PushLockRelease(&instance->DeferredLock);
    ReleaseRundown(&instance->InFlight, 1);
    return true;
}

// True when the notification is to be delivered now; false when it was
// deferred (or lost for lack of memory, which Defer logs).
bool DeliverNow(PST_INSTANCE* instance, ObjectHeader* object, bool create) {
    // Loops instead of trusting the wait, since a killable wait can end early. Each pass checks
    // the flag again, and delivery happens only once it is set.
    for (;;) {
        if (ReplayDone(instance)) return true;
        if (Defer(instance, object, create)) return false;
        // The drain runs: it sets ReplayDone after the last deferred entry,
        // so this notification keeps its place after them.
        WaitForSingleObject(&instance->ReplayDone.Header, kWaitForever, static_cast<u32>(KCONST(TaskKillable)));
    }
}

// Only a create writes the status; a terminate leaves the caller's value alone, so callers that
// read it must initialise it. The two callbacks are called without a null check because
// PstRegisterExFilter refuses a registration that lacks either.
void DeliverProcess(PST_INSTANCE* instance, PST_PROCESS* process, bool create, NTSTATUS* status) {
    const PST_REGISTRATION& r = instance->Registration;
    if (create) {
        const u64 value = PstGetFilterContextProcess(process, instance);
        NTSTATUS result = r.ProcessCreate(instance->Context, process, value);
        if (status) *status = result;
    } else {
        r.ProcessTerminate(instance->Context, process);
    }
}

// Thread callbacks may be null, since a registration with Version 0 can omit them. A missing
// create callback leaves the status untouched, which reads as success when the caller started it
// at STATUS_SUCCESS.
void DeliverThread(PST_INSTANCE* instance, PST_THREAD* thread, bool create, NTSTATUS* status) {
    const PST_REGISTRATION& r = instance->Registration;
    if (create) {
        if (!r.ThreadCreate) return;
        const u64 value = PstGetFilterContextThread(thread, instance);
        NTSTATUS result = r.ThreadCreate(instance->Context, thread, value);
        if (status) *status = result;
    } else if (r.ThreadTerminate) {
        r.ThreadTerminate(instance->Context, thread);
    }
}

void DrainDeferred(PST_INSTANCE* instance) {
    // Stops Defer from accepting more and waits for producers already inside it. Later callers
    // find the rundown closed and block in DeliverNow until the event below is set.
    WaitForRundown(&instance->InFlight);
    for (;;) {
        // The lock covers just the removal. Callbacks run without it, so they may take their time
        // or use other locks.
        PushLockAcquireExclusive(&instance->DeferredLock, true);
        LIST_ENTRY* link = IsListEmpty(&instance->Deferred) ? nullptr : RemoveHeadList(&instance->Deferred);
        PushLockRelease(&instance->DeferredLock);
        if (!link) break;
        auto* entry = CONTAINING_RECORD(link, PST_DEFERRED_NOTIFICATION, Link);
        const bool create = entry->Create != 0;
        NTSTATUS status = STATUS_SUCCESS;
        if (entry->Object->Type == PST_PROCESS_TYPE) {
            auto* p = reinterpret_cast<PST_PROCESS*>(entry->Object);
            DeliverProcess(instance, p, create, &status);
            if (!NT_SUCCESS(status))
                LogError("DEXIL: ",
                         "process 0x%llx, uid 0x%016llx, startTime 0x%016llx, exitTime 0x%016llx. deferred calling "
                         "registration %s process callback failed, status = 0x%08X\n",
                         p->Pid, p->Uid, p->StartTime, p->ExitTime, create ? "create" : "terminate", status);
            // Drops the reference Defer took. This comes after the log call, which still reads the
            // process fields.
            PstDereferenceProcess(p);
        } else if (entry->Object->Type == PST_THREAD_TYPE) {
            auto* t = reinterpret_cast<PST_THREAD*>(entry->Object);
            DeliverThread(instance, t, create, &status);
            if (!NT_SUCCESS(status))
                LogError("DEXIL: ",
                         "thread 0x%llx, uid 0x%016llx, startTime 0x%016llx. deferred calling registration %s thread "
                         "callback failed, status = 0x%08X\n",
                         t->Tid, t->Uid, t->StartTime, create ? "create" : "terminate", status);
            PstDereferenceThread(t);
        } else {
            LogError("DEXIL: ", "object with type %x never must be in this queue\n", entry->Object->Type & 0xFFFF);
        }
        hobix::MemFree(entry);
    }
    // The flag goes up before the event. A waiter woken first would find the flag clear, fail in
    // Defer again and go back to waiting.
    __atomic_or_fetch(&instance->Flags, PST_INSTANCE_REPLAY_DONE, __ATOMIC_RELEASE);
    SetEvent(&instance->ReplayDone);
}

// Sorts by start time, oldest first, comparing instead of subtracting so that a 64-bit difference
// is never squeezed into an int. With equal times, pid 10 created by 1 sorts before pid 11 created
// by 10, giving -1. If both name each other as creator, neither test holds and the result is 0.
int CompareReplayOrder(const void* a, const void* b) {
    const PST_PROCESS* x = *static_cast<PST_PROCESS* const*>(a);
    const PST_PROCESS* y = *static_cast<PST_PROCESS* const*>(b);
    if (x->StartTime != y->StartTime) return x->StartTime < y->StartTime ? -1 : 1;
    // Same start time: a creator before what it created.
    if (y->CreatorPid == x->Pid && x->CreatorPid != y->Pid) return -1;
    if (x->CreatorPid == y->Pid && y->CreatorPid != x->Pid) return 1;
    return 0;
}

// Holds back a child's create notification until the creator's has gone round, so instances learn
// of a parent first. No creator uid, or a creator no longer found, means there is nothing to wait
// for.
void WaitForCreator(PST_PROCESS* process) {
    if (!process->CreatorUid) return;
    PST_PROCESS* creator = nullptr;
    if (!NT_SUCCESS(PstLookupByUidProcess(process->CreatorUid, &creator))) return;
    // A process recorded as its own creator would otherwise wait for its own CreateDone, which
    // PstpCallCreateCallbacks sets only after this returns.
    if (creator != process) {
        u32 state = static_cast<u32>(KCONST(TaskKillable));
        // Where the kernel has TASK_NOLOAD, it is added so that the sleep does not count towards
        // the load average.
        if (KCONST(TaskNoload) != hobix::kConstAbsent) state |= static_cast<u32>(KCONST(TaskNoload));
        WaitForSingleObject(&creator->CreateDone.Header, kWaitForever, state);
    }
    PstDereferenceProcess(creator);
}

}  // namespace

// ---- Contexts --------------------------------------------------------------

void PstpGiveProcessContextsLocked(PST_PROCESS* process) {
    // Walks and changes lists that are guarded by the tracker lock but does not take it, so the
    // caller must already hold it exclusively.
    for (LIST_ENTRY* link = PstGlobals.Instances.Flink; link != &PstGlobals.Instances; link = link->Flink) {
        auto* instance = CONTAINING_RECORD(link, PST_INSTANCE, Link);
        const PST_REGISTRATION& r = instance->Registration;
        if (!r.ProcessContextCreate) continue;
        const u64 value = r.ProcessContextCreate(instance->Context, process);
        // Zero means the instance wants no context for this process, so no record is made and the
        // delete callback is not called for it later.
        if (!value) continue;
        auto* record = static_cast<PST_INSTANCE_CONTEXT*>(AllocContextRecord(false));
        if (!record) {
            // Without a record nobody could find the value again, so it is handed straight back.
            // The remaining instances still get their turn.
            r.ProcessContextDelete(instance->Context, process, value);
            continue;
        }
        LinkContext(instance, process, &process->Contexts, &instance->ProcessContexts, value, record);
    }
}

void PstpGiveThreadContextsLocked(PST_THREAD* thread) {
    for (LIST_ENTRY* link = PstGlobals.Instances.Flink; link != &PstGlobals.Instances; link = link->Flink) {
        auto* instance = CONTAINING_RECORD(link, PST_INSTANCE, Link);
        const PST_REGISTRATION& r = instance->Registration;
        if (!r.ThreadContextCreate) continue;
        const u64 value = r.ThreadContextCreate(instance->Context, thread);
        if (!value) continue;
        auto* record = static_cast<PST_INSTANCE_CONTEXT*>(AllocContextRecord(true));
        if (!record) {
            r.ThreadContextDelete(instance->Context, thread, value);
            continue;
        }
        LinkContext(instance, thread, &thread->Contexts, &instance->ThreadContexts, value, record);
    }
}

// Works in two steps: records are unlinked under the tracker lock, then the delete callbacks run
// without it. An unlinked record is out of reach of PstUnregisterFilter, so each value is deleted
// once, by whichever side unlinked it.
void PstpDeleteProcessContexts(PST_PROCESS* process) {
    if (IsListEmpty(&process->Contexts)) return;
    LIST_ENTRY detached;
    InitializeListHead(&detached);
    {
        PstLockGuard guard(true);
        while (!IsListEmpty(&process->Contexts)) {
            auto* record = CONTAINING_RECORD(RemoveHeadList(&process->Contexts), PST_INSTANCE_CONTEXT, ObjectLink);
            RemoveEntryList(&record->InstanceLink);
            // The reference keeps the instance from being freed between dropping the lock and
            // calling its delete callback.
            if (!AcquireRundown(&record->Instance->References)) {
                // Closing: its unregistration waits on the lock we hold.
                record->Instance->Registration.ProcessContextDelete(record->Instance->Context, process, record->Value);
                FreeContextRecord(false, record);
                continue;
            }
            // ObjectLink is free again after the removal above, so it is reused to chain the
            // record on the local list without allocating.
            InsertTailList(&detached, &record->ObjectLink);
        }
    }
    while (!IsListEmpty(&detached)) {
        auto* record = CONTAINING_RECORD(RemoveHeadList(&detached), PST_INSTANCE_CONTEXT, ObjectLink);
        PST_INSTANCE* instance = record->Instance;
        instance->Registration.ProcessContextDelete(instance->Context, process, record->Value);
        ReleaseRundown(&instance->References, 1);
        FreeContextRecord(false, record);
    }
}

void PstpDeleteThreadContexts(PST_THREAD* thread) {
    // Returning before the lock is taken matters: a thread without contexts may lose its last
    // reference while the tracker lock is already held, as in the start-up walk.
    if (IsListEmpty(&thread->Contexts)) return;
    // Here the callbacks run under the lock, so no reference on the instance is needed:
    // PstUnregisterFilter must take the same lock before it can free the instance.
    PstLockGuard guard(true);
    while (!IsListEmpty(&thread->Contexts)) {
        auto* record = CONTAINING_RECORD(RemoveHeadList(&thread->Contexts), PST_INSTANCE_CONTEXT, ObjectLink);
        RemoveEntryList(&record->InstanceLink);
        record->Instance->Registration.ThreadContextDelete(record->Instance->Context, thread, record->Value);
        FreeContextRecord(true, record);
    }
}

// ---- Snapshots and notifications -------------------------------------------

void PstpSnapshotInstancesShared(PstInstanceSnapshot* snapshot) {
    snapshot->Items = nullptr;
    snapshot->Count = 0;
    const u32 total = ListLength(&PstGlobals.Instances);
    if (total == 0) return;
    auto* items = static_cast<PST_INSTANCE**>(ZrAllocNoWait(sizeof(PST_INSTANCE*) * total));
    if (!items) return;
    u32 count = 0;
    for (LIST_ENTRY* link = PstGlobals.Instances.Flink; link != &PstGlobals.Instances; link = link->Flink) {
        auto* instance = CONTAINING_RECORD(link, PST_INSTANCE, Link);
        // An instance being unregistered refuses the reference and is skipped. With three linked
        // and one closing, the block has room for three and Count becomes 2. List order, and so
        // Order, is kept.
        if (AcquireRundown(&instance->References)) items[count++] = instance;
    }
    if (count == 0) {
        hobix::MemFree(items);
        return;
    }
    snapshot->Items = items;
    snapshot->Count = count;
}

// Call it only after the last callback of the snapshot, because these references are what
// PstUnregisterFilter waits for.
void PstpReleaseSnapshot(PstInstanceSnapshot* snapshot) {
    for (u32 i = 0; i < snapshot->Count; ++i) ReleaseRundown(&snapshot->Items[i]->References, 1);
    hobix::MemFree(snapshot->Items);
    snapshot->Items = nullptr;
    snapshot->Count = 0;
}

// Offers the new process to the instances in order and lets one refuse it. If the second of three
// fails, the first has already seen the create, the third does not, and that status is returned.
// An instance still replaying cannot refuse: its callback runs later in the drain, where a failure
// is only logged.
NTSTATUS PstpCallCreateCallbacks(PST_PROCESS* process, PstInstanceSnapshot* snapshot) {
    NTSTATUS result = STATUS_SUCCESS;
    if (snapshot->Count) WaitForCreator(process);
    for (u32 i = 0; i < snapshot->Count; ++i) {
        PST_INSTANCE* instance = snapshot->Items[i];
        if (!DeliverNow(instance, &process->Header, true)) continue;
        NTSTATUS status = STATUS_SUCCESS;
        DeliverProcess(instance, process, true, &status);
        if (!NT_SUCCESS(status)) {
            result = status;
            break;
        }
    }
    // Set on failure and with an empty snapshot too; otherwise children waiting in WaitForCreator
    // would never be let go.
    SetEvent(&process->CreateDone);
    return result;
}

NTSTATUS PstpEnumerateCreateCallbacks(PST_PROCESS* process) {
    PstInstanceSnapshot snapshot;
    {
        // The lock is dropped before the callbacks, which may wait for a creator or for a replay
        // to finish.
        PstLockGuard guard(false);
        PstpSnapshotInstancesShared(&snapshot);
    }
    NTSTATUS status = PstpCallCreateCallbacks(process, &snapshot);
    PstpReleaseSnapshot(&snapshot);
    return status;
}

// An exit cannot be refused, so there is no status and every instance in the snapshot is visited.
void PstpCallTerminateCallbacks(PST_PROCESS* process, PstInstanceSnapshot* snapshot) {
    for (u32 i = 0; i < snapshot->Count; ++i) {
        PST_INSTANCE* instance = snapshot->Items[i];
        if (DeliverNow(instance, &process->Header, false)) DeliverProcess(instance, process, false, nullptr);
    }
}

void PstpCallTerminateCallback(PST_PROCESS* process) {
    PstInstanceSnapshot snapshot;
    {
        PstLockGuard guard(false);
        PstpSnapshotInstancesShared(&snapshot);
    }
    PstpCallTerminateCallbacks(process, &snapshot);
    PstpReleaseSnapshot(&snapshot);
}

// Passes no status, so the result of a thread create callback is dropped and cannot stop the later
// instances.
void PstpCallThreadCallbacks(PST_THREAD* thread, bool create, PstInstanceSnapshot* snapshot) {
    for (u32 i = 0; i < snapshot->Count; ++i) {
        PST_INSTANCE* instance = snapshot->Items[i];
        if (DeliverNow(instance, &thread->Header, create)) DeliverThread(instance, thread, create, nullptr);
    }
}

void PstpCallThreadCallbackForAllInstances(PST_THREAD* thread, bool create) {
    PstInstanceSnapshot snapshot;
    {
        PstLockGuard guard(false);
        PstpSnapshotInstancesShared(&snapshot);
    }
    PstpCallThreadCallbacks(thread, create, &snapshot);
    PstpReleaseSnapshot(&snapshot);
}

// ---- Registration ----------------------------------------------------------

NTSTATUS PstRegisterExFilter(const PST_REGISTRATION* registration, void* context, PST_INSTANCE** out) {
    const PST_REGISTRATION& r = *registration;
    if (!r.ProcessCreate || !r.ProcessTerminate) return STATUS_INVALID_PARAMETER;
    // Thread callbacks are compulsory for any Version but 0, which is what PstRegisterFilter
    // passes.
    if (r.Version != 0 && (!r.ThreadCreate || !r.ThreadTerminate)) return STATUS_INVALID_PARAMETER;
    // Context callbacks come as a pair or not at all. Create set and delete null gives false !=
    // true, which is refused; both set or both null passes.
    if (!r.ProcessContextCreate != !r.ProcessContextDelete) return STATUS_INVALID_PARAMETER_1;
    if (!r.ThreadContextCreate != !r.ThreadContextDelete) return STATUS_INVALID_PARAMETER_2;
    // Held until the drain is over, so tracker teardown waits for a registration in progress and a
    // new one is refused once teardown has begun.
    if (!AcquireRundown(&PstGlobals.RegistrationRundown)) return STATUS_DELETE_PENDING_SHUTDOWN;
    auto* instance = static_cast<PST_INSTANCE*>(ZrAllocNoWaitZeroed(sizeof(PST_INSTANCE)));
    if (!instance) {
        LogError("DEXIL: ", "Allocation memory for PST_INSTANCE failed, status = STATUS_INSUFFICIENT_RESOURCES\n");
        ReleaseRundown(&PstGlobals.RegistrationRundown, 1);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The copy is what later notifications use, so the caller's structure need not outlive this
    // call.
    instance->Registration = r;
    instance->Context = context;
    InitializeListHead(&instance->ProcessContexts);
    InitializeListHead(&instance->ThreadContexts);
    InitializeListHead(&instance->Deferred);
    PushLockInitialize(&instance->DeferredLock);
    hobix::DebugCounters::Instance().CountPushLock(&instance->DeferredLock);
    InitializeEvent(&instance->ReplayDone, false, false);
    *out = instance;

    PST_PROCESS** processes = nullptr;
    PST_THREAD** threads = nullptr;
    u32 processCount = 0;
    u32 threadCount = 0;
    {
        // Linking the instance and collecting the existing objects happen in one exclusive hold. A
        // snapshot taken afterwards includes the instance, and its notifications are deferred
        // while ReplayDone is clear.
        PstLockGuard guard(true);
        LIST_ENTRY* before = &PstGlobals.Instances;
        for (LIST_ENTRY* link = PstGlobals.Instances.Flink; link != &PstGlobals.Instances; link = link->Flink) {
            // Keeps the list ascending by Order, with equals in order of arrival. Adding 20 to 10,
            // 20, 30 stops at 30 and goes in just before it, after the older 20.
            if (CONTAINING_RECORD(link, PST_INSTANCE, Link)->Registration.Order > r.Order) {
                before = link;
                break;
            }
        }
        InsertTailList(before, &instance->Link);  // i.e. just before `before`

        if (PstGlobals.LiveProcessCount)
            processes = static_cast<PST_PROCESS**>(hobix::MemAlloc(sizeof(PST_PROCESS*) * PstGlobals.LiveProcessCount));
        if (processes) {
            HashTableEnumContext walk;
            HashTableEnumStart(PstGlobals.PidTable, &walk);
            while (void* link = HashTableEnumNext(PstGlobals.PidTable, &walk)) {
                auto* p = reinterpret_cast<PST_PROCESS*>(static_cast<u8*>(link) - __builtin_offsetof(PST_PROCESS, PidLink));
                if (p->Flags & PST_PROCESS_TERMINATED) continue;
                // Checked before the context is created, so stopping at the end of the array
                // leaves no context behind for a process that is not replayed.
                if (processCount == PstGlobals.LiveProcessCount) break;
                if (r.ProcessContextCreate) {
                    const u64 value = r.ProcessContextCreate(context, p);
                    if (value) {
                        auto* record = static_cast<PST_INSTANCE_CONTEXT*>(AllocContextRecord(false));
                        if (record)
                            LinkContext(instance, p, &p->Contexts, &instance->ProcessContexts, value, record);
                        else
                            r.ProcessContextDelete(context, p, value);
                    }
                }
                // Keeps the process alive after the lock is dropped, until the replay below has
                // shown it to the instance.
                ReferenceObject(&p->Header);
                processes[processCount++] = p;
            }
            // The table walk has no useful order, and the replay does not go through
            // WaitForCreator, so sorting is what puts creators first.
            ZrHeapSort(processes, processCount, sizeof(PST_PROCESS*), CompareReplayOrder);
        }
        if (PstGlobals.ThreadCount)
            threads = static_cast<PST_THREAD**>(hobix::MemAlloc(sizeof(PST_THREAD*) * PstGlobals.ThreadCount));
        if (threads) {
            HashTableEnumContext walk;
            HashTableEnumStart(PstGlobals.TidTable, &walk);
            while (void* link = HashTableEnumNext(PstGlobals.TidTable, &walk)) {
                if (threadCount == PstGlobals.ThreadCount) break;
                auto* t = reinterpret_cast<PST_THREAD*>(static_cast<u8*>(link) - __builtin_offsetof(PST_THREAD, TidLink));
                if (r.ThreadContextCreate) {
                    const u64 value = r.ThreadContextCreate(context, t);
                    if (value) {
                        auto* record = static_cast<PST_INSTANCE_CONTEXT*>(AllocContextRecord(true));
                        if (record)
                            LinkContext(instance, t, &t->Contexts, &instance->ThreadContexts, value, record);
                        else
                            r.ThreadContextDelete(context, t, value);
                    }
                }
                ReferenceObject(&t->Header);
                threads[threadCount++] = t;
            }
        }
    }
    // The result is ignored because a process that already runs cannot be refused. Processes go
    // before threads, so a replayed thread finds its process already announced.
    for (u32 i = 0; i < processCount; ++i) {
        r.ProcessCreate(context, processes[i], PstGetFilterContextProcess(processes[i], instance));
        PstDereferenceProcess(processes[i]);
    }
    for (u32 i = 0; i < threadCount; ++i) {
        if (r.ThreadCreate) r.ThreadCreate(context, threads[i], PstGetFilterContextThread(threads[i], instance));
        PstDereferenceThread(threads[i]);
    }
    hobix::MemFree(processes);
    hobix::MemFree(threads);
    // Must follow both replays: a process that exits meanwhile has its terminate queued, and
    // draining earlier would deliver that before its create.
    DrainDeferred(instance);
    ReleaseRundown(&PstGlobals.RegistrationRundown, 1);
    return STATUS_SUCCESS;
}

NTSTATUS PstRegisterFilter(const PST_SHORT_REGISTRATION* registration, void* context, PST_INSTANCE** out) {
    // Zeroing leaves Version 0 and the thread callbacks null, which the checks in
    // PstRegisterExFilter accept.
    PST_REGISTRATION wide = {};
    wide.Order = registration->Order;
    wide.ProcessCreate = registration->ProcessCreate;
    wide.ProcessTerminate = registration->ProcessTerminate;
    wide.ProcessContextCreate = registration->ProcessContextCreate;
    wide.ProcessContextDelete = registration->ProcessContextDelete;
    return PstRegisterExFilter(&wide, context, out);
}

NTSTATUS PstUnregisterFilter(PST_INSTANCE* instance) {
    if (!AcquireRundown(&PstGlobals.RegistrationRundown)) return STATUS_DELETE_PENDING_SHUTDOWN;
    // Waits until every snapshot holding this instance is released. A callback running from such a
    // snapshot must therefore not unregister its own instance, as it would wait for itself.
    WaitForRundown(&instance->References);
    // A Count of 0 or 1 passes. Anything higher is taken as a reference still out, and the system
    // is stopped before the memory is freed under its holder.
    if (instance->References.Count > 1)
        hobix::BugCheck(kBugRundownLeft, reinterpret_cast<u64>(&instance->References), instance->References.Count);
    {
        // Shuts out the context deletion done when an object goes, which unlinks the same records
        // under this lock.
        PstLockGuard guard(true);
        RemoveEntryList(&instance->Link);
        const PST_REGISTRATION& r = instance->Registration;
        while (!IsListEmpty(&instance->ProcessContexts)) {
            auto* record = CONTAINING_RECORD(RemoveHeadList(&instance->ProcessContexts), PST_INSTANCE_CONTEXT, InstanceLink);
            // The record must leave the object's list as well, or the process would keep a link
            // into freed memory.
            RemoveEntryList(&record->ObjectLink);
            r.ProcessContextDelete(instance->Context, static_cast<PST_PROCESS*>(record->Object), record->Value);
            FreeContextRecord(false, record);
        }
        while (!IsListEmpty(&instance->ThreadContexts)) {
            auto* record = CONTAINING_RECORD(RemoveHeadList(&instance->ThreadContexts), PST_INSTANCE_CONTEXT, InstanceLink);
            RemoveEntryList(&record->ObjectLink);
            r.ThreadContextDelete(instance->Context, static_cast<PST_THREAD*>(record->Object), record->Value);
            FreeContextRecord(true, record);
        }
    }
    hobix::DebugCounters::Instance().UncountPushLock(&instance->DeferredLock);
    hobix::MemFree(instance);
    // Comes last, so that tracker teardown cannot move on while the instance or its contexts still
    // exist.
    ReleaseRundown(&PstGlobals.RegistrationRundown, 1);
    return STATUS_SUCCESS;
}
