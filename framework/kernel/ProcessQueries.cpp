/*
 * Answers questions about a Linux task in Windows terms: it reads the task's kernel structures and
 * user memory, writes the text or block into a TextSink and reports an NTSTATUS. The Into forms do
 * the work against any sink; the plain forms wrap them with a local sink whose block goes to the
 * caller on success and is freed by the sink's destructor otherwise. A sink is used in a fixed
 * order: Reserve room, fill it, Commit the length, then Take. Files, maps, paths and tasks
 * borrowed from the kernel are held by reference only while they are read. Kthreadd has no user
 * memory, so it is answered or refused separately.
 */
#include "ProcessQueries.h"

#include "KernelFields.h"
#include "PathServices.h"
#include "runtime/CpuState.h"
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"
#include "runtime/NtStatus.h"
#include "runtime/UserCopy.h"

namespace hobix {

namespace {


const char kKthreaddName[] = "kthreadd";
// Counts the eight letters without the NUL, as the Length field of a STRING does.
constexpr u32 kKthreaddLength = 8;

// The import table holds the address of the kernel's pointer variable, hence the extra dereference
// to reach the task itself.
void* Kthreadd() { return *reinterpret_cast<void**>(BaseImportTable[kBaseKthreaddTask]); }

// Gives null for a task without user memory, such as a kernel thread. A map obtained here carries
// a reference that PutMm must drop.
void* TakeMm(void* task) { return KernelFn<void* (*)(void*)>(kKGetTaskMm)(task); }
void PutMm(void* mm) { KernelFn<void (*)(void*)>(kKMmput)(mm); }
void PutFile(void* file) { KernelFn<void (*)(void*)>(kKFput)(file); }
void PutPath(KernelPath* path) { KernelFn<void (*)(KernelPath*)>(kKPathPut)(path); }

// Reads another process's memory; the count of bytes read.
int ReadProcessMemory(void* task, u64 address, void* buffer, u32 length) {
    typedef int (*AccessFn)(void*, unsigned long, void*, int, unsigned int);
    // The final 0 asks for neither a write nor a forced access, so pages the process cannot read
    // itself stay unread. The count may come back short, which is why callers compare it with the
    // length they asked for.
    return BaseFn<AccessFn>(kBaseAccessProcessVm)(task, address, buffer, static_cast<int>(length), 0);
}

// One block: header, then text; MaximumLength may leave room for a NUL.
STRING* NewString(const char* text, u32 length, u32 maximumLength) {
    // Header and text share one allocation, so a single MemFree releases both. With length 8 and
    // maximumLength 9 the NUL lands at index 8; with 8 and 8 there is no room for it and the text
    // ends unterminated. A null text leaves the buffer to be filled later.
    STRING* s = static_cast<STRING*>(MemAlloc(sizeof(STRING) + maximumLength));
    if (!s) return nullptr;
    s->Length = static_cast<u16>(length);
    s->MaximumLength = static_cast<u16>(maximumLength);
    s->Buffer = reinterpret_cast<char*>(s + 1);
    if (text) __builtin_memcpy(s->Buffer, text, length);
    if (maximumLength > length) s->Buffer[length] = '\0';
    return s;
}

// The STRING forms' result: one block, the header and then the sink's room.
class StringBlockSink final : public TextSink {
public:
    StringBlockSink() = default;
    StringBlockSink(const StringBlockSink&) = delete;
    StringBlockSink& operator=(const StringBlockSink&) = delete;
    // Frees a block that was reserved but not taken, so a query can return early on failure
    // without cleaning up.
    ~StringBlockSink() {
        if (block_) MemFree(block_);
    }
    char* Reserve(u32 capacity) override {
        // A second Reserve discards the first room and its contents, so pointers from the earlier
        // call are dead. The member is overwritten at once, with null if the allocation fails, so
        // the destructor cannot free the old block again.
        if (block_) MemFree(block_);
        block_ = NewString(nullptr, 0, capacity);
        return block_ ? block_->Buffer : nullptr;
    }
    // Needs a successful Reserve first. Only Length changes; MaximumLength keeps the reserved
    // capacity.
    void Commit(u32 length) override { block_->Length = static_cast<u16>(length); }
    // Hands ownership to the caller; clearing the member keeps the destructor from freeing the
    // block.
    STRING* Take() {
        STRING* block = block_;
        block_ = nullptr;
        return block;
    }

private:
    STRING* block_ = nullptr;
};

// The environment's result: a bare block of the bytes read.
class BlockSink final : public TextSink {
public:
    BlockSink() = default;
    BlockSink(const BlockSink&) = delete;
    BlockSink& operator=(const BlockSink&) = delete;
    ~BlockSink() {
        if (block_) MemFree(block_);
    }
    char* Reserve(u32 capacity) override {
        if (block_) MemFree(block_);
        block_ = static_cast<u8*>(MemAlloc(capacity));
        // Room that is reserved but not yet committed counts as empty.
        length_ = 0;
        return reinterpret_cast<char*>(block_);
    }
    void Commit(u32 length) override { length_ = length; }
    u32 Length() const { return length_; }
    // The length survives this call, and the block now belongs to the caller.
    u8* Take() {
        u8* block = block_;
        block_ = nullptr;
        return block;
    }

private:
    u8* block_ = nullptr;
    u32 length_ = 0;
};

// The capacity must be at least the length, since the copy is not clipped. Spare capacity gets a
// NUL that is not counted: 8 letters in 9 bytes commit as 8.
NTSTATUS CopyToSink(const char* text, u32 length, u32 capacity, TextSink* out) {
    char* room = out->Reserve(capacity);
    if (!room) return STATUS_NO_MEMORY;
    __builtin_memcpy(room, text, length);
    if (capacity > length) room[length] = '\0';
    out->Commit(length);
    return STATUS_SUCCESS;
}

// The text of get_cmdline's count n, or why there is none.
NTSTATUS CommandLineStatus(int n) {
    // Zero covers an empty result as well as a failed one. 65534 is the longest text accepted,
    // matching kLargestQueryText.
    if (n <= 0) return STATUS_INVALID_BUFFER_SIZE;
    if (n >= 65535) return STATUS_NAME_TOO_LONG;
    return STATUS_SUCCESS;
}

bool IsKernelThread(void* task) { return task::Flags(task) & task::KernelThreadFlag(); }

// The argument area's length and one byte, at most the largest command line.
u32 CommandLineBufferSize(void* task, u32 largest) {
    // The extra byte lets the caller tell a complete text from a cut one: a 16-byte area gives 17.
    // Without a map one byte is enough, as there is nothing to copy. An empty or reversed area
    // says nothing about the size, so the largest is used.
    void* mm = TakeMm(task);
    if (!mm) return 1;
    const u64 start = ReadField<u64>(mm, KCONST(MmStructArgStart));
    const u64 end = ReadField<u64>(mm, KCONST(MmStructArgEnd));
    PutMm(mm);
    if (end <= start || end - start >= largest) return largest;
    return static_cast<u32>(end - start) + 1;
}

}  // namespace

NTSTATUS PsReferenceProcessFilePointer(void* task, void** file) {
    // The caller's slot must be null on entry, so that a reference already held there is not
    // overwritten and lost. On success the caller owns one file reference.
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!file) return STATUS_INVALID_PARAMETER_2;
    if (*file) return STATUS_DUPLICATE_OBJECTID;
    void* mm = TakeMm(task);
    if (!mm) return STATUS_PROCESS_NO_MEMORY_MAP;
    // The kernel's getter takes the reference only on a live file that is
    // still the map's executable; a bare increment could revive one being freed.
    void* exe = HobixGetMmExeFile(mm);
    // The map can go now, because the file carries its own reference.
    PutMm(mm);
    if (!exe) return STATUS_OBJECT_NAME_NOT_FOUND;
    *file = exe;
    return STATUS_SUCCESS;
}

