#include "ProcessQueries.h"

#include <string>

#include "KernelFields.h"
#include "PathServices.h"
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"

namespace hobix {

namespace {

constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kAccessViolation = static_cast<NTSTATUS>(0xC0000005);
constexpr NTSTATUS kInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
constexpr NTSTATUS kNoMemory = static_cast<NTSTATUS>(0xC0000017);
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS kNameNotFound = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS kNameTooLong = static_cast<NTSTATUS>(0xC0000106);
constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BB);
constexpr NTSTATUS kInvalidParameter1 = static_cast<NTSTATUS>(0xC00000EF);
constexpr NTSTATUS kInvalidParameter2 = static_cast<NTSTATUS>(0xC00000F0);
constexpr NTSTATUS kInvalidParameter3 = static_cast<NTSTATUS>(0xC00000F1);
constexpr NTSTATUS kInvalidBufferSize = static_cast<NTSTATUS>(0xC0000206);
constexpr NTSTATUS kNotFound = static_cast<NTSTATUS>(0xC0000225);
constexpr NTSTATUS kNoMm = static_cast<NTSTATUS>(0xC0000272);
constexpr NTSTATUS kNotFoundEnvironment = static_cast<NTSTATUS>(0xC0000283);
constexpr NTSTATUS kAlreadySet = static_cast<NTSTATUS>(0xC0000718);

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
    if (text.size() > kLargestQueryText) return kNameTooLong;
    const u32 length = static_cast<u32>(text.size());
    STRING* s = NewString(text.data(), length, length);
    if (!s) return kNoMemory;
    *out = s;
    return kSuccess;
}

bool IsKernelThread(void* task) { return task::Flags(task) & task::kKernelThreadFlag; }

}  // namespace

NTSTATUS PsReferenceProcessFilePointer(void* task, void** file) {
    if (!task) return kInvalidParameter1;
    if (!file) return kInvalidParameter2;
    if (*file) return kAlreadySet;
    void* mm = TakeMm(task);
    if (!mm) return kNoMm;
    // The kernel's getter takes the reference only on a live file that is
    // still the map's executable; a bare increment could revive one being freed.
    void* exe = HobixGetMmExeFile(mm);
    PutMm(mm);
    if (!exe) return kNameNotFound;
    *file = exe;
    return kSuccess;
}

NTSTATUS PspQueryProcessImageFileName(void* task, void* file, STRING** out) {
    if (!task) return kInvalidParameter1;
    if (!out) return kInvalidParameter3;
    if (*out) return kAlreadySet;
    if (!file && task == Kthreadd()) {
        STRING* s = NewString(kKthreaddName, kKthreaddLength, kKthreaddLength);
        if (!s) return kNoMemory;
        *out = s;
        return kSuccess;
    }
    if (!file && IsKernelThread(task)) {
        LogError("pst: ", "Trying to get system thread 0x%px file pointer!\n", task);
        return kNotSupported;
    }
    void* referenced = nullptr;
    if (!file) {
        const NTSTATUS status = PsReferenceProcessFilePointer(task, &referenced);
        if (status != kSuccess) {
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
            status = kNameNotFound;
        } else {
            status = StringResult(path, out);
        }
    } catch (...) {
        status = kNoMemory;
    }
    if (referenced) PutFile(referenced);
    return status;
}

NTSTATUS PspQueryProcessCommandLine(void* task, STRING** out) {
    if (!task) return kInvalidParameter1;
    if (!out) return kInvalidParameter2;
    if (*out) return kAlreadySet;
    if (task == Kthreadd()) {
        STRING* s = NewString(kKthreaddName, kKthreaddLength, kKthreaddLength + 1);
        if (!s) return kNoMemory;
        *out = s;
        return kSuccess;
    }
    if (KernelImportTable[kKGetCmdline]) {
        typedef int (*GetCmdlineFn)(void*, char*, int);
        const u32 size = static_cast<u32>(KCONST(ArgMax));
        char* work = static_cast<char*>(MemAlloc(size));
        if (!work) return kNoMemory;
        const int n = KernelFn<GetCmdlineFn>(kKGetCmdline)(task, work, static_cast<int>(size));
        NTSTATUS status = kSuccess;
        if (n <= 0) {
            status = kInvalidBufferSize;
        } else if (n >= 65535) {
            status = kNameTooLong;
        } else {
            STRING* s = NewString(work, static_cast<u32>(n), static_cast<u32>(n));
            if (s) *out = s;
            else status = kNoMemory;
        }
        MemFree(work);
        return status;
    }
    void* mm = TakeMm(task);
    if (!mm) return kNoMm;
    const u64 start = ReadField<u64>(mm, KCONST(MmStructArgStart));
    const u64 end = ReadField<u64>(mm, KCONST(MmStructArgEnd));
    PutMm(mm);
    if (!start || !end) return kNotFound;
    if (start >= end) return kInvalidBufferSize;
    if (end - start > kLargestQueryText) return kNameTooLong;
    const u32 length = static_cast<u32>(end - start);
    STRING* s = NewString(nullptr, length, length);
    if (!s) return kNoMemory;
    if (ReadProcessMemory(task, start, s->Buffer, length) != static_cast<int>(length)) {
        MemFree(s);
        *out = nullptr;
        return kAccessViolation;
    }
    *out = s;
    return kSuccess;
}

