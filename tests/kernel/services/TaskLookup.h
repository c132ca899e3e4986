// Test helper: a referenced task by pid in the initial pid namespace.
#pragma once
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"

namespace ktest {

inline void* ReferenceTaskByPid(u32 pid) {
    typedef void* (*FindPidFn)(int, void*);
    typedef void* (*PidTaskFn)(void*, int);
    void* task = nullptr;
    HobixRcuReadLock();
    void* p = hobix::KernelFn<FindPidFn>(hobix::kKFindPidNs)(
        static_cast<int>(pid), reinterpret_cast<void*>(hobix::KernelImportTable[hobix::kKInitPidNs]));
    if (p) task = hobix::KernelFn<PidTaskFn>(hobix::kKPidTask)(p, 0 /* PIDTYPE_PID */);
    if (task) HobixGetTaskStruct(task);
    HobixRcuReadUnlock();
    return task;
}

}  // namespace ktest
