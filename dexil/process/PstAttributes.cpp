// Attributes, flags, caller values and usage counters of tracked processes
// and threads.
#include "runtime/NtStatus.h"
#include "PstApi.h"
#include "PstInternal.h"
#include "PstTask.h"
#include "kernel/Crc32c.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"

namespace {

constexpr u32 kPagedPool = 1;

// A valid index is also used as a shift in the 32-bit counter mask, so the count must not grow
// beyond 32.
bool ValidCounter(u32 index) { return index < PST_COUNTER_COUNT; }

// Bit i of the mask says that counter i is in use. Counter and mask are changed by two separate
// atomic steps, so a reader of both may see one change before the other.
NTSTATUS IncrementCounter(u32* counters, u32* mask, u32 index) {
    if (!ValidCounter(index)) return STATUS_INVALID_PARAMETER;
    const u32 value = __atomic_add_fetch(&counters[index], 1, __ATOMIC_RELAXED);
    // The test is signed: a count that reaches 0x80000000, or wraps to 0, does not set the bit.
    if (static_cast<s32>(value) > 0) __atomic_or_fetch(mask, 1u << index, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}

// Never takes a counter below zero. A failed exchange reloads value, so the zero test runs again
// on what another thread left there.
NTSTATUS DecrementCounter(u32* counters, u32* mask, u32 index) {
    if (!ValidCounter(index)) return STATUS_INVALID_PARAMETER;
    u32 value = __atomic_load_n(&counters[index], __ATOMIC_RELAXED);
    do {
        if (value == 0) return STATUS_NOT_FOUND;
    } while (!__atomic_compare_exchange_n(&counters[index], &value, value - 1, true, __ATOMIC_RELAXED,
                                          __ATOMIC_RELAXED));
    // value still holds the count before the decrement, so 1 means the counter has just reached
    // zero. For index 2 this clears mask bit 0x4.
    if (value == 1) __atomic_and_fetch(mask, ~(1u << index), __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}

NTSTATUS ResetCounter(u32* counters, u32* mask, u32 index) {
    if (!ValidCounter(index)) return STATUS_INVALID_PARAMETER;
    __atomic_store_n(&counters[index], 0, __ATOMIC_RELAXED);
    __atomic_and_fetch(mask, ~(1u << index), __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}

// Returns the word as it was before the change. A bit in both arguments ends up set: word 6 with
// set 1 and clear 3 becomes (6 & ~3) | 1 = 5, and 6 is returned.
u64 UpdateWord(u64* word, u64 set, u64 clear) {
    if (set == 0 && clear == 0) return __atomic_load_n(word, __ATOMIC_RELAXED);
    u64 old = __atomic_load_n(word, __ATOMIC_RELAXED);
    // On failure the exchange loads the current word into old, so the next try builds on the other
    // thread's change instead of losing it.
    while (!__atomic_compare_exchange_n(word, &old, (old & ~clear) | set, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}

// Folds case byte by byte into a local copy, so texts that differ only in case get the same
// checksum and the buffer stays unchanged.
u32 Crc32cUpper(u32 crc, const STRING* text) {
    for (u16 i = 0; i < text->Length; ++i) {
        const u8 c = static_cast<u8>(RtlUpperChar(text->Buffer[i]));
        crc = Crc32cUpdate(crc, &c, 1);
    }
    return crc;
}

STRING* StringOf(ZR_STRING_REF* ref) { return ref ? ZrGetStringRefString(ref) : nullptr; }

}  // namespace

// ---- Process getters -------------------------------------------------------

u32 PstGetFlagsProcess(PST_PROCESS* p) { return static_cast<u32>(__atomic_load_n(&p->Flags, __ATOMIC_RELAXED)); }
u64 PstGetFlagsExProcess(PST_PROCESS* p) { return __atomic_load_n(&p->Flags, __ATOMIC_RELAXED); }
u32 PstGetIdentityHashProcess(PST_PROCESS* p) { return __atomic_load_n(&p->IdentityHash, __ATOMIC_RELAXED); }
u8 PstGetReservedProcess(PST_PROCESS* p) { return p->Reserved; }
u64 PstGetUidProcess(PST_PROCESS* p) { return p->Uid; }
u64 PstGetPidProcess(PST_PROCESS* p) { return p->Pid; }
u64 PstGetCreatorUidProcess(PST_PROCESS* p) { return p->CreatorUid; }
u64 PstGetCreatorPidProcess(PST_PROCESS* p) { return p->CreatorPid; }
u64 PstGetParentUidProcess(PST_PROCESS* p) { return p->ParentUid; }
u64 PstGetParentPidProcess(PST_PROCESS* p) { return p->ParentPid; }
u32 PstGetSessionIdProcess(PST_PROCESS* p) { return p->SessionId; }
u64 PstGetStartTimeProcess(PST_PROCESS* p) { return p->StartTime; }
u64 PstGetExitTimeProcess(PST_PROCESS* p) { return __atomic_load_n(&p->ExitTime, __ATOMIC_RELAXED); }
u32 PstGetCounterMaskProcess(PST_PROCESS* p) { return __atomic_load_n(&p->CounterMask, __ATOMIC_RELAXED); }
u64 PstGetCallerValueProcess(PST_PROCESS* p) { return __atomic_load_n(&p->CallerValue, __ATOMIC_RELAXED); }
u32 PstGetEuidProcess(PST_PROCESS* p) { return p->Euid; }
u32 PstGetGidProcess(PST_PROCESS* p) { return p->Gid; }
u32 PstGetEgidProcess(PST_PROCESS* p) { return p->Egid; }

// A refused index reads as 0, just like a counter that is not in use.
u32 PstGetCounterProcess(PST_PROCESS* p, u32 index) {
    return ValidCounter(index) ? __atomic_load_n(&p->Counters[index], __ATOMIC_RELAXED) : 0;
}

// Filled in on demand: a command line already present is returned at once, and the pending flag
// decides whether a missing one is worth reading. The string comes without a reference of its own,
// so the caller must keep the process referenced while using it.
STRING* PstGetCommandLineProcess(PST_PROCESS* p) {
    if (ZR_STRING_REF* ref = __atomic_load_n(&p->CommandLine, __ATOMIC_ACQUIRE)) return StringOf(ref);
    if (!(__atomic_load_n(&p->Flags, __ATOMIC_RELAXED) & PST_PROCESS_COMMAND_LINE_PENDING)) return nullptr;
    void* task = nullptr;
    if (!NT_SUCCESS(PstGetTaskProcess(p, &task))) return nullptr;
    const bool inExec = PstpTaskInExec(task);
    PstpDereferenceTask(task);
    // During an exec the flag stays set, so a later call tries again.
    if (inExec) return nullptr;
    // Cleared before the fill, so a fill that fails is not repeated by later calls as long as the
    // flag stays clear.
    __atomic_and_fetch(&p->Flags, ~PST_PROCESS_COMMAND_LINE_PENDING, __ATOMIC_RELAXED);
    if (!NT_SUCCESS(FillProcessCommandLine(p))) return nullptr;
    return StringOf(__atomic_load_n(&p->CommandLine, __ATOMIC_ACQUIRE));
}

STRING* PstGetCurrentDirectoryProcess(PST_PROCESS* p) {
    return StringOf(__atomic_load_n(&p->CurrentDirectory, __ATOMIC_ACQUIRE));
}

// Uses the spin word rather than the push lock, because callers may have interrupts disabled. The
// reference must be taken inside the section: PstSetImagePathProcess drops the old string right
// after its swap, and could otherwise free it between the read and the count. The caller releases
// the result with ZrDereferenceStringRef.
ZR_STRING_REF* PstGetImagePathProcess(PST_PROCESS* p) {
    EvSpinSection section = EvpEnterReaderSection(&p->ImageSpinWord);
    ZR_STRING_REF* ref = p->ImagePath;
    ZrReferenceStringRef(ref);
    EvpLeaveReaderSection(&p->ImageSpinWord, section);
    return ref;
}

// Ignores case, unlike PstComputeIdentityHashProcess, which feeds in the raw bytes. An empty path
// gives 0.
u32 PstGetImagePathHashProcess(PST_PROCESS* p) {
    ZR_STRING_REF* ref = PstGetImagePathProcess(p);
    STRING* path = ZrGetStringRefString(ref);
    const u32 hash = path->Length ? Crc32cFinal(Crc32cUpper(Crc32cInit(), path)) : 0;
    ZrDereferenceStringRef(ref);
    return hash;
}

// Returns null when no token is recorded; otherwise the reference is taken under the lock, before
// the field can change.
ZR_TOKEN_INFORMATION* PstGetTokenInformationProcess(PST_PROCESS* p) {
    PushLockAcquireShared(&p->Lock, true);
    ZR_TOKEN_INFORMATION* token = p->Token;
    if (token) ReferenceObject(&token->Header);
    PushLockRelease(&p->Lock);
    return token;
}

// Prefers the file kept in the process object and falls back to the task. Just one of the two is
// referenced under the lock, and the fallback's file is looked up after the lock is released.
NTSTATUS PstGetExeFileProcess(PST_PROCESS* p, void** file) {
    PushLockAcquireShared(&p->Lock, true);
    void* exe = p->ExeFile;
    if (exe) PstpReferenceFile(exe);
    void* task = exe ? nullptr : p->Task;
    if (task) PstpReferenceTask(task);
    PushLockRelease(&p->Lock);
    if (exe) {
        *file = exe;
        return STATUS_SUCCESS;
    }
    // No file was kept at creation: the task's current executable.
    if (!task) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = PstpReferenceExeFile(task, file);
    PstpDereferenceTask(task);
    // Whatever kept the task from yielding a file, the caller sees the same status as for a
    // process without a task.
    return NT_SUCCESS(status) ? status : STATUS_INVALID_PARAMETER;
}

// The caller drops the task with PstpDereferenceTask. Without a recorded task the call fails and
// leaves the output unwritten.
NTSTATUS PstGetTaskProcess(PST_PROCESS* p, void** task) {
    PushLockAcquireShared(&p->Lock, true);
    void* held = p->Task;
    if (held) PstpReferenceTask(held);
    PushLockRelease(&p->Lock);
    if (!held) return STATUS_UNSUCCESSFUL;
    *task = held;
    return STATUS_SUCCESS;
}

// Gives the thread at the head of the process's list, referenced before the lock is released so
// that it cannot go away in between. An empty list is reported as an invalid parameter.
NTSTATUS PstGetFirstThreadProcess(PST_PROCESS* p, PST_THREAD** thread) {
    PushLockAcquireExclusive(&p->Lock, true);
    PST_THREAD* first = nullptr;
    if (!IsListEmpty(&p->Threads)) {
        first = PstpThreadFromProcessLink(p->Threads.Flink);
        ReferenceObject(&first->Header);
    }
    PushLockRelease(&p->Lock);
    if (!first) return STATUS_INVALID_PARAMETER;
    *thread = first;
    return STATUS_SUCCESS;
}

ZR_BUFFER_REF* PstGetEnvironmentProcess(PST_PROCESS* p) {
    BUFFER_REF_COLLECTION_ENTRY* entry = __atomic_load_n(&p->Environment, __ATOMIC_ACQUIRE);
    return entry ? GetBufferRefItemCollection(entry) : nullptr;
}

// Asks the live task, so the answer can differ from the recorded id, which serves only when no
// task is held any more. The result is 0 when there is neither a namespace nor an executable file.
u64 PstGetMountNamespaceProcess(PST_PROCESS* p) {
    void* task = nullptr;
    if (!NT_SUCCESS(PstGetTaskProcess(p, &task))) return p->MountNamespaceId;
    PST_TASK_FACTS facts;
    PstpReadTaskFacts(task, &facts);
    u64 id = facts.MountNamespaceId;
    if (id == 0) {
        // No namespace: the executable file's inode number stands in.
        id = 0;
        void* file = nullptr;
        if (NT_SUCCESS(PstpReferenceExeFile(task, &file))) {
            id = PstpFileInodeNumber(file);
            PstpReleaseFile(file);
        }
    }
    // Dropped last, since the facts and the executable file are both read through the task.
    PstpDereferenceTask(task);
    return id;
}

// ---- Process setters -------------------------------------------------------

NTSTATUS PstSetImagePathProcess(PST_PROCESS* p, const STRING* path) {
    ZR_STRING_REF* ref = nullptr;
    // Allocated before the spin section, which should stay short; a failure leaves the old path in
    // place.
    NTSTATUS status = ZrAllocateStringRef(path, kPagedPool, &ref);
    if (!NT_SUCCESS(status)) return status;
    EvSpinSection section = EvpEnterWriterSection(&p->ImageSpinWord);
    ZR_STRING_REF* old = p->ImagePath;
    p->ImagePath = ref;
    EvpLeaveWriterSection(&p->ImageSpinWord, section);
    // PstGetStartModulePathThread looks at this bit to decide whether a thread's start path has to
    // be refreshed.
    __atomic_or_fetch(&p->State, PST_STATE_IMAGE_CHANGED, __ATOMIC_RELAXED);
    // Dropped outside the section. A reader that picked up the old string holds its own reference,
    // so it stays valid for that reader.
    if (old) ZrDereferenceStringRef(old);
    return STATUS_SUCCESS;
}

u64 PstUpdateFlagsExProcess(PST_PROCESS* p, u64 set, u64 clear) {
    // The mark is refused while counter 0 or 1 is in use; the other bits of the request still
    // apply. PstIncrementCounterProcess keeps the other half of this rule.
    if ((set & PST_PROCESS_CALLER_MARK) &&
        (__atomic_load_n(&p->Counters[0], __ATOMIC_RELAXED) || __atomic_load_n(&p->Counters[1], __ATOMIC_RELAXED)))
        set &= ~PST_PROCESS_CALLER_MARK;
    return UpdateWord(&p->Flags, set, clear);
}

// The 32-bit masks are widened with zeros, so the upper half of the flags stays as it is, though
// the returned old value has all 64 bits.
u64 PstUpdateFlagsProcess(PST_PROCESS* p, u32 set, u32 clear) { return PstUpdateFlagsExProcess(p, set, clear); }

// Chains the image path, the current directory and the creator's identity hash into one checksum,
// in that order, and stores the result. An absent part is skipped. Changing the order or the bytes
// fed in changes the hash of every process.
u32 PstComputeIdentityHashProcess(PST_PROCESS* p) {
    u32 crc = Crc32cInit();
    ZR_STRING_REF* image = PstGetImagePathProcess(p);
    STRING* path = ZrGetStringRefString(image);
    if (path->Length) crc = Crc32cUpdate(crc, reinterpret_cast<const u8*>(path->Buffer), path->Length);
    ZrDereferenceStringRef(image);
    if (STRING* directory = PstGetCurrentDirectoryProcess(p); directory && directory->Length)
        crc = Crc32cUpdate(crc, reinterpret_cast<const u8*>(directory->Buffer), directory->Length);
    PST_PROCESS* creator = nullptr;
    // A creator that can no longer be found is left out, so computing the hash again later may
    // give another value.
    if (p->CreatorUid && NT_SUCCESS(PstLookupByUidProcess(p->CreatorUid, &creator))) {
        // Takes the creator's stored hash instead of computing it, so there is no walk up the
        // ancestors; the creator's hash should be computed before its children's.
        const u32 creatorHash = PstGetIdentityHashProcess(creator);
        crc = Crc32cUpdate(crc, reinterpret_cast<const u8*>(&creatorHash), sizeof(creatorHash));
        PstDereferenceProcess(creator);
    }
    const u32 hash = Crc32cFinal(crc);
    __atomic_store_n(&p->IdentityHash, hash, __ATOMIC_RELAXED);
    return hash;
}

void PstSetCallerValueProcess(PST_PROCESS* p, u64 value) { __atomic_exchange_n(&p->CallerValue, value, __ATOMIC_RELAXED); }

// Both values are read under the lock that PstSetCallerPairProcess writes them under, so they
// always come from the same call.
void PstGetCallerPairProcess(PST_PROCESS* p, u32* first, u64* second) {
    PushLockAcquireShared(&p->Lock, true);
    *first = p->CallerPairValue32;
    *second = p->CallerPairValue64;
    PushLockRelease(&p->Lock);
}

void PstSetCallerPairProcess(PST_PROCESS* p, u32 first, u64 second) {
    PushLockAcquireExclusive(&p->Lock, true);
    p->CallerPairValue32 = first;
    p->CallerPairValue64 = second;
    PushLockRelease(&p->Lock);
}

NTSTATUS PstIncrementCounterProcess(PST_PROCESS* p, u32 index) {
    NTSTATUS status = IncrementCounter(p->Counters, &p->CounterMask, index);
    // Using counter 0 or 1 takes the caller mark away. Bringing the counter back to zero does not
    // restore it.
    if (NT_SUCCESS(status) && index <= 1) __atomic_and_fetch(&p->Flags, ~PST_PROCESS_CALLER_MARK, __ATOMIC_RELAXED);
    return status;
}
NTSTATUS PstDecrementCounterProcess(PST_PROCESS* p, u32 index) { return DecrementCounter(p->Counters, &p->CounterMask, index); }
NTSTATUS PstResetCounterProcess(PST_PROCESS* p, u32 index) { return ResetCounter(p->Counters, &p->CounterMask, index); }

u64 PstGetAuxFlagsProcess(PST_PROCESS* p, u32 index) {
    return index < 2 ? __atomic_load_n(&p->AuxFlags[index], __ATOMIC_RELAXED) : 0;
}

// Returns the old word, or 0 without any change for an index above 1.
u64 PstUpdateAuxFlagsProcess(PST_PROCESS* p, u32 index, u64 set, u64 clear) {
    return index < 2 ? UpdateWord(&p->AuxFlags[index], set, clear) : 0;
}

// Builds a new array from the entries that survive the disable list plus the enabled ones not yet
// in it. Disabling touches existing entries only, so an entry in both lists ends up present: A, B
// with disable B and enable B, C, C becomes A, B, C.
NTSTATUS PstUpdateCategoriesProcess(PST_PROCESS* p, const void* enable, u32 enableCount, const void* disable,
                                    u32 disableCount) {
    // A list with a count needs a pointer, and a call with two empty lists is refused.
    if ((enableCount && !enable) || (disableCount && !disable) || (!enableCount && !disableCount))
        return STATUS_INVALID_PARAMETER;
    // Bounds the entry-by-entry comparisons below, which run with the process lock held.
    if (enableCount > 0xFFFF || disableCount > 0xFFFF) return STATUS_INVALID_PARAMETER;
    PushLockAcquireExclusive(&p->Lock, true);
    // The upper limit, reached when nothing is disabled or repeated: 2 present and 3 enabled
    // reserve 5 places. It is read under the lock so that the count still holds when the entries
    // are copied.
    const u32 room = p->CategoryCount + enableCount;
    u8* merged = static_cast<u8*>(hobix::MemAlloc(static_cast<u64>(room) * PST_CATEGORY_ENTRY_SIZE));
    if (!merged) {
        PushLockRelease(&p->Lock);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto contains = [](const u8* entries, u32 count, const u8* entry) {
        for (u32 i = 0; i < count; ++i)
            if (__builtin_memcmp(entries + i * PST_CATEGORY_ENTRY_SIZE, entry, PST_CATEGORY_ENTRY_SIZE) == 0) return true;
        return false;
    };
    u32 count = 0;
    for (u32 i = 0; i < p->CategoryCount; ++i) {
        const u8* entry = p->Categories + i * PST_CATEGORY_ENTRY_SIZE;
        // With a disableCount of 0 the loop never runs, so a null list is not read.
        if (contains(static_cast<const u8*>(disable), disableCount, entry)) continue;
        __builtin_memcpy(merged + count++ * PST_CATEGORY_ENTRY_SIZE, entry, PST_CATEGORY_ENTRY_SIZE);
    }
    for (u32 i = 0; i < enableCount; ++i) {
        const u8* entry = static_cast<const u8*>(enable) + i * PST_CATEGORY_ENTRY_SIZE;
        // Compared with the merged array rather than the old one, which also catches an entry
        // repeated within the enable list.
        if (contains(merged, count, entry)) continue;
        __builtin_memcpy(merged + count++ * PST_CATEGORY_ENTRY_SIZE, entry, PST_CATEGORY_ENTRY_SIZE);
    }
    u8* old = p->Categories;
    // The pointer and its count change under one hold, so a holder of the lock never sees one
    // without the other.
    p->Categories = merged;
    p->CategoryCount = count;
    PushLockRelease(&p->Lock);
    hobix::MemFree(old);
    return STATUS_SUCCESS;
}

u32 PstGetCategoryCountProcess(PST_PROCESS* p) {
    PushLockAcquireShared(&p->Lock, true);
    const u32 count = p->CategoryCount;
    PushLockRelease(&p->Lock);
    return count;
}

// What a group-pid creator should learn is not settled; nothing to do.
NTSTATUS PstNotifyGroupCreatorProcess(PST_PROCESS*, u64) { return STATUS_SUCCESS; }

// ---- Threads ---------------------------------------------------------------

PST_PROCESS* PstGetProcessThread(PST_THREAD* t) { return t->Process; }
u32 PstGetFlagsThread(PST_THREAD* t) { return static_cast<u32>(__atomic_load_n(&t->Flags, __ATOMIC_RELAXED)); }
u64 PstGetFlagsExThread(PST_THREAD* t) { return __atomic_load_n(&t->Flags, __ATOMIC_RELAXED); }
u64 PstGetUidThread(PST_THREAD* t) { return t->Uid; }
u64 PstGetTidThread(PST_THREAD* t) { return t->Tid; }
// A thread without a process reports pid 0.
u64 PstGetPidThread(PST_THREAD* t) { return t->Process ? t->Process->Pid : 0; }
u64 PstGetStartTimeThread(PST_THREAD* t) { return t->StartTime; }
u64 PstGetCallerValueThread(PST_THREAD* t) { return __atomic_load_n(&t->CallerValue, __ATOMIC_RELAXED); }
u32 PstGetCounterMaskThread(PST_THREAD* t) { return __atomic_load_n(&t->CounterMask, __ATOMIC_RELAXED); }
u32 PstGetCounterThread(PST_THREAD* t, u32 index) {
    return ValidCounter(index) ? __atomic_load_n(&t->Counters[index], __ATOMIC_RELAXED) : 0;
}

// The new string is made before the lock is taken and the old one dropped after it is released, so
// the lock covers the pointer swap alone.
NTSTATUS PstSetStartModulePathThread(PST_THREAD* t, const STRING* path) {
    ZR_STRING_REF* ref = nullptr;
    NTSTATUS status = ZrAllocateStringRef(path, kPagedPool, &ref);
    if (!NT_SUCCESS(status)) return status;
    PushLockAcquireExclusive(&t->Lock, true);
    ZR_STRING_REF* old = t->StartModulePath;
    t->StartModulePath = ref;
    PushLockRelease(&t->Lock);
    if (old) ZrDereferenceStringRef(old);
    return STATUS_SUCCESS;
}

// The thread must have a process: the pointer is used untested, and PstGetStartModulePathThread
// checks it before calling.
NTSTATUS PstpUpdateThreadStartModuleImagePathFromProcess(PST_THREAD* t) {
    PST_PROCESS* p = t->Process;
    // The process's own string, shared by count (a string reference is
    // never changed in place): no copy for every new thread.
    ZR_STRING_REF* image = PstGetImagePathProcess(p);
    // With no image path known yet, the thread keeps what it has and its state bit stays clear, so
    // a later call can still fill it in.
    if (!ZrGetStringRefString(image)->Length) {
        ZrDereferenceStringRef(image);
        return STATUS_SUCCESS;
    }
    PushLockAcquireExclusive(&t->Lock, true);
    ZR_STRING_REF* old = t->StartModulePath;
    // The reference that PstGetImagePathProcess took passes to the thread here, so it is not
    // dropped in this function.
    t->StartModulePath = image;
    PushLockRelease(&t->Lock);
    if (old) ZrDereferenceStringRef(old);
    // The bit means the thread has taken the path after an image change. A path taken before any
    // change leaves it clear, so the getter refreshes it once later on.
    if (__atomic_load_n(&p->State, __ATOMIC_RELAXED) & PST_STATE_IMAGE_CHANGED)
        __atomic_or_fetch(&t->StartPathState, 1u, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}

// Returns a referenced string, or null if none is set. The refresh comes before the shared hold
// because it takes the same lock exclusively. Once the thread's bit is set, later image changes of
// the process no longer reach it through here.
ZR_STRING_REF* PstGetStartModulePathThread(PST_THREAD* t) {
    if (!(__atomic_load_n(&t->StartPathState, __ATOMIC_RELAXED) & 1) && t->Process &&
        (__atomic_load_n(&t->Process->State, __ATOMIC_RELAXED) & PST_STATE_IMAGE_CHANGED))
        PstpUpdateThreadStartModuleImagePathFromProcess(t);
    PushLockAcquireShared(&t->Lock, true);
    ZR_STRING_REF* ref = t->StartModulePath;
    if (ref) ZrReferenceStringRef(ref);
    PushLockRelease(&t->Lock);
    return ref;
}

NTSTATUS PstSetCallerValueThread(PST_THREAD* t, u64 value) {
    __atomic_exchange_n(&t->CallerValue, value, __ATOMIC_RELAXED);
    return STATUS_SUCCESS;
}
u64 PstUpdateFlagsThread(PST_THREAD* t, u32 set, u32 clear) { return UpdateWord(&t->Flags, set, clear); }
u64 PstUpdateFlagsExThread(PST_THREAD* t, u64 set, u64 clear) { return UpdateWord(&t->Flags, set, clear); }

// Works like PstGetTaskProcess, but under the thread's own lock.
NTSTATUS PstGetTaskThread(PST_THREAD* t, void** task) {
    PushLockAcquireShared(&t->Lock, true);
    void* held = t->Task;
    if (held) PstpReferenceTask(held);
    PushLockRelease(&t->Lock);
    if (!held) return STATUS_UNSUCCESSFUL;
    *task = held;
    return STATUS_SUCCESS;
}

// Thread counters share the process helpers but touch no flag: the caller mark exists for
// processes only.
NTSTATUS PstIncrementCounterThread(PST_THREAD* t, u32 index) { return IncrementCounter(t->Counters, &t->CounterMask, index); }
NTSTATUS PstDecrementCounterThread(PST_THREAD* t, u32 index) { return DecrementCounter(t->Counters, &t->CounterMask, index); }
NTSTATUS PstResetCounterThread(PST_THREAD* t, u32 index) { return ResetCounter(t->Counters, &t->CounterMask, index); }

// ---- Counters by id --------------------------------------------------------

namespace {

// Runs op on the thread while holding the reference from the lookup. op must not keep the pointer
// after it returns unless it takes its own reference. A failed lookup returns its status and op
// never runs.
template <typename Op>
NTSTATUS WithThread(u32 tid, Op op) {
    PST_THREAD* thread;
    NTSTATUS status = PstLookupByTidThread(tid, &thread);
    if (!NT_SUCCESS(status)) return status;
    status = op(thread);
    PstDereferenceThread(thread);
    return status;
}

template <typename Op>
NTSTATUS WithProcess(u32 pid, Op op) {
    PST_PROCESS* process;
    NTSTATUS status = PstLookupByPidProcess(pid, &process);
    if (!NT_SUCCESS(status)) return status;
    status = op(process);
    PstDereferenceProcess(process);
    return status;
}

}  // namespace

// The lookup status is dropped, so an unknown thread reads as 0, the same as one with no counter
// in use.
u32 PstGetCounterMaskByTidThread(u32 tid) {
    u32 value = 0;
    WithThread(tid, [&](PST_THREAD* t) { value = PstGetCounterMaskThread(t); return STATUS_SUCCESS; });
    return value;
}
u32 PstGetCounterByTidThread(u32 tid, u32 index) {
    u32 value = 0;
    WithThread(tid, [&](PST_THREAD* t) { value = PstGetCounterThread(t, index); return STATUS_SUCCESS; });
    return value;
}
// An index out of range adds 0, so counter values 3 and 4 give 7, but 3 with a refused index gives
// 3. The two loads are separate and may straddle a change.
u32 PstGetCounterSumByTidThread(u32 tid, u32 first, u32 second) {
    u32 value = 0;
    WithThread(tid, [&](PST_THREAD* t) {
        value = PstGetCounterThread(t, first) + PstGetCounterThread(t, second);
        return STATUS_SUCCESS;
    });
    return value;
}
// The index is tested before the lookup, so a bad one is reported as such even when the thread
// does not exist.
NTSTATUS PstIncrementCounterByTidThread(u32 tid, u32 index) {
    if (!ValidCounter(index)) return STATUS_INVALID_PARAMETER;
    return WithThread(tid, [&](PST_THREAD* t) { return PstIncrementCounterThread(t, index); });
}
NTSTATUS PstDecrementCounterByTidThread(u32 tid, u32 index) {
    if (!ValidCounter(index)) return STATUS_INVALID_PARAMETER;
    return WithThread(tid, [&](PST_THREAD* t) { return PstDecrementCounterThread(t, index); });
}
NTSTATUS PstResetCounterByTidThread(u32 tid, u32 index) {
    if (!ValidCounter(index)) return STATUS_INVALID_PARAMETER;
    return WithThread(tid, [&](PST_THREAD* t) { return PstResetCounterThread(t, index); });
}
u32 PstGetCounterByPidProcess(u32 pid, u32 index) {
    u32 value = 0;
    WithProcess(pid, [&](PST_PROCESS* p) { value = PstGetCounterProcess(p, index); return STATUS_SUCCESS; });
    return value;
}
u32 PstGetCounterSumByPidProcess(u32 pid, u32 first, u32 second) {
    u32 value = 0;
    WithProcess(pid, [&](PST_PROCESS* p) {
        value = PstGetCounterProcess(p, first) + PstGetCounterProcess(p, second);
        return STATUS_SUCCESS;
    });
    return value;
}
// Goes through PstIncrementCounterProcess, so counters 0 and 1 clear the caller mark here as well.
NTSTATUS PstIncrementCounterByPidProcess(u32 pid, u32 index) {
    if (!ValidCounter(index)) return STATUS_INVALID_PARAMETER;
    return WithProcess(pid, [&](PST_PROCESS* p) { return PstIncrementCounterProcess(p, index); });
}
// STATUS_NOT_FOUND can mean an unknown pid or a counter already at zero; the caller cannot tell
// them apart.
NTSTATUS PstDecrementCounterByPidProcess(u32 pid, u32 index) {
    if (!ValidCounter(index)) return STATUS_INVALID_PARAMETER;
    return WithProcess(pid, [&](PST_PROCESS* p) { return PstDecrementCounterProcess(p, index); });
}
// Unlike the decrement, this succeeds on a counter that is already zero.
NTSTATUS PstResetCounterByPidProcess(u32 pid, u32 index) {
    if (!ValidCounter(index)) return STATUS_INVALID_PARAMETER;
    return WithProcess(pid, [&](PST_PROCESS* p) { return PstResetCounterProcess(p, index); });
}
