// The tracker's objects and tables: building process and thread objects,
// filing them under the tracker push lock and the spin words, retiring
// exited processes after their grace period, and destruction.
#include "../ZrDeferredDelete.h"
#include "../ZrObjectCache.h"
#include "runtime/NtStatus.h"
#include "PstApi.h"
#include "PstInternal.h"
#include "PstTask.h"
#include "../collections/EvU32Collection.h"
#include "kernel/Crc32c.h"
#include "runtime/CpuState.h"
#include "runtime/DebugCounters.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"

// Zero-initialised static storage, so the cache and table pointers start out null.
// AllocateProcess, PstpAllocateAndInitializeThread and PstpRemoveAllObjects test for that null
// instead of relying on a separate started flag.
PST_GLOBALS PstGlobals;

namespace {

constexpr u32 kPagedPool = 1;
// 120 s in 100-ns units: how long an exited process stays findable.
constexpr u64 kGracePeriod = 0x47868C00;
// The reaper runs with interrupts off inside a process creation; after about
// a second it leaves the rest to later insertions.
constexpr u64 kReapBudgetNs = 999999900;
constexpr u64 kDexilEventProcessingBit = 0x2;

// True where the thread may not sleep: interrupts disabled, or preemption held off at least once.
// Both destroy routines ask this first, because whoever drops the last reference cannot know that
// it is the last.
bool DestructionMustWait() { return !hobix::InterruptsEnabled() || HobixPreemptCount() != 0; }

u32 DestroyProcess(ObjectHeader* object);
u32 DestroyThread(ObjectHeader* object);


// Chains are searched by key only; the search routines filter further.
bool ComparePid(HashTable*, const void* key, void* entry) {
    // Two objects can share a pid, since an exited process stays filed during its grace period
    // while a new one takes the number. A match here means the right pid, not yet the wanted
    // object.
    return ProcessOfPidLink(entry)->Pid == *static_cast<const u64*>(key);
}
bool CompareUid(HashTable*, const void* key, void* entry) {
    return ProcessOfUidLink(entry)->Uid == *static_cast<const u64*>(key);
}
bool CompareTask(HashTable*, const void* key, void* entry) {
    // Compares the pointer value kept in TaskKey, not Task, which is cleared when the kernel
    // objects are released while the entry is still filed.
    return ProcessOfTaskLink(entry)->TaskKey == *static_cast<void* const*>(key);
}
bool CompareTid(HashTable*, const void* key, void* entry) {
    return ThreadOfTidLink(entry)->Tid == *static_cast<const u64*>(key);
}
bool CompareThreadUid(HashTable*, const void* key, void* entry) {
    return ThreadOfUidLink(entry)->Uid == *static_cast<const u64*>(key);
}

// Bit 63 is set, so a uid is never 0. Bits 16 to 62 come from the start time and the low 16 bits
// from a wrapping counter. Start time 0x01DA123456789ABC with the counter advancing to 5 gives
// 0x81DA123456780005. Two uids can be equal only if the start times agree above bit 15 and the
// counter has gone round by a multiple of 65536.
u64 MakeUid(u64 startTime, u32* sequence) {
    const u32 s = __atomic_add_fetch(sequence, 1, __ATOMIC_RELAXED) & 0xFFFF;
    return (1ull << 63) | (startTime & ~0xFFFFull) | s;
}

// A null text becomes an empty string object, so a successful call yields a reference in either
// case. The caller owns it.
NTSTATUS NewStringRef(const STRING* text, ZR_STRING_REF** out) {
    STRING empty = {0, 0, nullptr};
    return ZrAllocateStringRef(text ? text : &empty, kPagedPool, out);
}

// The task of a process with its usage count raised, or NULL once it exited.
void* ReferenceProcessTask(PST_PROCESS* process) {
    // The shared lock keeps PstpReleaseProcessKernelObjects from taking Task away between the read
    // and the added reference. Once the reference is held the lock can go, so slow reads of the
    // task's memory run without it. The caller drops the reference with PstpDereferenceTask.
    PushLockAcquireShared(&process->Lock, true);
    void* task = process->Task;
    if (task) PstpReferenceTask(task);
    PushLockRelease(&process->Lock);
    return task;
}

}  // namespace

// The two lowest bits are dropped, then the product's bytes are reversed so that its top byte ends
// up lowest. Pid 4 gives 1 * 0x9E370001, swapped to 0x0100379E; pids 5, 6 and 7 give the same hash
// and are told apart by the compare routine. Insertion and removal must use the same function, or
// the entry is looked for in the wrong chain.
u32 PstpHashId(u64 id) { return __builtin_bswap32(static_cast<u32>(id >> 2) * 0x9E370001u); }
// Uses just the low half of the uid: the counter and start time bits 16 to 31. The multiplier
// equals 1 - 2^18 modulo 2^32, so the low 18 bits pass through unchanged and uids made one after
// another differ in their low hash bits.
u32 PstpHashUid(u64 uid) { return static_cast<u32>(uid) * 0xFFFC0001u; }
// Hashes the bytes of the pointer itself and never follows it, so an entry can still be located by
// TaskKey after the task's reference has been dropped.
u32 PstpHashTask(const void* task) {
    uptr value = reinterpret_cast<uptr>(task);
    return Crc32cFinal(Crc32cUpdate(Crc32cInit(), reinterpret_cast<const u8*>(&value), sizeof(value)));
}

// The last drop runs the Destroy routine set at allocation. That routine takes the tracker lock,
// so a reference that might be the last must not be dropped while holding it.
void PstDereferenceProcess(PST_PROCESS* process) { DereferenceObject(&process->Header); }
void PstDereferenceThread(PST_THREAD* thread) { DereferenceObject(&thread->Header); }

void PstReleaseList::Release() {
    // The list runs through TerminatedLink, which is free for this use once the process has left
    // the tables. Each entry is unlinked before its reference goes, because that drop may free the
    // memory the link lies in.
    while (!IsListEmpty(&processes_)) {
        LIST_ENTRY* link = RemoveHeadList(&processes_);
        InitializeListHead(link);
        PstDereferenceProcess(PstpProcessFromTerminatedLink(link));
    }
}