NTSTATUS PspQueryProcessImageFileNameInto(void* task, void* file, TextSink* out) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!out) return STATUS_INVALID_PARAMETER_3;
    // Must come before the kernel thread test, which kthreadd would also meet and be refused by.
    if (!file && task == Kthreadd()) return CopyToSink(kKthreaddName, kKthreaddLength, kKthreaddLength, out);
    if (!file && IsKernelThread(task)) {
        LogError("pst: ", "Trying to get system thread 0x%px file pointer!\n", task);
        return STATUS_NOT_SUPPORTED;
    }
    // Stays null when the caller supplied the file, and so records whether there is a reference to
    // drop at the end.
    void* referenced = nullptr;
    if (!file) {
        const NTSTATUS status = PsReferenceProcessFilePointer(task, &referenced);
        if (status != STATUS_SUCCESS) {
            LogError("pst: ", "Can't reference process 0x%px file pointer with status 0x%08X\n", task,
                     static_cast<u32>(status));
            return status;
        }
        file = referenced;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // The path is embedded in the file object, so the file has to stay referenced until the text
    // has been built.
    if (!GetPathFromPath(FieldAddress<KernelPath>(file, KCONST(FileFPath)), out)) {
        LogError("pst: ", "Can't get full path for file 0x%px!\n", file);
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Runs after a failed path lookup too. A file passed in by the caller is left alone.
    if (referenced) PutFile(referenced);
    return status;
}

NTSTATUS PspQueryProcessImageFileName(void* task, void* file, STRING** out) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!out) return STATUS_INVALID_PARAMETER_3;
    // Refuses a slot that is already filled, whose block would otherwise be leaked.
    if (*out) return STATUS_DUPLICATE_OBJECTID;
    StringBlockSink sink;
    const NTSTATUS status = PspQueryProcessImageFileNameInto(task, file, &sink);
    if (NT_SUCCESS(status)) *out = sink.Take();
    return status;
}

