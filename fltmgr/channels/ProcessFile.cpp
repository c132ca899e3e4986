/*
 * Lets a client hold a process by descriptor, read its number and wait for its exit.
 * CreateProcessFile ties a referenced struct pid to a "[vorn]" file; the ioctl copies out the
 * stored number, or looks up the group leader afresh and waits on gProcessExitWaitMap; release
 * drops the object. The struct pid can outlive the process, so a leader that is no longer found
 * means that it has exited.
 */
#include "ProcessFile.h"


#include "ChannelWaits.h"
#include "FileOperations.h"
#include "PortConnection.h"
#include "ProcessExitWaitMap.h"
#include "client/gazo_client.h"
#include "kernel/KernelFields.h"
#include "runtime/Exceptions.h"
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"
#include "runtime/UserCopy.h"
#include "runtime/UserEntryBoundary.h"

namespace hobix {

namespace {

// O_RDWR (0x2) together with O_CLOEXEC (0x80000).
constexpr int kOpenReadWriteCloseOnExec = 0x80002;

typedef void* (*GetTaskPidFn)(void* task, int type);
typedef void (*PutPidFn)(void* pid);
typedef void* (*PidTaskFn)(void* pid, int type);
typedef int (*AnonInodeGetfdFn)(const char* name, const void* fops, void* priv, int flags);

int TgidType() { return static_cast<int>(KCONST(pid_type_Tgid)); }

FileOperationsRecord gProcessFileOperations(FileOperationHandlers{
    nullptr, nullptr, reinterpret_cast<void*>(&ProcessFileIoctl), reinterpret_cast<void*>(&FileOpenNothing),
    reinterpret_cast<void*>(&ProcessFileRelease)});

void DropProcessFile(ProcessFile* object) {
    if (__atomic_sub_fetch(&object->referenceCount, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (object->pid) KernelFn<PutPidFn>(kKPutPid)(object->pid);
    MemFree(object);
}

// The import slot holds the address of the kernel's pointer variable, hence the extra load to get
// the task.
void* Kthreadd() { return *reinterpret_cast<void**>(BaseImportTable[kBaseKthreaddTask]); }

// The thread-group leader behind the file's pid, referenced; NULL once the
// process has been reaped.
void* ReferenceLeader(const ProcessFile* object) {
    void* kthreadd = Kthreadd();
    if (kthreadd && object->number == task::Tgid(kthreadd)) {
        HobixGetTaskStruct(kthreadd);
        return kthreadd;
    }
    // The task that pid_task returns is only sure to exist inside this read section, so its
    // reference is taken before the unlock.
    HobixRcuReadLock();
    void* task = KernelFn<PidTaskFn>(kKPidTask)(object->pid, TgidType());
    if (task && task::Tgid(task) == object->number)
        HobixGetTaskStruct(task);
    else
        task = nullptr;
    HobixRcuReadUnlock();
    return task;
}

long WaitForExit(ProcessFile* object, unsigned long argument) {
    const long ticks = WaitUnitsToTicks(static_cast<u32>(argument));
    void* task = ReferenceLeader(object);
    // A reaped process has exited: that is the answer the caller asked for.
    if (!task) return 0;
    // The task reference is held for the whole wait because the map examines the task. A timeout,
    // -62, is an ordinary answer and is not logged below.
    const long result = ProcessExitWaitMap::WaitForProcessExit(&gProcessExitWaitMap, &object->number, task, ticks);
    HobixPutTaskStruct(task);
    if (result < 0 && result != -62)
        LogError("pidfd: ", "Wait for task pid 0x%x failed with error 0x%x\n", static_cast<u32>(object->number),
                 static_cast<u32>(result));
    return result;
}

}  // namespace

NTSTATUS CreateProcessFile(void* task, u64* descriptor) {
    // get_task_pid returns a reference. It is put back by hand until the object exists; after that
    // DropProcessFile gives it up together with the memory.
    void* pid = task ? KernelFn<GetTaskPidFn>(kKGetTaskPid)(task, TgidType()) : nullptr;
    if (!pid) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto* object = static_cast<ProcessFile*>(MemAllocZeroed(sizeof(ProcessFile)));
    if (!object) {
        KernelFn<PutPidFn>(kKPutPid)(pid);
        return STATUS_UNSUCCESSFUL;
    }
    object->referenceCount = 1;
    object->pid = pid;
    object->number = task::Tgid(task);
    // On success the reference belongs to the file, and another thread may close the descriptor at
    // once, so the object is not touched again. On failure no release will run, and the object is
    // dropped here.
    const int fd = KernelFn<AnonInodeGetfdFn>(kKAnonInodeGetfd)("[vorn]", gProcessFileOperations.Get(), object,
                                                               kOpenReadWriteCloseOnExec);
    if (fd < 0) {
        DropProcessFile(object);
        return STATUS_UNSUCCESSFUL;
    }
    *descriptor = static_cast<u64>(fd);
    return 0;
}

int ProcessFileRelease(void*, void* file) {
    auto* object = static_cast<ProcessFile*>(FilePrivateData(file));
    if (object) DropProcessFile(object);
    return 0;
}

// The kernel holds the file open during an ioctl, so the object cannot be released under a waiting
// thread.
long ProcessFileIoctl(void* file, unsigned int command, unsigned long argument) {
    auto* object = static_cast<ProcessFile*>(FilePrivateData(file));
    if (!object || !object->pid) return -22;
    return UserEntryBoundary("afile: ", "Ioctl", [&]() -> long {
        switch (command) {
        case GAZO_IOCTL_PROCESS_PID: {
            // Served from the stored number, so it still works after the process has gone.
            const u32 number = static_cast<u32>(object->number);
            CopyToUserMemoryOrThrow(reinterpret_cast<void*>(argument), &number, sizeof(number));
            return 0;
        }
        case GAZO_IOCTL_PROCESS_WAIT:
            return WaitForExit(object, argument);
        default:
            return -22;
        }
    });
}

}  // namespace hobix
