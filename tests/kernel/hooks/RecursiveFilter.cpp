// The recursion the kernel's ftrace protection guards a filtered hook
// against: a hook whose pre-filter, run inside the ftrace callback, calls the
// hooked function itself. With the protection the nested call passes on
// unhooked (the kernel lets one level through for a context change it cannot
// tell apart); without it the filter would run again for every nested call,
// without end. The filter stops itself at a depth the protection never lets
// it reach, so that a missing protection fails the case instead of the kernel.
#include "HookedTestChain.h"
#include "KernelTest.h"
#include "hooks/HookBoundary.h"
#include "hooks/HookHandler.h"

namespace {

using hobix::HookHolder;

constexpr int kNotifierResult = 0x8001;  // NOTIFY_STOP: the chain returns it
constexpr u32 kDepthLimit = 8;

HookHolder gHolder;
ktest::HookedTestChain gChain;
u32 gDepth;
u32 gMaxDepth;
u32 gFilterCalls;
u32 gBodyCalls;
int gNotifierCalls;

int CountingNotifier(void*, unsigned long, void*) {
    __atomic_add_fetch(&gNotifierCalls, 1, __ATOMIC_RELAXED);
    return kNotifierResult;
}

// Argument 0 of the hooked call: the chain. Only the test's chain is hooked;
// on it the filter calls the hooked function again before it decides.
bool FilterCallingTarget(uptr head) {
    if (reinterpret_cast<void*>(head) != gChain.head) return false;
    __atomic_add_fetch(&gFilterCalls, 1, __ATOMIC_RELAXED);
    const u32 depth = __atomic_add_fetch(&gDepth, 1, __ATOMIC_RELAXED);
    if (depth > __atomic_load_n(&gMaxDepth, __ATOMIC_RELAXED)) __atomic_store_n(&gMaxDepth, depth, __ATOMIC_RELAXED);
    if (depth < kDepthLimit) gChain.call(gChain.head, 0, nullptr);
    __atomic_sub_fetch(&gDepth, 1, __ATOMIC_RELAXED);
    return true;
}

int Body(void* head, unsigned long action, void* data) noexcept {
    return hobix::HookBoundary<int>(gHolder, [&](auto& original) {
        __atomic_add_fetch(&gBodyCalls, 1, __ATOMIC_RELAXED);
        return original(head, action, data);
    }, head, action, data);
}
using Handler = hobix::HookHandler<gHolder, Body>;

void Load(ktest::Report& report) {
    if (!ktest::HookTestChain(report, gChain, CountingNotifier, gHolder, Handler::Entries(), &FilterCallingTarget))
        return;
    const int result = gChain.call(gChain.head, 0, nullptr);
    const u32 maxDepth = __atomic_load_n(&gMaxDepth, __ATOMIC_RELAXED);
    const u32 filterCalls = __atomic_load_n(&gFilterCalls, __ATOMIC_RELAXED);
    const u32 bodyCalls = __atomic_load_n(&gBodyCalls, __ATOMIC_RELAXED);
    const int kernelCalls = __atomic_load_n(&gNotifierCalls, __ATOMIC_RELAXED);
    report.Check(maxDepth >= 1 && maxDepth <= 2, "filter_recursion_stopped_by_ftrace", "filter depth %u (limit %u)",
                 maxDepth, kDepthLimit);
    // The outer call went through the body; every call of the chain (the
    // outer one and the filter's unhooked ones) ran the kernel function once.
    report.Check(result == kNotifierResult && bodyCalls >= 1 && kernelCalls == static_cast<int>(filterCalls) + 1,
                 "hooked_call_and_nested_calls_ran", "result 0x%x, body %u, kernel %d, filter %u", result, bodyCalls,
                 kernelCalls, filterCalls);
}

void Unload(ktest::Report& report) {
    if (gHolder.installed) {
        hobix::StopHook(&gHolder);
        report.Check(!gHolder.installed, "stopped");
    }
    ktest::UnhookTestChain(gChain);
}

}  // namespace

GAZO_KTEST_SUITE("hookrecursion", Load, Unload);