NTSTATUS PspQueryProcessCommandLineInto(void* task, TextSink* out) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!out) return STATUS_INVALID_PARAMETER_2;
    if (task == Kthreadd()) return CopyToSink(kKthreaddName, kKthreaddLength, kKthreaddLength + 1, out);
    // The kernel's own getter is preferred; where it was not resolved, the argument area is read
    // directly further down.
    if (KernelImportTable[kKGetCmdline]) {
        typedef int (*GetCmdlineFn)(void*, char*, int);
        // A buffer of the argument area's size and one byte more, so that
        // every process creation does not map the largest one (ARG_MAX,
        // virtual memory); a full buffer may have been cut short (an
        // overwritten area continues into the environment) and is read
        // again at the largest size.
        const u32 largest = static_cast<u32>(KCONST(ArgMax));
        u32 size = CommandLineBufferSize(task, largest);
        // A text that can be kept is read straight into the sink's room.
        if (size <= kLargestQueryText + 1) {
            char* room = out->Reserve(size);
            if (!room) return STATUS_NO_MEMORY;
            const int n = KernelFn<GetCmdlineFn>(kKGetCmdline)(task, room, static_cast<int>(size));
            // For a 16-byte area the size is 17: a count of 16 is complete, while 17 means the
            // buffer was filled and more may follow. At the largest size there is nothing bigger
            // to try, so the count is taken as it is.
            if (n != static_cast<int>(size) || size >= largest) {
                const NTSTATUS status = CommandLineStatus(n);
                if (NT_SUCCESS(status)) out->Commit(static_cast<u32>(n));
                return status;
            }
            // The sink's room was not committed; the later CopyToSink reserves afresh with the
            // exact size.
            size = largest;
        }
        // A temporary buffer keeps the sink from holding the largest size for what may be a short
        // text.
        char* work = static_cast<char*>(MemAlloc(size));
        if (!work) return STATUS_NO_MEMORY;
        int n = KernelFn<GetCmdlineFn>(kKGetCmdline)(task, work, static_cast<int>(size));
        if (n == static_cast<int>(size) && size < largest) {
            // Freed before the larger request, so the two buffers do not exist together.
            MemFree(work);
            size = largest;
            work = static_cast<char*>(MemAlloc(size));
            if (!work) return STATUS_NO_MEMORY;
            n = KernelFn<GetCmdlineFn>(kKGetCmdline)(task, work, static_cast<int>(size));
        }
        NTSTATUS status = CommandLineStatus(n);
        // The capacity equals the length, so the sink's text has no NUL after it.
        if (NT_SUCCESS(status)) status = CopyToSink(work, static_cast<u32>(n), static_cast<u32>(n), out);
        MemFree(work);
        return status;
    }
    void* mm = TakeMm(task);
    if (!mm) return STATUS_PROCESS_NO_MEMORY_MAP;
    const u64 start = ReadField<u64>(mm, KCONST(MmStructArgStart));
    const u64 end = ReadField<u64>(mm, KCONST(MmStructArgEnd));
    // Only the two addresses are needed from here on; the memory read below finds the map again
    // through the task.
    PutMm(mm);
    if (!start || !end) return STATUS_NOT_FOUND;
    if (start >= end) return STATUS_INVALID_BUFFER_SIZE;
    // Checked on the 64-bit difference, before it is narrowed to 32 bits.
    if (end - start > kLargestQueryText) return STATUS_NAME_TOO_LONG;
    const u32 length = static_cast<u32>(end - start);
    char* room = out->Reserve(length);
    if (!room) return STATUS_NO_MEMORY;
    // A partial read is a failure, and the room stays uncommitted.
    if (ReadProcessMemory(task, start, room, length) != static_cast<int>(length)) return STATUS_ACCESS_VIOLATION;
    out->Commit(length);
    return STATUS_SUCCESS;
}

