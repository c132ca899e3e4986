// The tracker's hooks on the kernel: the exec system calls and the kernel's
// own exec (user-mode helpers), the fork path and the task-exit path. Each
// body calls the kernel's function whatever happens to the tracking: it
// catches everything itself, and a failure before the call still makes it.
#include "PstHooks.h"

#include "../ZrMemory.h"
#include "runtime/NtStatus.h"
#include "../workqueue/WorkQueue.h"
#include "PstNotify.h"
#include "PstObjects.h"
#include "PstStartup.h"
#include "PstTask.h"
#include "hooks/CallOriginal.h"
#include "hooks/FtraceHook.h"
#include "hooks/HookHandler.h"
#include "hooks/LeaveHooks.h"
#include "hooks/LivePatchHelper.h"
#include "runtime/CpuState.h"
#include "runtime/Exceptions.h"
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"

using hobix::CallOriginal;
using hobix::FtraceHook;
using hobix::HookHolder;

namespace {

constexpr u64 kCloneThread = 0x10000;
constexpr long kAccessError = -13;

// In this order: execve, compat execve, execveat, compat execveat, fork,
// exit; then the kernel's own exec.
HookHolder gExecveHolder;
HookHolder gCompatExecveHolder;
HookHolder gExecveatHolder;
HookHolder gCompatExecveatHolder;
HookHolder gForkHolder;
HookHolder gExitHolder;
HookHolder gKernelExecveHolder;

HookHolder* const gHolders[] = {&gExecveHolder,   &gCompatExecveHolder, &gExecveatHolder,    &gCompatExecveatHolder,
                                &gForkHolder,     &gExitHolder,         &gKernelExecveHolder};

bool SleepingAllowed() { return hobix::InterruptsEnabled() && HobixPreemptCount() == 0; }

// After a successful exec of the current task: its old thread and process
// are gone and it is a new process of its own. False: a registration
// refused it.
bool ReportExec(u32 oldTid, u32 tgid) {
    void* task = PstpCurrentTask();
    PstExitThreadAndProcessNotify(oldTid, tgid);
    if (PstCreateProcessAndThreadNotifyCb(tgid, task, false) < 0) {
        PstpKillTask(task);
        return false;
    }
    return true;
}

// Each body keeps its own exception boundary: the tracker's work is caught
// where it happens, and the kernel function is always called exactly once.
template <HookHolder& Holder, typename... A>
long ExecBody(A... args) noexcept {
    u32 tid = 0, tgid = 0;
    try {
        PST_TASK_FACTS facts;
        PstpReadTaskIds(PstpCurrentTask(), &facts);
        tid = facts.Pid;
        tgid = facts.Tgid;
    } catch (...) {
    }
    long result = CallOriginal<long>(Holder, args...);
    if (result != 0 || tgid == 0) return result;
    try {
        if (!ReportExec(tid, tgid)) result = kAccessError;
    } catch (...) {
        LogError("DEXIL: ", "exec of %u not tracked: exception in the tracker\n", tgid);
    }
    return result;
}

long ExecveBody(void* regs) noexcept { return ExecBody<gExecveHolder>(regs); }
long CompatExecveBody(void* regs) noexcept { return ExecBody<gCompatExecveHolder>(regs); }
long ExecveatBody(void* regs) noexcept { return ExecBody<gExecveatHolder>(regs); }
long CompatExecveatBody(void* regs) noexcept { return ExecBody<gCompatExecveatHolder>(regs); }
int KernelExecveBody(const char* filename, const char* const* argv, const char* const* envp) noexcept {
    return static_cast<int>(ExecBody<gKernelExecveHolder>(filename, argv, envp));
}

void ForkBody(void* child, unsigned long cloneFlags) noexcept {
    CallOriginal<void>(gForkHolder, child, cloneFlags);
    try {
        PST_TASK_FACTS childFacts;
        PstpReadTaskIds(child, &childFacts);
        void* caller = PstpCurrentTask();
        PST_TASK_FACTS callerFacts;
        PstpReadTaskIds(caller, &callerFacts);
        void* kthreadd = PstpKthreadParent();
        // Kernel threads by their own flag: a user-mode helper is started
        // by a kernel worker but is a process.
        if (childFacts.Flags & PstTaskKthreadFlag()) {
            PstCreateThreadNotifyCb(kthreadd, child);
        } else if (cloneFlags & kCloneThread) {
            PstCreateThreadNotifyCb(callerFacts.GroupLeader, child);
        } else {
            u32 creator = callerFacts.Tgid;
            if ((callerFacts.Flags & PstTaskKthreadFlag()) && kthreadd) {
                PST_TASK_FACTS k;
                PstpReadTaskIds(kthreadd, &k);
                creator = k.Tgid;
            }
            if (PstCreateProcessAndThreadNotifyCb(creator, child, true) < 0)
                PstpKillTask(child);  // before it runs any code of its own
        }
    } catch (...) {
        LogError("DEXIL: ", "fork not tracked: exception in the tracker\n");
    }
}

// An exit seen with interrupts or preemption disabled: reported from a
// worker, so that the caller's state is never changed.
struct PstDeferredExit {
    WQ_ITEM Item;
    u32 Tid;
    u32 Tgid;
    bool LastThread;
};

void ReportExit(u32 tid, u32 tgid, bool lastThread) {
    if (lastThread)
        PstExitLastThreadNotify(tid, tgid);
    else
        PstExitThreadNotify(tid);
}

void DeferredExitWorker(WQ_ITEM* item, void*) {
    auto* work = CONTAINING_RECORD(item, PstDeferredExit, Item);
    try {
        ReportExit(work->Tid, work->Tgid, work->LastThread);
    } catch (...) {
    }
    hobix::MemFree(work);
}

void ExitBody(void* task) noexcept {
    try {
        if (task) {
            PST_TASK_FACTS facts;
            PstpReadTaskIds(task, &facts);
            const bool last = facts.LiveThreads == 0;
            if (SleepingAllowed()) {
                ReportExit(facts.Pid, facts.Tgid, last);
            } else {
                auto* work = static_cast<PstDeferredExit*>(ZrAllocNoWaitZeroed(sizeof(PstDeferredExit)));
                if (work) {
                    work->Tid = facts.Pid;
                    work->Tgid = facts.Tgid;
                    work->LastThread = last;
                    if (WqQueueWorkItem(&work->Item, PstGlobals.CtrlHandle, DeferredExitWorker, 1, nullptr) < 0)
                        hobix::MemFree(work);
                }
            }
        }
    } catch (...) {
        LogError("DEXIL: ", "exit not tracked: exception in the tracker\n");
    }
    CallOriginal<void>(gExitHolder, task);
}

using ExecveHandler = hobix::HookHandler<gExecveHolder, ExecveBody>;
using CompatExecveHandler = hobix::HookHandler<gCompatExecveHolder, CompatExecveBody>;
using ExecveatHandler = hobix::HookHandler<gExecveatHolder, ExecveatBody>;
using CompatExecveatHandler = hobix::HookHandler<gCompatExecveatHolder, CompatExecveatBody>;
using KernelExecveHandler = hobix::HookHandler<gKernelExecveHolder, KernelExecveBody>;
using ForkHandler = hobix::HookHandler<gForkHolder, ForkBody>;
using ExitHandler = hobix::HookHandler<gExitHolder, ExitBody>;

// The first name that resolves; a required last choice that does not throws
// ResolveNotFound.
uptr Resolve(const char* first, const char* second, bool required) {
    if (uptr address = hobix::LookupKernelSymbol(first)) return address;
    if (!second) {
        if (required) throw hobix::ResolveNotFound(first, hobix::kErrImportNotFound);
        return 0;
    }
    if (uptr address = hobix::LookupKernelSymbol(second)) return address;
    if (required) throw hobix::ResolveNotFound(second, hobix::kErrImportNotFound);
    return 0;
}

const char* ResolvedName(const char* first, const char* second) {
    return hobix::LookupKernelSymbol(first) ? first : second;
}

void Install(HookHolder& holder, uptr target, const hobix::HookEntryPoints& entries, const char* name) {
    hobix::AttachManagedHook(name, &holder);  // only fork and exit are managed
    FtraceHook::Install(&holder.hook, reinterpret_cast<void*>(target), entries, name, &holder.callOriginal, 0,
                        nullptr);
    holder.installed = 1;
}

}  // namespace

