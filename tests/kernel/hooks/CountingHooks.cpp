// Test-only consumer of the hook engine: hooks two harmless kernel functions
// that later subsystems hook anyway, counts their calls and passes each call
// to the original. The counts are read by the VM tests through the test
// artefact's hook_*_calls parameters.
#include "KernelTest.h"
#include "hooks/CallOriginal.h"
#include "hooks/FtraceHook.h"
#include "hooks/HookHandler.h"
#include "hooks/LeaveHooks.h"
#include "hooks/LivePatchHelper.h"
#include "kernel/Dispatcher.h"
#include "kernel/Scheduler.h"
#include "runtime/CpuState.h"
#include "runtime/Exceptions.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "runtime/KernelWrappers.h"

extern "C" {
int gazo_test_hook_calls_umount;
int gazo_test_hook_calls_fork;
// The process (thread group) whose unmounts stay inside the umount hook until
// "hook_umount_release" is set (at most two minutes), as a verdict wait
// would: the VM test holds the hook's drain open this way while the module
// unloads. Set by the VM test; "hook_umount_held" counts the calls held, and
// "hook_umount_stop_seen" tells that a held call saw its hook stopping.
// With "hook_umount_leaves" the unload lets the umount hook leave (its target
// stays in ftrace's filter, as the product's stops do) before the fork hook
// stops, instead of stopping it.
int gazo_test_hook_umount_holder;
int gazo_test_hook_umount_release;
int gazo_test_hook_umount_held;
int gazo_test_hook_umount_stop_seen;
int gazo_test_hook_umount_leaves;
}

