// Hook bodies that throw and catch inside themselves, on every call of a hot
// system call (getppid, driven by the VM test's loops on every processor):
// each call throws, catches, enters a second hooked function from inside its
// catch block (whose body throws and catches too), and rethrows the caught
// exception afterwards, which only works when the nested entry left the
// outer one's exception state alone. One chosen process sleeps inside the
// catch block until it is killed, so that a task dies while inside a hook
// with a record of its own. Also: a kernel thread that ends inside a C++
// entry after a throw leaves its record, and the unload's leak check sees it.
#include <new>

#include "KernelTest.h"
#include "native/NotifierChain.h"
#include "hooks/FtraceHook.h"
#include "hooks/HookBoundary.h"
#include "hooks/HookHandler.h"
#include "kernel/Dispatcher.h"
#include "kernel/Scheduler.h"
#include "runtime/CpuState.h"
#include "runtime/Exceptions.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "runtime/KernelWrappers.h"
#include "runtime/cxxrt/CxxRuntime.h"

extern "C" {
// The process (thread group) whose next getppid sleeps in the hook until it
// is killed; set by the VM test. How many such calls slept, and how many of
// them ended with the fatal signal pending.
int gazo_test_hook_throw_sleeper;
int gazo_test_hook_throw_slept;
int gazo_test_hook_throw_killed;
}