// Called when a pid loses its process, and again before a new process with that pid is filed, so
// that nothing collected for the earlier owner is taken for the new one. The collections use
// 32-bit ids, hence the narrowing.
void PstpForgetPid(u64 pid) {
    // The id collections exist only once event processing has started.
    const u64 bit = kDexilEventProcessingBit;
    if (hobix::DebugCounters::Instance().TestDexilInitBits(&bit)) EvpRemovePidFromCollections(static_cast<u32>(pid));
}

void PstpForgetTid(u64 tid) {
    const u64 bit = kDexilEventProcessingBit;
    if (hobix::DebugCounters::Instance().TestDexilInitBits(&bit)) EvpRemoveTidFromCollections(static_cast<u32>(tid));
}

// ---- Destruction -----------------------------------------------------------

namespace {

// Must cope with a partly built object: AllocateProcess drops its reference when the image path
// cannot be made, with most fields still zero from its memset. Task and ExeFile may also have been
// taken out earlier by PstpReleaseProcessKernelObjects.
u32 DestroyProcess(ObjectHeader* object) {
    // Destruction sleeps (tracker lock, caches); a last reference dropped
    // with interrupts off hands the object to deferred release instead.
    if (DestructionMustWait()) {
        // Nothing has been torn down at this point, so the deferred release starts with the
        // complete object.
        ZrDeferDelete(object);
        return 0;
    }
    auto* process = reinterpret_cast<PST_PROCESS*>(object);
    PstpDeleteProcessContexts(process);
    if (process->ImagePath) ZrDereferenceStringRef(process->ImagePath);
    if (process->CommandLine) ZrDereferenceStringRef(process->CommandLine);
    if (process->CurrentDirectory) ZrDereferenceStringRef(process->CurrentDirectory);
    // The environment block can be shared by several processes, so it goes back through the
    // collection and is not freed directly. PstGlobals.Environments therefore has to outlive the
    // process objects.
    if (process->Environment) ReleaseItemBufferRefCollection(PstGlobals.Environments, process->Environment);
    if (process->Token) DereferenceObject(&process->Token->Header);
    if (process->Task) PstpDereferenceTask(process->Task);
    if (process->ExeFile) PstpReleaseFile(process->ExeFile);
    hobix::MemFree(process->Categories);
    // Balances the CountPushLock made at allocation; it has to come before the memory returns to
    // the cache.
    hobix::DebugCounters::Instance().UncountPushLock(&process->Lock);
    ZrFreeToCache(PstGlobals.ProcessCache, process);
    return 0;
}

// Same deferral rule as for processes. The thread owns a reference on its process, which keeps the
// process object alive as long as the thread object is; dropping it here can in turn run
// DestroyProcess.
u32 DestroyThread(ObjectHeader* object) {
    if (DestructionMustWait()) {
        ZrDeferDelete(object);
        return 0;
    }
    auto* thread = reinterpret_cast<PST_THREAD*>(object);
    PstpDeleteThreadContexts(thread);
    if (thread->Process) PstDereferenceProcess(thread->Process);
    if (thread->Task) PstpDereferenceTask(thread->Task);
    if (thread->StartModulePath) ZrDereferenceStringRef(thread->StartModulePath);
    hobix::DebugCounters::Instance().UncountPushLock(&thread->Lock);
    ZrFreeToCache(PstGlobals.ThreadCache, thread);
    return 0;
}

}  // namespace

// ---- Building --------------------------------------------------------------

