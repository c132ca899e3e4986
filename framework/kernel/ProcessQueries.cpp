#include "ProcessQueries.h"

#include <string>

#include "KernelFields.h"
#include "PathServices.h"
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"
#include "runtime/NtStatus.h"

namespace hobix {

namespace {


const char kKthreaddName[] = "kthreadd";
constexpr u32 kKthreaddLength = 8;

void* Kthreadd() { return *reinterpret_cast<void**>(BaseImportTable[kBaseKthreaddTask]); }

void* TakeMm(void* task) { return KernelFn<void* (*)(void*)>(kKGetTaskMm)(task); }
void PutMm(void* mm) { KernelFn<void (*)(void*)>(kKMmput)(mm); }
void PutFile(void* file) { KernelFn<void (*)(void*)>(kKFput)(file); }
void PutPath(KernelPath* path) { KernelFn<void (*)(KernelPath*)>(kKPathPut)(path); }

// Reads another process's memory; the count of bytes read.
int ReadProcessMemory(void* task, u64 address, void* buffer, u32 length) {
    typedef int (*AccessFn)(void*, unsigned long, void*, int, unsigned int);
    return BaseFn<AccessFn>(kBaseAccessProcessVm)(task, address, buffer, static_cast<int>(length), 0);
}

// One block: header, then text; MaximumLength may leave room for a NUL.
STRING* NewString(const char* text, u32 length, u32 maximumLength) {
    STRING* s = static_cast<STRING*>(MemAlloc(sizeof(STRING) + maximumLength));
    if (!s) return nullptr;
    s->Length = static_cast<u16>(length);
    s->MaximumLength = static_cast<u16>(maximumLength);
    s->Buffer = reinterpret_cast<char*>(s + 1);
    if (text) __builtin_memcpy(s->Buffer, text, length);
    if (maximumLength > length) s->Buffer[length] = '\0';
    return s;
}

NTSTATUS StringResult(const std::string& text, STRING** out) {
    if (text.size() > kLargestQueryText) return STATUS_NAME_TOO_LONG;
    const u32 length = static_cast<u32>(text.size());
    STRING* s = NewString(text.data(), length, length);
    if (!s) return STATUS_NO_MEMORY;
    *out = s;
    return STATUS_SUCCESS;
}

bool IsKernelThread(void* task) { return task::Flags(task) & task::KernelThreadFlag(); }

// The argument area's length and one byte, at most the largest command line.
u32 CommandLineBufferSize(void* task, u32 largest) {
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
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!file) return STATUS_INVALID_PARAMETER_2;
    if (*file) return STATUS_DUPLICATE_OBJECTID;
    void* mm = TakeMm(task);
    if (!mm) return STATUS_PROCESS_NO_MEMORY_MAP;
    // The kernel's getter takes the reference only on a live file that is
    // still the map's executable; a bare increment could revive one being freed.
    void* exe = HobixGetMmExeFile(mm);
    PutMm(mm);
    if (!exe) return STATUS_OBJECT_NAME_NOT_FOUND;
    *file = exe;
    return STATUS_SUCCESS;
}

NTSTATUS PspQueryProcessImageFileName(void* task, void* file, STRING** out) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!out) return STATUS_INVALID_PARAMETER_3;
    if (*out) return STATUS_DUPLICATE_OBJECTID;
    if (!file && task == Kthreadd()) {
        STRING* s = NewString(kKthreaddName, kKthreaddLength, kKthreaddLength);
        if (!s) return STATUS_NO_MEMORY;
        *out = s;
        return STATUS_SUCCESS;
    }
    if (!file && IsKernelThread(task)) {
        LogError("pst: ", "Trying to get system thread 0x%px file pointer!\n", task);
        return STATUS_NOT_SUPPORTED;
    }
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
    NTSTATUS status;
    try {
        std::string path;
        if (!GetPathFromPath(FieldAddress<KernelPath>(file, KCONST(FileFPath)), &path)) {
            LogError("pst: ", "Can't get full path for file 0x%px!\n", file);
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else {
            status = StringResult(path, out);
        }
    } catch (...) {
        status = STATUS_NO_MEMORY;
    }
    if (referenced) PutFile(referenced);
    return status;
}