int PstSetupNotifyCallbacks() {
    NTSTATUS status = PstpCreateKernelThreadParentProcess();
    if (!NT_SUCCESS(status)) return status;
    try {
        uptr target = Resolve("sys_execve", "__x64_sys_execve", true);
        Install(gExecveHolder, target, ExecveHandler::Entries(), ResolvedName("sys_execve", "__x64_sys_execve"));
        target = Resolve("compat_sys_execve", "__ia32_compat_sys_execve", true);
        Install(gCompatExecveHolder, target, CompatExecveHandler::Entries(),
                ResolvedName("compat_sys_execve", "__ia32_compat_sys_execve"));
        target = Resolve("sys_execveat", "__x64_sys_execveat", true);
        Install(gExecveatHolder, target, ExecveatHandler::Entries(), ResolvedName("sys_execveat", "__x64_sys_execveat"));
        target = Resolve("compat_sys_execveat", "__ia32_compat_sys_execveat", true);
        Install(gCompatExecveatHolder, target, CompatExecveatHandler::Entries(),
                ResolvedName("compat_sys_execveat", "__ia32_compat_sys_execveat"));
        Install(gForkHolder, Resolve("uprobe_copy_process", nullptr, true), ForkHandler::Entries(),
                "uprobe_copy_process");
        Install(gExitHolder, Resolve("cgroup_exit", nullptr, true), ExitHandler::Entries(), "cgroup_exit");
        // Execs the kernel starts itself (user-mode helpers, init) do not
        // pass the system calls; the system calls do not pass this.
        if (uptr kernelExec = Resolve("kernel_execve", nullptr, false))
            Install(gKernelExecveHolder, kernelExec, KernelExecveHandler::Entries(), "kernel_execve");
    } catch (const hobix::GazoException& e) {
        LogError("hook: ", "GAZO exception <%s (error code %d)> is catched in PstSetupNotifyCallbacks!\n", e.what(),
                 e.code());
        return e.code();
    } catch (const std::exception& e) {
        LogError("hook: ", "Unknown exception <%s> is catched in PstSetupNotifyCallbacks!\n", e.what());
        return hobix::kErrUnknownException;
    }
    return 0;
}

// All leave together, then each is drained; their functions leave ftrace with
// the shared operations' last hooks (hooks/LeaveHooks.h).
void PstRemoveNotifyCallbacks() {
    hobix::LeaveHooks(gHolders, sizeof(gHolders) / sizeof(gHolders[0]));
    for (HookHolder* holder : gHolders) hobix::DetachManagedHook(holder);
}
