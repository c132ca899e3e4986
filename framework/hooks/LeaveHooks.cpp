// The release of the targets that hooks left in ftrace's filter at unload,
// at its end or in a kernel thread beside it.
#include "LeaveHooks.h"

#include "SharedFtraceOps.h"
#include "kernel/Dispatcher.h"
#include "kernel/Scheduler.h"
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"
#include "runtime/cxxrt/CxxRuntime.h"

namespace hobix {

namespace {

typedef void* (*KthreadCreateFn)(int (*)(void*), void*, int, const char*, ...);
typedef int (*KthreadStopFn)(void*);
typedef void (*SchedSetFifoLowFn)(void*);

// The thread of a release begun; its task is referenced until it is reaped.
struct BackgroundRelease {
    void* task;
    EventObject ended;
};
BackgroundRelease gRelease;

void ReleaseLeftTargetsNow() {
    LivePatchMutexGuard guard;
    ReleaseLeftTargets();
}

int ReleaseThread(void*) {
    CxxEntryScope scope;
    ReleaseLeftTargetsNow();
    SetEvent(&gRelease.ended);
    return 0;
}

// Waits for the thread's end and for its task to have left module code.
void ReapReleaseThread() {
    if (!gRelease.task) return;
    // A stray wake-up ends a wait early: only the event counts.
    while (WaitForSingleObject(&gRelease.ended.Header, kWaitForever, IdleSleepState()) < 0) {
    }
    KernelFn<KthreadStopFn>(kKKthreadStop)(gRelease.task);
    HobixPutTaskStruct(gRelease.task);
    gRelease.task = nullptr;
}

}  // namespace

void BeginReleasingLeftHooks() {
    if (gRelease.task) return;
    {
        LivePatchMutexGuard guard;
        if (!OnlyLeftTargetsRemain()) return;
    }
    InitializeEvent(&gRelease.ended, false, false);
    void* task = KernelFn<KthreadCreateFn>(kKKthreadCreate)(ReleaseThread, nullptr, -1, "gazo_unhook");
    if (!task || reinterpret_cast<uptr>(task) >= static_cast<uptr>(-4095l)) {
        LogWarning("livepatch: ", "Can't start the release of left ftrace targets (0x%px): released at the end\n",
                   task);
        return;
    }
    HobixGetTaskStruct(task);
    // Its filter change and its wakes from ftrace's waits would otherwise
    // queue behind every runnable task of the load the unload runs under.
    if (const uptr boost = KernelImportTable[kKSchedSetFifoLow]) reinterpret_cast<SchedSetFifoLowFn>(boost)(task);
    gRelease.task = task;
    WakeUpTask(task);
}

void ReleaseLeftHooks() {
    ReapReleaseThread();
    ReleaseLeftTargetsNow();
}

}  // namespace hobix
