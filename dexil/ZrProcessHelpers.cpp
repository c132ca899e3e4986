/*
 * Copies a counted string, and maps a pid to its thread-group id by reading integers out of the
 * kernel's task structure at offsets taken from the kernel constants. The lookup holds a reference
 * on the task while it reads and drops it afterwards.
 */
#include "ZrProcessHelpers.h"

#include "runtime/NtStatus.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "runtime/KernelWrappers.h"

using hobix::BaseImportTable;
using hobix::KernelFn;

namespace {
typedef void* (*FindPidNsFn)(int nr, void* ns);
typedef void* (*PidTaskFn)(void* pid, int type);
constexpr int kPidTypePid = 0;

s32 ReadTaskInt(void* task, u64 offset) {
    s32 value;
    __builtin_memcpy(&value, static_cast<u8*>(task) + offset, sizeof(value));
    return value;
}
}  // namespace

NTSTATUS ZrCopyString(const STRING* source, STRING* dest) {
    RtlCopyString(dest, source);
    return STATUS_SUCCESS;
}

u32 ZrGetTgidByPid(u64 pid) {
    if (pid == 0) return 0;
    void* task = nullptr;
    // The import is the address of the kernel's pointer variable, hence the extra dereference to
    // reach the task.
    void* kthreadd = *reinterpret_cast<void**>(BaseImportTable[hobix::kBaseKthreaddTask]);
    if (kthreadd && static_cast<u64>(ReadTaskInt(kthreadd, KCONST(TaskStructPid))) == pid) {
        task = kthreadd;
        HobixGetTaskStruct(task);
    } else {
        HobixRcuReadLock();
        void* initNs = reinterpret_cast<void*>(hobix::KernelImportTable[hobix::kKInitPidNs]);
        void* found = KernelFn<FindPidNsFn>(hobix::kKFindPidNs)(static_cast<int>(pid), initNs);
        if (found) task = KernelFn<PidTaskFn>(hobix::kKPidTask)(found, kPidTypePid);
        // Must happen before the RCU unlock: after it, an exiting task could be freed before its
        // tgid is read.
        if (task) HobixGetTaskStruct(task);
        HobixRcuReadUnlock();
    }
    if (!task) return 0;
    u32 tgid = static_cast<u32>(ReadTaskInt(task, KCONST(TaskStructTgid)));
    HobixPutTaskStruct(task);
    return tgid;
}