namespace {

using hobix::GazoException;
using hobix::HookHolder;

constexpr const char kOuterName[] = "__x64_sys_getppid";
constexpr const char kInnerName[] = "atomic_notifier_call_chain";
constexpr int kOuterCode = -61;
constexpr int kInnerCode = -62;
constexpr unsigned long kInnerAction = 0x6A40;
constexpr int kInnerResult = 0x8002;

HookHolder gOuterHolder;
HookHolder gInnerHolder;
void* gTestChain;
typedef int (*CallChainFn)(void* head, unsigned long action, void* data);
CallChainFn gCallChain;
u32 gFailures;
u64 gOuterCalls;

void Fail() { __atomic_add_fetch(&gFailures, 1, __ATOMIC_RELAXED); }

bool SleeperIsCurrent() {
    const int sleeper = __atomic_load_n(&gazo_test_hook_throw_sleeper, __ATOMIC_RELAXED);
    const int tgid = *reinterpret_cast<const int*>(static_cast<const u8*>(hobix::CurrentTask()) + KCONST(TaskStructTgid));
    return sleeper != 0 && tgid == sleeper;
}

// Interruptible sleep until a fatal signal arrives, at most a minute.
void SleepUntilKilled() {
    __atomic_add_fetch(&gazo_test_hook_throw_slept, 1, __ATOMIC_RELAXED);
    const u64 deadline = hobix::Jiffies() + hobix::NsecsToJiffies(60ull * 1000 * 1000 * 1000);
    while (!HobixFatalSignalPending(hobix::CurrentTask()) && hobix::Jiffies() < deadline) {
        hobix::SetCurrentTaskState(kTaskInterruptible);
        hobix::ScheduleTimeout(hobix::NsecsToJiffies(10 * 1000 * 1000));
    }
    if (HobixFatalSignalPending(hobix::CurrentTask())) __atomic_add_fetch(&gazo_test_hook_throw_killed, 1, __ATOMIC_RELAXED);
}

long OuterBody(void* regs) noexcept {
    return hobix::HookBoundary<long>(gOuterHolder, [&](auto& original) {
        __atomic_add_fetch(&gOuterCalls, 1, __ATOMIC_RELAXED);
        try {
            throw GazoException("outer hook body", kOuterCode);
        } catch (const GazoException& outer) {
            if (outer.code() != kOuterCode) Fail();
            // A nested hooked call while this entry holds a caught exception.
            if (gCallChain(gTestChain, kInnerAction, nullptr) != kInnerResult) Fail();
            if (SleeperIsCurrent()) SleepUntilKilled();
            try {
                throw;
            } catch (const GazoException& again) {
                if (&again != &outer || again.code() != kOuterCode) Fail();
            }
        } catch (...) {
            Fail();
        }
        return original(regs);
    }, regs);
}

int InnerBody(void* head, unsigned long action, void* data) noexcept {
    return hobix::HookBoundary<int>(gInnerHolder, [&](auto& original) {
        if (head != gTestChain || action != kInnerAction) return original(head, action, data);
        try {
            throw GazoException("inner hook body", kInnerCode);
        } catch (const GazoException& inner) {
            if (inner.code() != kInnerCode) Fail();
        }
        return kInnerResult;
    }, head, action, data);
}

using OuterHandler = hobix::HookHandler<gOuterHolder, OuterBody>;
using InnerHandler = hobix::HookHandler<gInnerHolder, InnerBody>;

// A kernel thread whose entry never ends: as a task that dies inside a hook.
int gLeftThreadDone;
int EndInsideEntry(void*) {
    typedef bool (*ShouldStopFn)();
    alignas(hobix::CxxEntryScope) unsigned char space[sizeof(hobix::CxxEntryScope)];
    new (space) hobix::CxxEntryScope;
    try {
        throw GazoException("left inside its entry", -63);
    } catch (const GazoException&) {
    }
    __atomic_store_n(&gLeftThreadDone, 1, __ATOMIC_RELEASE);
    while (!hobix::KernelFn<ShouldStopFn>(hobix::kKKthreadShouldStop)()) hobix::ScheduleTimeout(1);
    return 0;
}

void CheckRecordLeftByEndedTask(ktest::Report& report) {
    typedef void* (*CreateFn)(int (*)(void*), void*, int, const char*, ...);
    typedef int (*WakeFn)(void*);
    typedef int (*StopFn)(void*);
    const u64 before = hobix::LeftExceptionRecords();
    void* task = hobix::KernelFn<CreateFn>(hobix::kKKthreadCreate)(EndInsideEntry, nullptr, -1, "gazo_left");
    if (!report.Check(reinterpret_cast<uptr>(task) < static_cast<uptr>(-4095), "left_thread_started")) return;
    hobix::KernelFn<WakeFn>(hobix::kKWakeUpProcess)(task);
    const u64 deadline = hobix::Jiffies() + hobix::NsecsToJiffies(30ull * 1000 * 1000 * 1000);
    while (!__atomic_load_n(&gLeftThreadDone, __ATOMIC_ACQUIRE) && hobix::Jiffies() < deadline)
        hobix::ScheduleTimeout(1);
    hobix::KernelFn<StopFn>(hobix::kKKthreadStop)(task);
    const u64 left = hobix::LeftExceptionRecords();
    report.Check(left == before + 1, "record_of_task_ended_inside_entry_counted", "%llu records left (%llu before)",
                 left, before);
    // Released here, or the leak check at this unload would stop the kernel.
    const bool forgotten = hobix::ForgetTaskExceptionRecord(task);
    report.Check(forgotten && hobix::LeftExceptionRecords() == before, "left_record_released");
}

bool InstallOne(ktest::Report& report, HookHolder& holder, const char* name, const hobix::HookEntryPoints& entries) {
    const uptr target = hobix::LookupKernelSymbol(name);
    if (!report.Check(target != 0, "target_found", "%s not found", name)) return false;
    try {
        hobix::FtraceHook::Install(&holder.hook, reinterpret_cast<void*>(target), entries, name, &holder.callOriginal,
                                   0, nullptr);
        holder.installed = 1;
    } catch (const GazoException& e) {
        report.Check(false, "installed", "%s: %s (%d)", name, e.what(), e.code());
        return false;
    }
    return true;
}

void Load(ktest::Report& report) {
    CheckRecordLeftByEndedTask(report);
    gTestChain = gazo_test_notifier_chain();
    gCallChain = reinterpret_cast<CallChainFn>(hobix::LookupKernelSymbol(kInnerName));
    // The inner hook first: the outer body calls it from its first call on.
    if (!gCallChain || !InstallOne(report, gInnerHolder, kInnerName, InnerHandler::Entries())) return;
    InstallOne(report, gOuterHolder, kOuterName, OuterHandler::Entries());
}

void Unload(ktest::Report& report) {
    if (gOuterHolder.installed) hobix::StopHook(&gOuterHolder);
    if (gInnerHolder.installed) hobix::StopHook(&gInnerHolder);
    const u64 calls = __atomic_load_n(&gOuterCalls, __ATOMIC_RELAXED);
    const u32 failures = __atomic_load_n(&gFailures, __ATOMIC_RELAXED);
    report.Check(calls > 0 && failures == 0, "throwing_bodies_consistent", "%llu calls, %u failures", calls, failures);
    // Every task that threw in a body has left it again (the killed sleeper
    // too): no record of another task remains.
    const u64 left = hobix::LeftExceptionRecords();
    report.Check(left == 0, "no_exception_record_left", "%llu records", left);
}

}  // namespace

GAZO_KTEST_SUITE("hookthrow", Load, Unload);