NTSTATUS PspQueryProcessCommandLine(void* task, STRING** out) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!out) return STATUS_INVALID_PARAMETER_2;
    if (*out) return STATUS_DUPLICATE_OBJECTID;
    StringBlockSink sink;
    const NTSTATUS status = PspQueryProcessCommandLineInto(task, &sink);
    if (NT_SUCCESS(status)) {
        STRING* s = sink.Take();
        // The text's own size (the room read into may be a byte larger);
        // kthreadd's keeps the room for its NUL.
        if (task != Kthreadd()) s->MaximumLength = s->Length;
        *out = s;
    }
    return status;
}

NTSTATUS PspQueryProcessCurrentDirectoryInto(void* task, TextSink* out) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!out) return STATUS_INVALID_PARAMETER_2;
    // A referenced copy: the fs_struct of an exiting task is freed under us.
    KernelPath pwd = {nullptr, nullptr};
    // A false result means no path was obtained, so this return has nothing to release.
    if (!HobixGetTaskPwd(task, &pwd)) {
        LogError("pst: ", "Invalid process 0x%px FS!\n", task);
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (!pwd.mnt) {
        LogError("pst: ", "Invalid process 0x%px pwd mount!\n", task);
        status = STATUS_INVALID_HANDLE;
    } else if (!pwd.dentry) {
        LogError("pst: ", "Invalid process 0x%px pwd dentry!\n", task);
        status = STATUS_INVALID_HANDLE;
    } else if (!GetPathFromPath(&pwd, out)) {
        LogError("pst: ", "Can't get full path for current directory of process 0x%px!\n", task);
        status = STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Reached from each branch above, including those where one half of the path is null, to drop
    // what the copy holds.
    PutPath(&pwd);
    return status;
}

NTSTATUS PspQueryProcessCurrentDirectory(void* task, STRING** out) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!out) return STATUS_INVALID_PARAMETER_2;
    if (*out) return STATUS_DUPLICATE_OBJECTID;
    StringBlockSink sink;
    const NTSTATUS status = PspQueryProcessCurrentDirectoryInto(task, &sink);
    if (NT_SUCCESS(status)) *out = sink.Take();
    return status;
}

NTSTATUS PspQueryProcessEnvironmentVariablesInto(void* task, TextSink* out) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!out) return STATUS_INVALID_PARAMETER_2;
    if (task == Kthreadd()) return STATUS_ENVIRONMENT_NOT_FOUND;
    void* mm = TakeMm(task);
    if (!mm) return STATUS_PROCESS_NO_MEMORY_MAP;
    const u64 start = ReadField<u64>(mm, KCONST(MmStructEnvStart));
    const u64 end = ReadField<u64>(mm, KCONST(MmStructEnvEnd));
    // From here the branches only set the status, so that the map is released in one place at the
    // end.
    NTSTATUS status = STATUS_SUCCESS;
    if (!start || !end) {
        status = STATUS_NOT_FOUND;
    } else if (end < start) {
        LogError("", "Process pid 0x%lx, envStart = 0x%px, envEnd = 0x%px\n", static_cast<unsigned long>(task::Pid(task)),
                 reinterpret_cast<void*>(start), reinterpret_cast<void*>(end));
        status = STATUS_INVALID_BUFFER_SIZE;
    } else if (end == start) {
        status = STATUS_ENVIRONMENT_NOT_FOUND;
    } else if (end - start > KCONST(ArgMax)) {
        LogError("", "Process pid 0x%lx, envStart = 0x%px, envEnd = 0x%px\n", static_cast<unsigned long>(task::Pid(task)),
                 reinterpret_cast<void*>(start), reinterpret_cast<void*>(end));
        status = STATUS_NAME_TOO_LONG;
    } else {
        // The limit is ArgMax rather than kLargestQueryText because this length is kept in 32
        // bits, not in a STRING's 16-bit field.
        const u32 size = static_cast<u32>(end - start);
        char* room = out->Reserve(size);
        if (!room) {
            status = STATUS_NO_MEMORY;
        } else if (ReadProcessMemory(task, start, room, size) != static_cast<int>(size)) {
            status = STATUS_ACCESS_VIOLATION;
        } else {
            out->Commit(size);
        }
    }
    PutMm(mm);
    return status;
}