namespace {

using hobix::CallOriginal;
using hobix::FtraceHook;
using hobix::HookHolder;

HookHolder gUmountHolder;
HookHolder gForkHolder;

bool HolderIsCurrent() {
    const int holder = __atomic_load_n(&gazo_test_hook_umount_holder, __ATOMIC_RELAXED);
    const int tgid = *reinterpret_cast<const int*>(static_cast<const u8*>(hobix::CurrentTask()) + KCONST(TaskStructTgid));
    return holder != 0 && tgid == holder;
}

void HoldUntilReleased() {
    __atomic_add_fetch(&gazo_test_hook_umount_held, 1, __ATOMIC_RELAXED);
    const u64 deadline = hobix::Jiffies() + hobix::NsecsToJiffies(120ull * 1000 * 1000 * 1000);
    while (!__atomic_load_n(&gazo_test_hook_umount_release, __ATOMIC_RELAXED) && hobix::Jiffies() < deadline) {
        // Written under the live-patch mutex by the stop; a plain read suffices here.
        if (__atomic_load_n(&gUmountHolder.hook.type, __ATOMIC_RELAXED) == hobix::kHookInvalid)
            __atomic_store_n(&gazo_test_hook_umount_stop_seen, 1, __ATOMIC_RELAXED);
        hobix::SetCurrentTaskState(kTaskInterruptible);
        hobix::ScheduleTimeout(hobix::NsecsToJiffies(10 * 1000 * 1000));
    }
}

int CountUmount(void* mount, int flags) noexcept {
    if (HolderIsCurrent()) HoldUntilReleased();
    const int result = CallOriginal<int>(gUmountHolder, mount, flags);
    __atomic_add_fetch(&gazo_test_hook_calls_umount, 1, __ATOMIC_RELAXED);
    return result;
}

void CountFork(void* task, unsigned long flags) noexcept {
    CallOriginal<void>(gForkHolder, task, flags);
    __atomic_add_fetch(&gazo_test_hook_calls_fork, 1, __ATOMIC_RELAXED);
}

using UmountHandler = hobix::HookHandler<gUmountHolder, CountUmount>;
using ForkHandler = hobix::HookHandler<gForkHolder, CountFork>;

struct CountingHook {
    const char* name;
    HookHolder* holder;
    hobix::HookEntryPoints entries;
};

void InstallCountingHook(ktest::Report& report, const CountingHook& h) {
    const uptr target = hobix::LookupKernelSymbol(h.name);
    if (!report.Check(target != 0, "target_found", "%s not found", h.name)) return;
    hobix::AttachManagedHook(h.name, h.holder);
    try {
        FtraceHook::Install(&h.holder->hook, reinterpret_cast<void*>(target), h.entries, h.name,
                            &h.holder->callOriginal, 0, nullptr);
        h.holder->installed = 1;
    } catch (const hobix::GazoException& e) {
        report.Check(false, "install", "%s: %s (%d)", h.name, e.what(), e.code());
        return;
    }
    FtraceHook& hook = h.holder->hook;
    // The call-original address must be the instruction after the (now
    // enabled) ftrace call site, so the original never re-enters the hook.
    const u8* original = static_cast<const u8*>(h.holder->callOriginal);
    const bool inFtrace = hook.type == hobix::kHookFtrace;
    report.Check(inFtrace || hook.type == hobix::kHookLivePatch, "installed_active", "%s type %u", h.name,
                 hook.type);
    if (inFtrace) {
        report.Check(original == static_cast<const u8*>(hook.target) + hook.prologueSkip &&
                         (hook.prologueSkip == 5 || hook.prologueSkip == 9) && original[-5] == 0xE8,
                     "original_behind_call_site", "%s skip %llu byte 0x%02x", h.name, hook.prologueSkip,
                     original[-5]);
        report.Check(!FtraceHook::SwitchType(&hook, hobix::kHookFtrace) && hook.type == hobix::kHookFtrace,
                     "switch_to_same_type_refused", "%s", h.name);
    }
}

// Addresses ftrace cannot hook must fail the installation with the hook's
// name and the translated code (-EINVAL from ftrace becomes -505), and leave
// the hook inactive. Each case has a holder and pass-through handler of its
// own, so an installation that wrongly succeeds hooks nothing that counts.
HookHolder gRefusedHolders[2];
int PassUmountThrough0(void* mount, int flags) noexcept { return CallOriginal<int>(gRefusedHolders[0], mount, flags); }
int PassUmountThrough1(void* mount, int flags) noexcept { return CallOriginal<int>(gRefusedHolders[1], mount, flags); }

void CheckRefusedTargets(ktest::Report& report) {
    const uptr umount = hobix::LookupKernelSymbol("security_sb_umount");
    const struct {
        const char* name;
        uptr target;
        hobix::HookEntryPoints entries;
    } cases[] = {
        {"gazo_test_past_call_site", umount + 16,
         hobix::HookHandler<gRefusedHolders[0], PassUmountThrough0>::Entries()},
        {"gazo_test_data_address", reinterpret_cast<uptr>(&gazo_test_hook_calls_fork),
         hobix::HookHandler<gRefusedHolders[1], PassUmountThrough1>::Entries()},
    };
    for (u32 i = 0; i < 2; ++i) {
        const auto& c = cases[i];
        HookHolder& holder = gRefusedHolders[i];
        s32 code = 0;
        bool sameName = false;
        try {
            FtraceHook::Install(&holder.hook, reinterpret_cast<void*>(c.target), c.entries, c.name,
                                &holder.callOriginal, 0, nullptr);
        } catch (const hobix::GazoException& e) {
            code = e.code();
            sameName = true;
            for (u32 k = 0; sameName && (e.what()[k] || c.name[k]); ++k) sameName = e.what()[k] == c.name[k];
        }
        report.Check(code == hobix::kErrHookInvalid && sameName && holder.hook.type == hobix::kHookInvalid, c.name,
                     "code %d (want %d), message %s", code, hobix::kErrHookInvalid, sameName ? "ok" : "wrong");
        if (holder.hook.type != hobix::kHookInvalid) {
            holder.installed = 1;
            hobix::StopHook(&holder);
        }
    }
}

void Load(ktest::Report& report) {
    CheckRefusedTargets(report);
    InstallCountingHook(report, {"security_sb_umount", &gUmountHolder, UmountHandler::Entries()});
    InstallCountingHook(report, {"uprobe_copy_process", &gForkHolder, ForkHandler::Entries()});
}

void Unload(ktest::Report& report) {
    HookHolder* const holders[] = {&gUmountHolder, &gForkHolder};
    for (HookHolder* holder : holders) {
        if (holder == &gUmountHolder && gazo_test_hook_umount_leaves) hobix::LeaveHooks(&holder, 1);
        else hobix::StopHook(holder);
        hobix::DetachManagedHook(holder);
        report.Check(holder->hook.type == hobix::kHookInvalid && !holder->installed, "stopped", "%s type %u",
                     holder->hook.name, holder->hook.type);
    }
}

}  // namespace

GAZO_KTEST_SUITE_WITHOUT_LIBRARY("hooks", Load, Unload);