NTSTATUS PspQueryProcessCurrentDirectory(void* task, STRING** out) {
    if (!task) return kInvalidParameter1;
    if (!out) return kInvalidParameter2;
    if (*out) return kAlreadySet;
    // A referenced copy: the fs_struct of an exiting task is freed under us.
    KernelPath pwd = {nullptr, nullptr};
    if (!HobixGetTaskPwd(task, &pwd)) {
        LogError("pst: ", "Invalid process 0x%px FS!\n", task);
        return kInvalidHandle;
    }
    NTSTATUS status;
    if (!pwd.mnt) {
        LogError("pst: ", "Invalid process 0x%px pwd mount!\n", task);
        status = kInvalidHandle;
    } else if (!pwd.dentry) {
        LogError("pst: ", "Invalid process 0x%px pwd dentry!\n", task);
        status = kInvalidHandle;
    } else {
        try {
            std::string path;
            if (!GetPathFromPath(&pwd, &path)) {
                LogError("pst: ", "Can't get full path for current directory of process 0x%px!\n", task);
                status = kNameNotFound;
            } else {
                status = StringResult(path, out);
            }
        } catch (...) {
            status = kNoMemory;
        }
    }
    PutPath(&pwd);
    return status;
}

NTSTATUS PspQueryProcessEnvironmentVariables(void* task, u8** buffer, u32* length) {
    if (!task) return kInvalidParameter1;
    if (!buffer) return kInvalidParameter2;
    if (!length) return kInvalidParameter3;
    if (*buffer) return kAlreadySet;
    if (task == Kthreadd()) return kNotFoundEnvironment;
    void* mm = TakeMm(task);
    if (!mm) return kNoMm;
    const u64 start = ReadField<u64>(mm, KCONST(MmStructEnvStart));
    const u64 end = ReadField<u64>(mm, KCONST(MmStructEnvEnd));
    NTSTATUS status = kSuccess;
    if (!start || !end) {
        status = kNotFound;
    } else if (end < start) {
        LogError("", "Process pid 0x%lx, envStart = 0x%px, envEnd = 0x%px\n", static_cast<unsigned long>(task::Pid(task)),
                 reinterpret_cast<void*>(start), reinterpret_cast<void*>(end));
        status = kInvalidBufferSize;
    } else if (end == start) {
        status = kNotFoundEnvironment;
    } else if (end - start > KCONST(ArgMax)) {
        LogError("", "Process pid 0x%lx, envStart = 0x%px, envEnd = 0x%px\n", static_cast<unsigned long>(task::Pid(task)),
                 reinterpret_cast<void*>(start), reinterpret_cast<void*>(end));
        status = kNameTooLong;
    } else {
        const u32 size = static_cast<u32>(end - start);
        u8* block = static_cast<u8*>(MemAlloc(size));
        if (!block) {
            status = kNoMemory;
        } else if (ReadProcessMemory(task, start, block, size) != static_cast<int>(size)) {
            MemFree(block);
            *buffer = nullptr;
            *length = 0;
            status = kAccessViolation;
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
        return kAccessDenied;
    }
    void* kthreadd = Kthreadd();
    if (kthreadd && pid == static_cast<u32>(task::Pid(kthreadd))) {
        // kthreadd is never looked up (no reference taken) and never signalled.
        LogError("pst: ", "Process pid 0x%x can't be terminated!", pid);
        return kAccessDenied;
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
        return kNotFound;
    }
    // Kernel threads ignore SIGKILL: refusing is the truthful answer.
    if (IsKernelThread(task)) {
        HobixPutTaskStruct(task);
        LogError("pst: ", "Process pid 0x%x can't be terminated!", pid);
        return kAccessDenied;
    }
    typedef int (*SendSigFn)(int, void*, int);
    KernelFn<SendSigFn>(kKSendSig)(9, task, 1);
    HobixPutTaskStruct(task);
    return kSuccess;
}

}  // namespace hobix