NTSTATUS PspQueryProcessCommandLineAndEnvironmentInto(void* task, TextSink* commandLine, TextSink* environment,
                                                      bool currentMemory) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!commandLine) return STATUS_INVALID_PARAMETER_2;
    if (!environment) return STATUS_INVALID_PARAMETER_3;
    // From here on, each case that cannot be answered gives this same status, which sends the
    // caller to the two separate queries.
    if (task == Kthreadd() || !KernelImportTable[kKGetCmdline]) return STATUS_NOT_SUPPORTED;
    // The current task's map is its own to read; a new child's is the same
    // or a copy of it, with the same areas.
    if (currentMemory && !HobixSettledTaskMm(CurrentTask())) return STATUS_NOT_SUPPORTED;
    // The settled map is borrowed without a reference, the other is referenced; the release below
    // follows the same flag.
    void* mm = currentMemory ? HobixSettledTaskMm(task) : TakeMm(task);
    if (!mm) return STATUS_NOT_SUPPORTED;
    const u64 argStart = ReadField<u64>(mm, KCONST(MmStructArgStart));
    const u64 argEnd = ReadField<u64>(mm, KCONST(MmStructArgEnd));
    const u64 envStart = ReadField<u64>(mm, KCONST(MmStructEnvStart));
    const u64 envEnd = ReadField<u64>(mm, KCONST(MmStructEnvEnd));
    if (!currentMemory) PutMm(mm);
    // One read can serve both only if the environment starts exactly where the arguments end and
    // neither area is empty.
    if (!argStart || argEnd <= argStart || envStart != argEnd || envEnd <= envStart) return STATUS_NOT_SUPPORTED;
    const u64 argLength = argEnd - argStart;
    const u64 envLength = envEnd - envStart;
    const u64 largest = KCONST(ArgMax);
    if (argLength > kLargestQueryText || envLength > largest) return STATUS_NOT_SUPPORTED;
    const u32 total = static_cast<u32>(argLength + envLength);
    // The environment's room first holds both areas, arguments in front, and is compacted at the
    // end.
    char* room = environment->Reserve(total);
    if (!room) return STATUS_NOT_SUPPORTED;
    // Without forcing, as the environment's own query reads: where only a
    // forced read could get the arguments, the command line's query does.
    if (currentMemory) {
        // Reads through the current address space, which holds the same areas at the same
        // addresses. Any byte left uncopied gives up the short way.
        if (CopyFromUserMemory(room, reinterpret_cast<const void*>(argStart), total) != 0) return STATUS_NOT_SUPPORTED;
    } else if (ReadProcessMemory(task, argStart, room, total) != static_cast<int>(total)) {
        return STATUS_NOT_SUPPORTED;
    }
    // The kernel's command line (get_cmdline at the largest size): the
    // argument area, or up to its first NUL when its last byte is not one
    // (a retitled process), running on into the environment when there is
    // none in the area.
    u32 length = static_cast<u32>(argLength);
    // Take an area of 10 bytes. If byte 9 is NUL, all 10 are kept, NULs included. If it is not and
    // the first NUL is at index 4, the length is 4. With no NUL in the area the scan goes on, and
    // an environment starting with two letters and a NUL gives 12.
    if (room[length - 1] != '\0') {
        const u32 limit = static_cast<u32>(total < largest ? total : largest);
        u32 n = 0;
        while (n < length && room[n]) ++n;
        if (n == length)
            while (n < limit && room[n]) ++n;
        length = n;
    }
    // Zero arises when a retitled area starts with a NUL; the upper bound is needed because the
    // scan may have run far into the environment.
    if (length == 0 || length >= 65535) return STATUS_NOT_SUPPORTED;
    char* text = commandLine->Reserve(length);
    if (!text) return STATUS_NOT_SUPPORTED;
    // The arguments must be copied out before the move below overwrites them.
    __builtin_memcpy(text, room, length);
    commandLine->Commit(length);
    // Source and destination may overlap, hence memmove: with 10 argument bytes and 100 of
    // environment, bytes 10 to 109 move to 0 to 99. Nothing can fail after the first commit, so
    // both sinks are committed or neither is.
    __builtin_memmove(room, room + argLength, envLength);
    environment->Commit(static_cast<u32>(envLength));
    return STATUS_SUCCESS;
}

