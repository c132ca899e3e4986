// Test-only pass-through hook on a cheap, hot system call, for the hook
// benchmark (benchmarks/hookcost): loaded with selftest=hookbench.
#include "KernelTest.h"
#include "hooks/CallOriginal.h"
#include "hooks/FtraceHook.h"
#include "hooks/HookHandler.h"
#include "runtime/Exceptions.h"
#include "runtime/Imports.h"

namespace {

hobix::HookHolder gGetppidHolder;
constexpr const char kGetppidName[] = "__x64_sys_getppid";
// Calls that went through the hook; plain load and store, not a locked add,
// to keep the measured cost that of the hook. Only "some" matters.
u64 gPassedCalls;

long PassGetppid(void* regs) noexcept {
    __atomic_store_n(&gPassedCalls, __atomic_load_n(&gPassedCalls, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
    return hobix::CallOriginal<long>(gGetppidHolder, regs);
}
using GetppidHandler = hobix::HookHandler<gGetppidHolder, PassGetppid>;

void Load(ktest::Report& report) {
    const uptr target = hobix::LookupKernelSymbol(kGetppidName);
    if (!report.Check(target != 0, "target_found", "%s", kGetppidName)) return;
    try {
        hobix::FtraceHook::Install(&gGetppidHolder.hook, reinterpret_cast<void*>(target), GetppidHandler::Entries(),
                                   kGetppidName, &gGetppidHolder.callOriginal, 0, nullptr);
        gGetppidHolder.installed = 1;
        // Active in ftrace, and the original is called behind the call site.
        const hobix::FtraceHook& hook = gGetppidHolder.hook;
        const u8* original = static_cast<const u8*>(gGetppidHolder.callOriginal);
        const bool behindCallSite = original == static_cast<const u8*>(hook.target) + hook.prologueSkip;
        report.Check(hook.type == hobix::kHookFtrace && behindCallSite, "installed", "%s type %u, original %s",
                     kGetppidName, hook.type, behindCallSite ? "behind the call site" : "misplaced");
    } catch (const hobix::GazoException& e) {
        report.Check(false, "installed", "%s (%d)", e.what(), e.code());
    }
}

void Unload(ktest::Report& report) {
    // The benchmark's hooked loop must have gone through the hook, or it
    // measured the function without it.
    report.Check(__atomic_load_n(&gPassedCalls, __ATOMIC_RELAXED) > 0, "calls_passed_hook", "%llu calls",
                 __atomic_load_n(&gPassedCalls, __ATOMIC_RELAXED));
    hobix::StopHook(&gGetppidHolder);
    report.Check(!gGetppidHolder.installed, "stopped", "%s", kGetppidName);
}

}  // namespace

GAZO_KTEST_SUITE("hookbench", Load, Unload);