namespace {

// A failure is logged and leaves the process without a token rather than failing the creation, so
// users of Token have to expect null.
void CreateToken(PST_PROCESS* process, u32 uid, u64 loginUid) {
    const NTSTATUS status = ZrCreateTokenInformationFromIds(uid, loginUid, &process->Token);
    if (!NT_SUCCESS(status)) {
        LogError("DEXIL: ", "ZrCreateTokenInformation failed 0x%08X\n", status);
        process->Token = nullptr;
    }
}

// imageRef, when given, is the image path already made (a query's own
// reference): it is adopted, also on failure; otherwise imagePath is copied.
// ids, when given, receives the task's user ids and the token is left to the
// filing (PstpGiveTokenLocked); otherwise the token is made here.
NTSTATUS AllocateProcess(void* task, u32 creatorPid, const STRING* imagePath, ZR_STRING_REF* imageRef,
                         const STRING* commandLine, void* exeFile, const u64* startTime, PST_PROCESS** out,
                         PstTokenIds* ids = nullptr) {
    auto* process = PstGlobals.ProcessCache
                        ? static_cast<PST_PROCESS*>(ZrAllocateFromCache(PstGlobals.ProcessCache, false))
                        : nullptr;
    // An adopted image reference is dropped here too: the caller gave it up with the call and must
    // not release it after a failure.
    if (!process) {
        if (imageRef) ZrDereferenceStringRef(imageRef);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Every pointer must be null before the first step that can fail, since DestroyProcess decides
    // by null tests what there is to release.
    __builtin_memset(process, 0, sizeof(*process));
    process->Header.Type = PST_PROCESS_TYPE;
    process->Header.ReferenceCount = 1;
    process->Header.Destroy = DestroyProcess;
    PushLockInitialize(&process->Lock);
    hobix::DebugCounters::Instance().CountPushLock(&process->Lock);
    // A list head or link that points to itself counts as empty. TerminatedLink needs this as
    // well: PstpRemoveProcessFromTablesLocked uses IsListEmpty on it to tell whether the process
    // is queued for reaping.
    InitializeListHead(&process->Contexts);
    InitializeListHead(&process->Threads);
    InitializeListHead(&process->TerminatedLink);
    InitializeEvent(&process->CreateDone, false, false);

    NTSTATUS status = STATUS_SUCCESS;
    if (imageRef)
        process->ImagePath = imageRef;
    else
        status = NewStringRef(imagePath, &process->ImagePath);
    // Dropping the single reference runs DestroyProcess on what exists so far. exeFile has not
    // been stored yet, so it still belongs to the caller after this return.
    if (!NT_SUCCESS(status)) {
        LogError("DEXIL: ", "ZrAllocateStringRef failed 0x%08X\n", status);
        PstDereferenceProcess(process);
        return status;
    }
    // A missing command line is not an error. It stays null, which FillExtendedInfoFromTask takes
    // as the sign to read it from the task.
    if (commandLine && !NT_SUCCESS(NewStringRef(commandLine, &process->CommandLine))) process->CommandLine = nullptr;

    PST_TASK_FACTS facts;
    // Tgid names the whole process, where a task's Pid names one thread. The parent comes from the
    // task, the creator from the caller, and the two can differ.
    PstpReadTaskFacts(task, &facts);
    process->Pid = facts.Tgid;
    process->CreatorPid = creatorPid;
    process->ParentPid = facts.ParentTgid;
    // Three cases: a null pointer derives the time from the task's own start, a pointer to 0 means
    // now, and another value is taken as it is. It must be settled before filing, because the uid
    // is built from it.
    if (startTime)
        process->StartTime = *startTime ? *startTime : PstpCurrentTime();
    else
        process->StartTime = PstpStartTimeToRealTime(facts.StartTimeNs);
    // The object's own reference on the task, given back by PstpReleaseProcessKernelObjects or,
    // failing that, by DestroyProcess.
    PstpReferenceTask(task);
    process->Task = task;
    process->SessionId = facts.SessionId;
    // The subject task's own ids, not the caller's.
    if (ids) {
        ids->Uid = facts.Uid;
        ids->LoginUid = facts.LoginUid;
    } else {
        CreateToken(process, facts.Uid, facts.LoginUid);
    }
    process->Euid = facts.Euid;
    process->Gid = facts.Gid;
    process->Egid = facts.Egid;
    process->MountNamespaceId = facts.MountNamespaceId;
    // From here on the object owns exeFile and releases it. This is set after the last step that
    // can fail, so ownership moves only on success.
    process->ExeFile = exeFile;
    *out = process;
    return STATUS_SUCCESS;
}

// A process of the task's own image path (queried when none is given);
// newTask: the task of a creation the hooks report (PstTask.h); ids as for
// AllocateProcess.
NTSTATUS AllocateProcessWithImage(void* task, u32 creatorPid, const STRING* imagePath, const STRING* commandLine,
                                  void* exeFile, const u64* startTime, PST_PROCESS** out, bool newTask = false,
                                  PstTokenIds* ids = nullptr) {
    // With a path given there is nothing to query. Otherwise the query runs before any object
    // exists, so its failure needs no clean-up, and the resulting reference is handed on for
    // AllocateProcess to adopt.
    if (imagePath)
        return AllocateProcess(task, creatorPid, imagePath, nullptr, commandLine, exeFile, startTime, out, ids);
    ZR_STRING_REF* queried = nullptr;
    const NTSTATUS status =
        newTask ? PstpQueryNewTaskImagePathRef(task, &queried) : PstpQueryImagePathRef(task, &queried);
    if (!NT_SUCCESS(status)) return status;
    return AllocateProcess(task, creatorPid, nullptr, queried, commandLine, exeFile, startTime, out, ids);
}

}  // namespace

// Without an image path the object gets an empty one; it is not queried from the task. The token
// is made at once, and the object is not filed in any table.
NTSTATUS PstpAllocateAndInitializeProcess(void* task, u32 creatorPid, const STRING* imagePath,
                                          const STRING* commandLine, void* exeFile, const u64* startTime,
                                          PST_PROCESS** out) {
    return AllocateProcess(task, creatorPid, imagePath, nullptr, commandLine, exeFile, startTime, out);
}

// Unlike PstpAllocateAndInitializeProcess, this asks the task for its image path and fails if the
// query does. The object still has to be filed by the caller.
NTSTATUS PstpAllocateProcessOfTask(void* task, u32 creatorPid, const u64* startTime, PST_PROCESS** out) {
    return AllocateProcessWithImage(task, creatorPid, nullptr, nullptr, nullptr, startTime, out);
}

namespace {

// The command line read from task, a task of the process's own with its
// usage count held by the caller.
NTSTATUS FillCommandLineFromTask(PST_PROCESS* process, void* task) {
    ZR_STRING_REF* ref = nullptr;
    NTSTATUS status = PstpQueryCommandLineRef(task, &ref);
    if (NT_SUCCESS(status)) {
        ZR_STRING_REF* expected = nullptr;
        // The first writer wins. Two threads may both find the field null and read the text; the
        // later one sees a non-null value and drops its own copy, so a string already published is
        // not swapped out under a reader.
        if (!__atomic_compare_exchange_n(&process->CommandLine, &expected, ref, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            ZrDereferenceStringRef(ref);
    } else {
        LogError("DEXIL: ", "PspQueryProcessCommandLine failed with 0x%08X for pid: %llu\n", status, process->Pid);
        // A failure while the task is inside exec is recorded in Flags, to keep it apart from
        // other failures. The error is returned either way.
        if (PstpTaskInExec(task)) __atomic_or_fetch(&process->Flags, PST_PROCESS_COMMAND_LINE_PENDING, __ATOMIC_RELAXED);
    }
    return status;
}

// Command line, current directory and environment that the process still
// lacks, read from task (as above).
// Keeps the environment's block in the collection (one entry for equal
// blocks); the caller's reference on the block is its own to drop.
void KeepEnvironment(PST_PROCESS* process, ZR_BUFFER_REF* buffer) {
    // The entry returned carries a reference that passes to the process. If another thread has set
    // Environment in the meantime, the reference is given back below.
    BUFFER_REF_COLLECTION_ENTRY* entry = AddItemBufferRefCollection(PstGlobals.Environments, buffer);
    if (!entry) {
        LogError("DEXIL: ", "Could not add the environment into the collection for pid: %llu\n", process->Pid);
        return;
    }
    BUFFER_REF_COLLECTION_ENTRY* expected = nullptr;
    if (!__atomic_compare_exchange_n(&process->Environment, &expected, entry, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        ReleaseItemBufferRefCollection(PstGlobals.Environments, entry);
}

// Command line and environment from one read of the task's memory, when
// the process lacks both.
void FillCommandLineAndEnvironmentFromTask(PST_PROCESS* process, void* task, bool newTask) {
    // The combined read pays off only if both values are wanted. With either one present,
    // FillExtendedInfoFromTask fetches the missing one by itself.
    if (process->CommandLine || process->Environment || !PstGlobals.Environments) return;
    ZR_STRING_REF* text = nullptr;
    ZR_BUFFER_REF* block = nullptr;
    const NTSTATUS status = newTask ? PstpQueryNewTaskCommandLineAndEnvironmentRef(task, &text, &block)
                                    : PstpQueryCommandLineAndEnvironmentRef(task, &text, &block);
    // Silent on purpose: both fields are still null, so the caller goes on to the separate
    // queries, which log their own failures.
    if (!NT_SUCCESS(status)) return;
    ZR_STRING_REF* expected = nullptr;
    if (!__atomic_compare_exchange_n(&process->CommandLine, &expected, text, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE))
        ZrDereferenceStringRef(text);
    KeepEnvironment(process, block);
    ZrDereferenceBufferRef(block);
}

// newTask: the task of a creation the hooks report (PstTask.h).
void FillExtendedInfoFromTask(PST_PROCESS* process, void* task, bool newTask = false) {
    // Goes from the combined read to single ones, and each later step runs only if its field is
    // still null. A process built with a given command line skips the combined read and has just
    // its directory and environment fetched. Repeated calls therefore fill gaps and leave existing
    // values alone.
    FillCommandLineAndEnvironmentFromTask(process, task, newTask);
    if (!process->CommandLine) FillCommandLineFromTask(process, task);
    if (!process->CurrentDirectory) {
        ZR_STRING_REF* ref = nullptr;
        NTSTATUS status =
            newTask ? PstpQueryNewTaskCurrentDirectoryRef(task, &ref) : PstpQueryCurrentDirectoryRef(task, &ref);
        if (NT_SUCCESS(status)) {
            ZR_STRING_REF* expected = nullptr;
            if (!__atomic_compare_exchange_n(&process->CurrentDirectory, &expected, ref, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE))
                ZrDereferenceStringRef(ref);
        } else {
            LogError("DEXIL: ", "PspQueryProcessCurrentDirectory failed with 0x%08X for pid: %llu\n", status,
                     process->Pid);
        }
    }
    if (!process->Environment && PstGlobals.Environments) {
        // Block and reference in one allocation: the reference's last
        // release frees the block with it.
        ZR_BUFFER_REF* buffer = nullptr;
        NTSTATUS status = PstpQueryEnvironmentRef(task, &buffer);
        if (NT_SUCCESS(status)) {
            KeepEnvironment(process, buffer);
            // The collection took what it needs in KeepEnvironment; this drops the reference the
            // query returned, whether or not adding succeeded.
            ZrDereferenceBufferRef(buffer);
        } else if (status != static_cast<NTSTATUS>(0xC0000283u)) {
            LogError("DEXIL: ", "PspQueryProcessEnvironmentVariables failed with 0x%08X for pid: %llu\n", status,
                     process->Pid);
        }
    }
}

}  // namespace

// Fails with STATUS_UNSUCCESSFUL once the task has been released. The task reference spans the
// read, so a concurrent exit cannot take the task away midway.
NTSTATUS FillProcessCommandLine(PST_PROCESS* process) {
    void* task = ReferenceProcessTask(process);
    if (!task) return STATUS_UNSUCCESSFUL;
    const NTSTATUS status = FillCommandLineFromTask(process, task);
    PstpDereferenceTask(task);
    return status;
}

// Does nothing for a process whose task is already gone; whatever was read earlier stays.
void PstpFillExtendedInfoFromPeb(PST_PROCESS* process) {
    void* task = ReferenceProcessTask(process);
    if (!task) return;
    FillExtendedInfoFromTask(process, task);
    PstpDereferenceTask(task);
}

// ---- Filing ----------------------------------------------------------------

PST_PROCESS* PstpInheritLocked(PST_PROCESS* process) {
    // The tracker lock must be held, and it also bounds the result: the returned creator carries
    // no added reference. Callers run this before filing the process, while the lookups still see
    // the state without it. Uids of a creator or parent that is not found stay 0.
    PST_PROCESS* creator = nullptr;
    if (process->CreatorPid != 0) {
        // A creator pid equal to the process's own pid means the process follows an earlier object
        // with that number, so that one is sought instead of a different process.
        creator = process->CreatorPid == process->Pid ? PstpFindPreviousIncarnationShared(process->Pid)
                                                      : PstpFindProcessByPidShared(process->CreatorPid, false);
        if (creator) {
            process->CreatorUid = creator->Uid;
            process->GroupPid = creator->GroupPid;
            // Carries over the fact that the creator's counter is above zero, not its value: a
            // creator at 3 adds one increment here.
            if (__atomic_load_n(&creator->Counters[1], __ATOMIC_RELAXED) != 0) PstIncrementCounterProcess(process, 1);
        }
    }
    if (process->ParentPid != 0) {
        // Saves a second search when creator and parent are the same process, and gives both uids
        // the same value even if that process was not found.
        if (process->ParentPid == process->CreatorPid) {
            process->ParentUid = process->CreatorUid;
        } else if (PST_PROCESS* parent = PstpFindProcessByPidShared(process->ParentPid, false)) {
            process->ParentUid = parent->Uid;
        }
    }
    return creator;
}

// Needs the creator from PstpInheritLocked and the ids that AllocateProcess set aside. Both ids
// must match: a creator with user 1000 and login 1000 shares its token with a child of 1000/1000,
// while a child of 0/1000 gets a new one.
void PstpGiveTokenLocked(PST_PROCESS* process, const PST_PROCESS* creator, const PstTokenIds& ids) {
    // A token is never changed once made: one that records the same ids is
    // the same token.
    ZR_TOKEN_INFORMATION* shared = creator ? creator->Token : nullptr;
    if (shared && shared->UserId == ids.Uid && shared->LoginUid == ids.LoginUid) {
        // Each process drops its token reference in DestroyProcess, so a shared token needs one
        // per holder.
        ReferenceObject(&shared->Header);
        process->Token = shared;
        return;
    }
    CreateToken(process, ids.Uid, ids.LoginUid);
}

// Requires the tracker lock held exclusively. The added reference belongs to the tables and is
// dropped by whoever takes the process out; the caller keeps its own.
void PstpInsertProcessLocked(PST_PROCESS* process, PstReleaseList* reaped) {
    process->Uid = MakeUid(process->StartTime, &PstGlobals.ProcessUidSequence);
    ReferenceObject(&process->Header);
    // One section covers all the inserts, the counts and the flag, so a reader that relies on the
    // spin word does not find the process in one table and miss it in another.
    EvSpinSection section = EvpEnterWriterSection(&PstGlobals.ProcessSpinWord);
    HashTableInsert(PstGlobals.PidTable, PstpHashId(process->Pid), &process->PidLink);
    HashTableInsert(PstGlobals.UidTable, PstpHashUid(process->Uid), &process->UidLink);
    if (process->Task) {
        // TaskKey remembers the pointer used for hashing. Task may be cleared at exit, and removal
        // would then have no way to find the chain.
        process->TaskKey = process->Task;
        HashTableInsert(PstGlobals.TaskTable, PstpHashTask(process->TaskKey), &process->TaskLink);
    }
    ++PstGlobals.ProcessCount;
    ++PstGlobals.LiveProcessCount;
    __atomic_or_fetch(&process->Flags, PST_PROCESS_IN_TABLES, __ATOMIC_RELAXED);
    // Each insertion also cleans up behind itself. The new process cannot be reaped here, as it is
    // not on the terminated list. The removed ones are just collected, since destroying them is
    // impossible with interrupts off.
    if (reaped) PstpReapTerminatedProcessesLocked(reaped);
    EvpLeaveWriterSection(&PstGlobals.ProcessSpinWord, section);
}

// The caller holds the tracker lock and the process spin word and has already cleared
// PST_PROCESS_IN_TABLES. The tables' reference is not dropped here; it becomes the caller's to
// release once both locks are gone.
void PstpRemoveProcessFromTablesLocked(PST_PROCESS* process) {
    if (!IsListEmpty(&process->TerminatedLink)) {
        RemoveEntryList(&process->TerminatedLink);
        InitializeListHead(&process->TerminatedLink);
    }
    HashTableRemove(PstGlobals.UidTable, PstpHashUid(process->Uid), &process->UidLink);
    HashTableRemove(PstGlobals.PidTable, PstpHashId(process->Pid), &process->PidLink);
    if (process->TaskKey) {
        HashTableRemove(PstGlobals.TaskTable, PstpHashTask(process->TaskKey), &process->TaskLink);
        process->TaskKey = nullptr;
    }
    --PstGlobals.ProcessCount;
    // A terminated process left the live count when it was marked. With 10 filed and 7 live,
    // removing an exited one gives 9 and 7, removing a running one 9 and 6.
    if (!(__atomic_load_n(&process->Flags, __ATOMIC_RELAXED) & PST_PROCESS_TERMINATED)) --PstGlobals.LiveProcessCount;
}

// Runs inside the process spin word (interrupts off): its time budget is
// measured on a clock that advances there, not in ticks.
void PstpReapTerminatedProcessesLocked(PstReleaseList* reaped) {
    // Processes are appended as they exit, so the list is in order of exit stamp and the first one
    // not yet due ends the search. At now = 5000000000 the threshold is 3800000000: a stamp of
    // 3700000000 is reaped, one of 3900000000 stays. Early on, when now is below the grace period,
    // the threshold is held at 0 instead of wrapping.
    const u64 now = PstpTickStamp();
    const u64 threshold = now > kGracePeriod ? now - kGracePeriod : 0;
    // The clock is read only once something is due: under emulation a read
    // of the clock source costs as much as a good part of the insertion.
    u64 startNs = 0;
    u64 count = 0;
    while (!IsListEmpty(&PstGlobals.Terminated)) {
        PST_PROCESS* first = PstpProcessFromTerminatedLink(PstGlobals.Terminated.Flink);
        if (first->ExitTickStamp > threshold) break;
        if (count == 0) startNs = PstpClockNs();
        // Cleared before removal, so that a later PstRemoveProcessObject on the same process finds
        // the flag gone and does not unlink it or drop the tables' reference a second time.
        __atomic_and_fetch(&first->Flags, ~PST_PROCESS_IN_TABLES, __ATOMIC_RELAXED);
        PstpRemoveProcessFromTablesLocked(first);
        // Hands the tables' reference to the list, which releases it in PstpFinishReaped after the
        // locks are left.
        reaped->AddRemovedProcess(first);
        ++count;
        const u64 spentNs = PstpClockNs() - startNs;
        // Checked after each removal, so a call makes progress by at least one process. What
        // remains is at the head of the list and is taken up by the next insertion.
        if (spentNs > kReapBudgetNs) {
            ++PstGlobals.ReaperWarnings;
            LogWarning("pst: ",
                       "Cleanup 0x%llu processes in %llu.%llus (0x%lx, 0x%lx) and now leaving to prevent softlockup "
                       "(0x%llx)\n",
                       count, spentNs / 1000000000, (spentNs / 1000000) % 1000,
                       static_cast<unsigned long>(PstGlobals.ProcessCount),
                       static_cast<unsigned long>(PstGlobals.LiveProcessCount), PstGlobals.ReaperWarnings);
            break;
        }
    }
}

// Call after leaving the tracker lock. The pids are handled in a pass of their own, because
// Release empties the list and may free the objects.
void PstpFinishReaped(PstReleaseList* reaped) {
    for (LIST_ENTRY* link = reaped->Processes()->Flink; link != reaped->Processes(); link = link->Flink) {
        PST_PROCESS* process = PstpProcessFromTerminatedLink(link);
        // A superseded process has lost its pid to a newer one; forgetting the pid now would wipe
        // what was collected for that newer process.
        if (!(process->State & PST_STATE_SUPERSEDED)) PstpForgetPid(process->Pid);
    }
    reaped->Release();
}

namespace {

// Clears the subtree mark of every descendant of uid, depth first.
struct SubtreeNode {
    SubtreeNode* next;
    u64 uid;
};

// Each pass scans the whole uid table for children of one uid and pushes those that were marked;
// an explicit stack takes the place of recursion on the small kernel stack. If A has marked child
// B and B has marked child C, the passes are for A, B and C, and the last finds nothing and
// returns. The tracker lock must be held so that the table stays still.
void ClearSubtreeMarksLocked(u64 rootUid) {
    SubtreeNode* stack = nullptr;
    u64 uid = rootUid;
    for (;;) {
        HashTableEnumContext walk;
        HashTableEnumStart(PstGlobals.UidTable, &walk);
        while (void* link = HashTableEnumNext(PstGlobals.UidTable, &walk)) {
            PST_PROCESS* child = ProcessOfUidLink(link);
            if (child->CreatorUid != uid) continue;
            // Clearing and testing in one step means a process is pushed at most once, so the walk
            // ends. An unmarked child is not entered, and nothing below it is visited through it.
            if (!(__atomic_fetch_and(&child->Flags, ~PST_PROCESS_SUBTREE_MARK, __ATOMIC_RELAXED) &
                  PST_PROCESS_SUBTREE_MARK))
                continue;
            auto* node = static_cast<SubtreeNode*>(hobix::MemAllocNoWait(sizeof(SubtreeNode)));
            if (!node) continue;  // that branch stays marked
            node->uid = child->Uid;
            node->next = stack;
            stack = node;
        }
        if (!stack) return;
        SubtreeNode* top = stack;
        stack = top->next;
        uid = top->uid;
        hobix::MemFree(top);
    }
}

}  // namespace

// The process stays in the tables and keeps their reference, so it can be found until the reaper
// takes it. The stamp is set before queueing because the reaper decides by it. One that is not
// filed gets its exit times and nothing more.
void PstpMarkProcessTerminatedLocked(PST_PROCESS* process) {
    process->ExitTime = PstpCurrentTime();
    process->ExitTickStamp = PstpTickStamp();
    if (!(__atomic_load_n(&process->Flags, __ATOMIC_RELAXED) & PST_PROCESS_IN_TABLES)) return;
    // A second pass would link TerminatedLink twice and lower the live count twice.
    if (__atomic_load_n(&process->Flags, __ATOMIC_RELAXED) & PST_PROCESS_TERMINATED) return;
    EvSpinSection section = EvpEnterWriterSection(&PstGlobals.ProcessSpinWord);
    --PstGlobals.LiveProcessCount;
    InsertTailList(&PstGlobals.Terminated, &process->TerminatedLink);
    __atomic_or_fetch(&process->Flags, PST_PROCESS_TERMINATED, __ATOMIC_RELAXED);
    EvpLeaveWriterSection(&PstGlobals.ProcessSpinWord, section);
    // Done after the spin word is left, as the walk may scan the table many times. The old flags
    // tell whether the mark was set, so an unmarked process costs no walk.
    if (__atomic_fetch_and(&process->Flags, ~PST_PROCESS_SUBTREE_MARK, __ATOMIC_RELAXED) & PST_PROCESS_SUBTREE_MARK)
        ClearSubtreeMarksLocked(process->Uid);
}

// Visits exited processes still in the table as well as running ones. The tracker lock keeps the
// table stable; the process lock is taken inside it just for the write, for readers that hold only
// that lock.
void PstpClearGroupPidLocked(u64 pid) {
    HashTableEnumContext walk;
    HashTableEnumStart(PstGlobals.PidTable, &walk);
    while (void* link = HashTableEnumNext(PstGlobals.PidTable, &walk)) {
        PST_PROCESS* process = ProcessOfPidLink(link);
        if (process->GroupPid != pid) continue;
        PushLockAcquireExclusive(&process->Lock, true);
        process->GroupPid = 0;
        PushLockRelease(&process->Lock);
    }
}

// Both pointers are moved out under the lock and released after it. A concurrent
// ReferenceProcessTask therefore either has its own reference already or sees null. A second call
// finds null and releases nothing. TaskKey is left for the later table removal.
void PstpReleaseProcessKernelObjects(PST_PROCESS* process) {
    PushLockAcquireExclusive(&process->Lock, true);
    void* task = process->Task;
    void* file = process->ExeFile;
    process->Task = nullptr;
    process->ExeFile = nullptr;
    PushLockRelease(&process->Lock);
    if (task) PstpDereferenceTask(task);
    if (file) PstpReleaseFile(file);
}

// Builds and reads the object without the tracker lock, then takes the lock to file it or to
// discover that the task is already recorded. On success the caller receives one reference on the
// result, whichever object that is.
NTSTATUS PstpCreateProcessOnNotify(void* task, u32 creatorPid, const STRING* imagePath, const STRING* commandLine,
                                   void* exeFile, const u64* startTime, PST_PROCESS** out) {
    PST_PROCESS* created = nullptr;
    PstTokenIds ids;
    NTSTATUS status =
        AllocateProcessWithImage(task, creatorPid, imagePath, commandLine, exeFile, startTime, &created, true, &ids);
    if (!NT_SUCCESS(status)) return status;
    PstpForgetPid(created->Pid);
    // Read before the object is visible, so that no other creation waits
    // on the tracker lock while another process's memory is read; from the
    // caller's task, which the object holds and nobody else sees yet.
    FillExtendedInfoFromTask(created, task, true);

    PST_PROCESS* result = nullptr;
    PST_PROCESS* sameTask = nullptr;
    PstReleaseList reaped;
    {
        PstLockGuard guard(true);
        PST_PROCESS* old = PstpFindProcessByPidShared(created->Pid, true);
        // Comparing addresses is enough: the new object holds a reference on task, so the address
        // cannot have passed to another task. The same pid with a different task is an earlier
        // process.
        if (old && old->Task == task) {
            // Recorded meanwhile (by the walk over existing tasks): keep it.
            ReferenceObject(&old->Header);
            sameTask = old;
            result = old;
        } else {
            // Set before the new object is filed, so that the old one's removal later leaves the
            // pid's collected data alone.
            if (old) old->State |= PST_STATE_SUPERSEDED;
            PstpGiveTokenLocked(created, PstpInheritLocked(created), ids);
            PstpInsertProcessLocked(created, &reaped);
            // The caller's reference. The count is now 3: creation, tables and caller; dropping
            // the creation reference below leaves 2.
            ReferenceObject(&created->Header);
            result = created;
            PstpGiveProcessContextsLocked(created);
        }
    }
    PstpFinishReaped(&reaped);
    // The freshly built object is discarded in this case, so the given image path and any values
    // still missing are put into the kept one.
    if (sameTask) {
        if (imagePath) PstSetImagePathProcess(sameTask, imagePath);
        PstpFillExtendedInfoFromPeb(sameTask);
    }
    // The creation reference; an unused object is destroyed here, outside
    // the tracker lock that its destruction takes.
    PstDereferenceProcess(created);
    *out = result;
    return STATUS_SUCCESS;
}

// Refuses a pid that is already found, where PstpCreateProcessOnNotify would supersede the old
// object. Command line, directory and environment are not read. On success the creation reference
// goes to the caller, beside the one the tables hold.
NTSTATUS PstCreateProcessObject(void* task, const u64* startTime, u32 creatorPid, const STRING* imagePath,
                                PST_PROCESS** out) {
    PST_PROCESS* created = nullptr;
    NTSTATUS status = AllocateProcessWithImage(task, creatorPid, imagePath, nullptr, nullptr, startTime, &created);
    if (!NT_SUCCESS(status)) return status;
    PstReleaseList reaped;
    {
        PstLockGuard guard(true);
        if (PstpFindProcessByPidShared(created->Pid, false)) {
            status = STATUS_DUPLICATE_OBJECTID;
        } else {
            PstpInheritLocked(created);
            PstpInsertProcessLocked(created, &reaped);
            PstpGiveProcessContextsLocked(created);
        }
    }
    PstpFinishReaped(&reaped);
    if (!NT_SUCCESS(status)) {
        PstDereferenceProcess(created);  // after the lock: destruction takes it
        return status;
    }
    *out = created;
    return STATUS_SUCCESS;
}

// The caller needs its own reference on the process, since the reaper may drop the tables' one
// before the lock is obtained here.
NTSTATUS PstRemoveProcessObject(PST_PROCESS* process) {
    bool wasInTables;
    {
        PstLockGuard guard(true);
        EvSpinSection section = EvpEnterWriterSection(&PstGlobals.ProcessSpinWord);
        // Whoever clears the flag is the one that removes the process. A caller who comes later
        // gets STATUS_NOT_FOUND and drops no reference.
        wasInTables = __atomic_fetch_and(&process->Flags, ~PST_PROCESS_IN_TABLES, __ATOMIC_RELAXED) &
                      PST_PROCESS_IN_TABLES;
        if (wasInTables) PstpRemoveProcessFromTablesLocked(process);
        EvpLeaveWriterSection(&PstGlobals.ProcessSpinWord, section);
    }
    if (!wasInTables) return STATUS_NOT_FOUND;
    if (!(process->State & PST_STATE_SUPERSEDED)) PstpForgetPid(process->Pid);
    PstDereferenceProcess(process);
    return STATUS_SUCCESS;
}

// ---- Threads ---------------------------------------------------------------

NTSTATUS PstpAllocateAndInitializeThread(void* task, PST_THREAD** out) {
    // Gives an object that is not ready for filing: Process and StartTime are still zero, and
    // PstpInsertThreadLocked uses both, so the caller sets them first.
    if (!PstGlobals.ThreadCache) return STATUS_INSUFFICIENT_RESOURCES;
    auto* thread = static_cast<PST_THREAD*>(ZrAllocateFromCache(PstGlobals.ThreadCache, false));
    if (!thread) return STATUS_INSUFFICIENT_RESOURCES;
    __builtin_memset(thread, 0, sizeof(*thread));
    thread->Header.Type = PST_THREAD_TYPE;
    thread->Header.ReferenceCount = 1;
    thread->Header.Destroy = DestroyThread;
    PushLockInitialize(&thread->Lock);
    hobix::DebugCounters::Instance().CountPushLock(&thread->Lock);
    InitializeListHead(&thread->Contexts);
    InitializeListHead(&thread->ProcessLink);
    PstpReferenceTask(task);
    thread->Task = task;
    PST_TASK_FACTS facts;
    PstpReadTaskIds(task, &facts);
    // Here the task's own Pid is the id wanted, as it names the single thread; Tgid would be the
    // same for all threads of the process.
    thread->Tid = facts.Pid;
    *out = thread;
    return STATUS_SUCCESS;
}

// Needs the tracker lock held exclusively and thread->Process set. The tables take a reference of
// their own.
void PstpInsertThreadLocked(PST_THREAD* thread) {
    thread->Uid = MakeUid(thread->StartTime, &PstGlobals.ThreadUidSequence);
    ReferenceObject(&thread->Header);
    EvSpinSection section = EvpEnterWriterSection(&PstGlobals.ThreadSpinWord);
    HashTableInsert(PstGlobals.TidTable, PstpHashId(thread->Tid), &thread->TidLink);
    HashTableInsert(PstGlobals.ThreadUidTable, PstpHashUid(thread->Uid), &thread->UidLink);
    __atomic_or_fetch(&thread->Flags, PST_THREAD_IN_TABLES, __ATOMIC_RELAXED);
    ++PstGlobals.ThreadCount;
    EvpLeaveWriterSection(&PstGlobals.ThreadSpinWord, section);
    PST_PROCESS* process = thread->Process;
    // Taken after the spin section has ended, because a push lock may sleep. The emptiness test
    // and the append share this lock, so two threads cannot both find the list empty.
    PushLockAcquireExclusive(&process->Lock, true);
    if (IsListEmpty(&process->Threads)) __atomic_or_fetch(&thread->Flags, PST_THREAD_FIRST, __ATOMIC_RELAXED);
    InsertTailList(&process->Threads, &thread->ProcessLink);
    PushLockRelease(&process->Lock);
}

// Returns true to one caller only, the one that clears the flag. That caller then owes a
// PstpFinishThreadRemoval after leaving the tracker lock, which drops the tables' reference.
bool PstpRemoveThreadFromTablesLocked(PST_THREAD* thread) {
    EvSpinSection section = EvpEnterWriterSection(&PstGlobals.ThreadSpinWord);
    if (!(__atomic_fetch_and(&thread->Flags, ~PST_THREAD_IN_TABLES, __ATOMIC_RELAXED) & PST_THREAD_IN_TABLES)) {
        EvpLeaveWriterSection(&PstGlobals.ThreadSpinWord, section);
        return false;
    }
    --PstGlobals.ThreadCount;
    HashTableRemove(PstGlobals.ThreadUidTable, PstpHashUid(thread->Uid), &thread->UidLink);
    HashTableRemove(PstGlobals.TidTable, PstpHashId(thread->Tid), &thread->TidLink);
    EvpLeaveWriterSection(&PstGlobals.ThreadSpinWord, section);
    PST_PROCESS* process = thread->Process;
    PushLockAcquireExclusive(&process->Lock, true);
    RemoveEntryList(&thread->ProcessLink);
    // Points the link back at itself, so it no longer leads into the process's list.
    InitializeListHead(&thread->ProcessLink);
    PushLockRelease(&process->Lock);
    return true;
}

// For use once, after a successful table removal. The thread may be freed by the final drop, so a
// caller that still needs it must hold another reference.
void PstpFinishThreadRemoval(PST_THREAD* thread) {
    PushLockAcquireExclusive(&thread->Lock, true);
    void* task = thread->Task;
    thread->Task = nullptr;
    PushLockRelease(&thread->Lock);
    if (task) PstpDereferenceTask(task);
    PstDereferenceThread(thread);  // the tables' reference, outside the lock
}

NTSTATUS PstpRemoveThreadObject(PST_THREAD* thread) {
    {
        PstLockGuard guard(true);
        if (!PstpRemoveThreadFromTablesLocked(thread)) return STATUS_NOT_FOUND;
    }
    PstpFinishThreadRemoval(thread);
    return STATUS_SUCCESS;
}

// The lookup needs just the shared lock; the added reference keeps the thread alive until the
// exclusive lock is taken. If another remover gets in between, the flag test inside
// PstpRemoveThreadObject yields STATUS_NOT_FOUND.
NTSTATUS PstpRemoveThread(u64 tid) {
    PST_THREAD* thread = nullptr;
    {
        PstLockGuard guard(false);
        thread = PstpFindThreadByTidShared(tid);
        if (thread) ReferenceObject(&thread->Header);
    }
    if (!thread) return STATUS_NOT_FOUND;
    const NTSTATUS status = PstpRemoveThreadObject(thread);
    PstDereferenceThread(thread);
    return status;
}

// ---- Start-up and teardown of the tables -----------------------------------

NTSTATUS PstpCreateTables() {
    NTSTATUS status = HashTableCreate(&PstGlobals.UidTable, CompareUid, kPagedPool, PST_PROCESS_BUCKETS,
                                      PST_PROCESS_TABLE_TAG);
    if (NT_SUCCESS(status))
        status = HashTableCreate(&PstGlobals.PidTable, ComparePid, kPagedPool, PST_PROCESS_BUCKETS, PST_PROCESS_TABLE_TAG);
    if (NT_SUCCESS(status))
        status =
            HashTableCreate(&PstGlobals.TaskTable, CompareTask, kPagedPool, PST_PROCESS_BUCKETS, PST_PROCESS_TABLE_TAG);
    if (NT_SUCCESS(status))
        status = HashTableCreate(&PstGlobals.ThreadUidTable, CompareThreadUid, kPagedPool, PST_THREAD_BUCKETS,
                                 PST_THREAD_TABLE_TAG);
    if (NT_SUCCESS(status))
        status = HashTableCreate(&PstGlobals.TidTable, CompareTid, kPagedPool, PST_THREAD_BUCKETS, PST_THREAD_TABLE_TAG);
    if (NT_SUCCESS(status)) status = InitializeBufferRefCollectionCache();
    if (NT_SUCCESS(status)) status = InitializeBufferRefCollection(&PstGlobals.Environments);
    return status;
}

// The null tests allow for a start-up that stopped halfway. The objects must be out first, since
// table entries are links inside them and their environments go back to the collection freed here.
void PstpDestroyTables() {
    HashTable** tables[] = {&PstGlobals.UidTable, &PstGlobals.PidTable, &PstGlobals.TaskTable,
                            &PstGlobals.ThreadUidTable, &PstGlobals.TidTable};
    for (HashTable** table : tables) {
        if (*table) HashTableDestroy(*table);
        *table = nullptr;
    }
    // The collection goes before the cache that was set up ahead of it, in reverse of
    // PstpCreateTables.
    if (PstGlobals.Environments) UninitializeBufferRefCollection(PstGlobals.Environments);
    PstGlobals.Environments = nullptr;
    UninitializeBufferRefCollectionCache();
}

// Teardown: every thread, then every process, out of the tables; the
// references go after the lock (their destruction takes it).
void PstpRemoveAllObjects() {
    // Each round notes the id of the first thread found and removes it after the shared lock is
    // released, because removal takes the lock exclusively. An empty table leaves tid at 0 and
    // ends the loop. Threads go before processes, as each one holds a reference on its process.
    for (;;) {
        u64 tid = 0;
        {
            PstLockGuard guard(false);
            if (!PstGlobals.TidTable) return;
            HashTableEnumContext walk;
            HashTableEnumStart(PstGlobals.TidTable, &walk);
            if (void* link = HashTableEnumNext(PstGlobals.TidTable, &walk)) tid = ThreadOfTidLink(link)->Tid;
        }
        if (!tid || !NT_SUCCESS(PstpRemoveThread(tid))) break;
    }
    PstReleaseList removed;
    {
        PstLockGuard guard(true);
        HashTableEnumContext walk;
        HashTableEnumStart(PstGlobals.UidTable, &walk);
        EvSpinSection section = EvpEnterWriterSection(&PstGlobals.ProcessSpinWord);
        while (void* link = HashTableEnumNext(PstGlobals.UidTable, &walk)) {
            PST_PROCESS* process = ProcessOfUidLink(link);
            // Same sequence as in the reaper, without a grace period: flag, tables, then the
            // tables' reference onto the list. Running processes are included.
            __atomic_and_fetch(&process->Flags, ~PST_PROCESS_IN_TABLES, __ATOMIC_RELAXED);
            PstpRemoveProcessFromTablesLocked(process);
            removed.AddRemovedProcess(process);
        }
        EvpLeaveWriterSection(&PstGlobals.ProcessSpinWord, section);
    }
    removed.Release();
}