NTSTATUS PspQueryProcessCommandLine(void* task, STRING** out) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!out) return STATUS_INVALID_PARAMETER_2;
    if (*out) return STATUS_DUPLICATE_OBJECTID;
    if (task == Kthreadd()) {
        STRING* s = NewString(kKthreaddName, kKthreaddLength, kKthreaddLength + 1);
        if (!s) return STATUS_NO_MEMORY;
        *out = s;
        return STATUS_SUCCESS;
    }
    if (KernelImportTable[kKGetCmdline]) {
        typedef int (*GetCmdlineFn)(void*, char*, int);
        // A buffer of the argument area's size and one byte more, so that
        // every process creation does not map the largest one (ARG_MAX,
        // virtual memory); a full buffer may have been cut short (an
        // overwritten area continues into the environment) and is read
        // again at the largest size.
        const u32 largest = static_cast<u32>(KCONST(ArgMax));
        u32 size = CommandLineBufferSize(task, largest);
        char* work = static_cast<char*>(MemAlloc(size));
        if (!work) return STATUS_NO_MEMORY;
        int n = KernelFn<GetCmdlineFn>(kKGetCmdline)(task, work, static_cast<int>(size));
        if (n == static_cast<int>(size) && size < largest) {
            MemFree(work);
            size = largest;
            work = static_cast<char*>(MemAlloc(size));
            if (!work) return STATUS_NO_MEMORY;
            n = KernelFn<GetCmdlineFn>(kKGetCmdline)(task, work, static_cast<int>(size));
        }
        NTSTATUS status = STATUS_SUCCESS;
        if (n <= 0) {
            status = STATUS_INVALID_BUFFER_SIZE;
        } else if (n >= 65535) {
            status = STATUS_NAME_TOO_LONG;
        } else {
            STRING* s = NewString(work, static_cast<u32>(n), static_cast<u32>(n));
            if (s) *out = s;
            else status = STATUS_NO_MEMORY;
        }
        MemFree(work);
        return status;
    }
    void* mm = TakeMm(task);
    if (!mm) return STATUS_PROCESS_NO_MEMORY_MAP;
    const u64 start = ReadField<u64>(mm, KCONST(MmStructArgStart));
    const u64 end = ReadField<u64>(mm, KCONST(MmStructArgEnd));
    PutMm(mm);
    if (!start || !end) return STATUS_NOT_FOUND;
    if (start >= end) return STATUS_INVALID_BUFFER_SIZE;
    if (end - start > kLargestQueryText) return STATUS_NAME_TOO_LONG;
    const u32 length = static_cast<u32>(end - start);
    STRING* s = NewString(nullptr, length, length);
    if (!s) return STATUS_NO_MEMORY;
    if (ReadProcessMemory(task, start, s->Buffer, length) != static_cast<int>(length)) {
        MemFree(s);
        *out = nullptr;
        return STATUS_ACCESS_VIOLATION;
    }
    *out = s;
    return STATUS_SUCCESS;
}

NTSTATUS PspQueryProcessCurrentDirectory(void* task, STRING** out) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!out) return STATUS_INVALID_PARAMETER_2;
    if (*out) return STATUS_DUPLICATE_OBJECTID;
    // A referenced copy: the fs_struct of an exiting task is freed under us.
    KernelPath pwd = {nullptr, nullptr};
    if (!HobixGetTaskPwd(task, &pwd)) {
        LogError("pst: ", "Invalid process 0x%px FS!\n", task);
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status;
    if (!pwd.mnt) {
        LogError("pst: ", "Invalid process 0x%px pwd mount!\n", task);
        status = STATUS_INVALID_HANDLE;
    } else if (!pwd.dentry) {
        LogError("pst: ", "Invalid process 0x%px pwd dentry!\n", task);
        status = STATUS_INVALID_HANDLE;
    } else {
        try {
            std::string path;
            if (!GetPathFromPath(&pwd, &path)) {
                LogError("pst: ", "Can't get full path for current directory of process 0x%px!\n", task);
                status = STATUS_OBJECT_NAME_NOT_FOUND;
            } else {
                status = StringResult(path, out);
            }
        } catch (...) {
            status = STATUS_NO_MEMORY;
        }
    }
    PutPath(&pwd);
    return status;
}

NTSTATUS PspQueryProcessEnvironmentVariables(void* task, u8** buffer, u32* length) {
    if (!task) return STATUS_INVALID_PARAMETER_1;
    if (!buffer) return STATUS_INVALID_PARAMETER_2;
    if (!length) return STATUS_INVALID_PARAMETER_3;
    if (*buffer) return STATUS_DUPLICATE_OBJECTID;
    if (task == Kthreadd()) return STATUS_ENVIRONMENT_NOT_FOUND;
    void* mm = TakeMm(task);
    if (!mm) return STATUS_PROCESS_NO_MEMORY_MAP;
    const u64 start = ReadField<u64>(mm, KCONST(MmStructEnvStart));
    const u64 end = ReadField<u64>(mm, KCONST(MmStructEnvEnd));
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
        const u32 size = static_cast<u32>(end - start);
        u8* block = static_cast<u8*>(MemAlloc(size));
        if (!block) {
            status = STATUS_NO_MEMORY;
        } else if (ReadProcessMemory(task, start, block, size) != static_cast<int>(size)) {
            MemFree(block);
            *buffer = nullptr;
            *length = 0;
            status = STATUS_ACCESS_VIOLATION;
        } else {
            *buffer = block;
            *length = size;
        }
    }
    PutMm(mm);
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
    HobixRcuReadLock();
    void* pidStruct = KernelFn<FindPidFn>(kKFindPidNs)(static_cast<int>(pid),
                                                       reinterpret_cast<void*>(KernelImportTable[kKInitPidNs]));
    if (pidStruct) {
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
        HobixPutTaskStruct(task);
        LogError("pst: ", "Process pid 0x%x can't be terminated!", pid);
        return STATUS_ACCESS_DENIED;
    }
    typedef int (*SendSigFn)(int, void*, int);
    KernelFn<SendSigFn>(kKSendSig)(9, task, 1);
    HobixPutTaskStruct(task);
    return STATUS_SUCCESS;
}

}  // namespace hobix
