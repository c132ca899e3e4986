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

long PassGetppid(void* regs) noexcept { return hobix::CallOriginal<long>(gGetppidHolder, regs); }
using GetppidHandler = hobix::HookHandler<gGetppidHolder, PassGetppid>;

void Load(ktest::Report& report) {
    const uptr target = hobix::LookupKernelSymbol(kGetppidName);
    if (!report.Check(target != 0, "target_found", "%s", kGetppidName)) return;
    try {
        hobix::FtraceHook::Install(&gGetppidHolder.hook, reinterpret_cast<void*>(target), GetppidHandler::Entries(),
                                   kGetppidName, &gGetppidHolder.callOriginal, 0, nullptr);
        gGetppidHolder.installed = 1;
        report.Check(true, "installed", "%s", kGetppidName);
    } catch (const hobix::GazoException& e) {
        report.Check(false, "installed", "%s (%d)", e.what(), e.code());
    }
}

void Unload(ktest::Report& report) {
    hobix::StopHook(&gGetppidHolder);
    report.Check(!gGetppidHolder.installed, "stopped", "%s", kGetppidName);
}

}  // namespace

GAZO_KTEST_SUITE("hookbench", Load, Unload);