namespace {

// These two adapt the integer results to the callback form that GetPathFromUnreferenced takes.
bool SettledExePath(void* mm, KernelPath* path) { return HobixMmExePathRcu(mm, path) != 0; }
bool SettledPwd(void* task, KernelPath* path) { return HobixSettledTaskPwdRcu(task, path) != 0; }

}  // namespace

NTSTATUS PspQuerySettledTaskImageFileNameInto(void* task, TextSink* out) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!out) return STATUS_INVALID_PARAMETER_3;
    // Kernel threads go straight to the full query, which names kthreadd and refuses the rest.
    if (task != Kthreadd() && !IsKernelThread(task)) {
        if (void* mm = HobixSettledTaskMm(task))
            if (GetPathFromUnreferenced(SettledExePath, mm, out)) return STATUS_SUCCESS;
    }
    return PspQueryProcessImageFileNameInto(task, nullptr, out);
}

NTSTATUS PspQuerySettledTaskCurrentDirectoryInto(void* task, TextSink* out) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!out) return STATUS_INVALID_PARAMETER_2;
    // A failure here is not reported; the referenced query decides the final status.
    if (GetPathFromUnreferenced(SettledPwd, task, out)) return STATUS_SUCCESS;
    return PspQueryProcessCurrentDirectoryInto(task, out);
}

NTSTATUS PspQueryProcessEnvironmentVariables(void* task, u8** buffer, u32* length) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!buffer) return STATUS_INVALID_PARAMETER_2;
    if (!length) return STATUS_INVALID_PARAMETER_3;
    if (*buffer) return STATUS_DUPLICATE_OBJECTID;
    BlockSink sink;
    const NTSTATUS status = PspQueryProcessEnvironmentVariablesInto(task, &sink);
    // The outputs are set together on success. A failed memory read also zeroes the length, while
    // other failures leave both untouched.
    if (NT_SUCCESS(status)) {
        *length = sink.Length();
        *buffer = sink.Take();
    } else if (status == STATUS_ACCESS_VIOLATION) {
        *length = 0;
    }
    return status;
}

NTSTATUS PstTerminateProcessByPid(u32 pid) {
    if (pid == 1) {
        LogError("pst: ", "Process pid 0x%x can't be terminated!", pid);
        return STATUS_ACCESS_DENIED;
    }
    void* kthreadd = Kthreadd();
    if (kthreadd && pid == static_cast<u32>(task::Pid(kthreadd))) {
        // kthreadd is never looked up (no reference taken) and never signalled.
        LogError("pst: ", "Process pid 0x%x can't be terminated!", pid);
        return STATUS_ACCESS_DENIED;
    }
    typedef void* (*FindPidFn)(int, void*);
    typedef void* (*PidTaskFn)(void*, int);
    void* task = nullptr;
    // The pid structure and the task found from it are only guaranteed to exist inside this read
    // section, so the reference is taken before it ends.
    HobixRcuReadLock();
    void* pidStruct = KernelFn<FindPidFn>(kKFindPidNs)(static_cast<int>(pid),
                                                       reinterpret_cast<void*>(KernelImportTable[kKInitPidNs]));
    if (pidStruct) {
        // Looks up by thread group, and the check below confirms the id. The id of a thread that
        // does not lead its group therefore ends as not found.
        void* leader = KernelFn<PidTaskFn>(kKPidTask)(pidStruct, static_cast<int>(KCONST(pid_type_Tgid)));
        if (leader && static_cast<u32>(task::Tgid(leader)) == pid) {
            HobixGetTaskStruct(leader);
            task = leader;
        }
    }
    HobixRcuReadUnlock();
    if (!task) {
        LogError("pst: ", "Can't found process by pid 0x%x", pid);
        return STATUS_NOT_FOUND;
    }
    // Kernel threads ignore SIGKILL: refusing is the truthful answer.
    if (IsKernelThread(task)) {
        // The lookup's reference has to be dropped on this exit too.
        HobixPutTaskStruct(task);
        LogError("pst: ", "Process pid 0x%x can't be terminated!", pid);
        return STATUS_ACCESS_DENIED;
    }
    typedef int (*SendSigFn)(int, void*, int);
    // Signal 9 is SIGKILL, and the last argument marks it as sent by the kernel. The call does not
    // wait, so success does not mean that the process has already gone.
    KernelFn<SendSigFn>(kKSendSig)(9, task, 1);
    HobixPutTaskStruct(task);
    return STATUS_SUCCESS;
}

}  // namespace hobix
