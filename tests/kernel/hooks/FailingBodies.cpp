// Hook bodies that fail, on a real kernel function: the kernel's own
// atomic_notifier_call_chain, hooked while a chain of the test's own is
// called. The chain's one notifier counts its calls and returns a value the
// hook could not make up, so each case shows whether the kernel function ran
// (and how often) and whose result the caller received. Calls on every other
// chain of the kernel pass straight through.
#include <new>

#include "HookedTestChain.h"
#include "KernelTest.h"
#include "hooks/HookBoundary.h"
#include "hooks/HookHandler.h"
#include "runtime/Exceptions.h"

namespace {

using hobix::HookHolder;

// NOTIFY_STOP: the chain ends with this notifier and returns its value.
constexpr int kNotifierResult = 0x8001;
constexpr int kRefusedResult = -13;

int gNotifierCalls;
int CountingNotifier(void*, unsigned long, void*) {
    __atomic_add_fetch(&gNotifierCalls, 1, __ATOMIC_RELAXED);
    return kNotifierResult;
}

ktest::HookedTestChain gChain;

// What the body does on the test chain, chosen by the action value.
enum Action : unsigned long {
    kPassThrough = 0x6A20,
    kFrameworkFailureBefore,
    kOutOfMemoryBefore,
    kFailureAfter,
    kRefuseWithoutOriginal,
};

HookHolder gChainHolder;

int ChainBody(void* head, unsigned long action, void* data) noexcept {
    return hobix::HookBoundary<int>(gChainHolder, [&](auto& original) {
        if (head != gChain.head) return original(head, action, data);
        switch (action) {
        case kFrameworkFailureBefore: throw hobix::GazoException("test body fails before the original", -22);
        case kOutOfMemoryBefore: throw std::bad_alloc();
        case kFailureAfter:
            original(head, action, data);
            throw hobix::GazoException("test body fails after the original", -22);
        case kRefuseWithoutOriginal: return kRefusedResult;
        default: return original(head, action, data);
        }
    }, head, action, data);
}

using ChainHandler = hobix::HookHandler<gChainHolder, ChainBody>;

void Load(ktest::Report& report) {
    if (!ktest::HookTestChain(report, gChain, CountingNotifier, gChainHolder, ChainHandler::Entries(), nullptr)) return;

    const struct {
        const char* name;
        Action action;
        int result;       // what the caller of the hooked function receives
        int kernelCalls;  // how often the kernel function ran (its notifier)
    } cases[] = {
        {"pass_through", kPassThrough, kNotifierResult, 1},
        // The kernel function still runs and its result comes back.
        {"framework_failure_before_original_runs_it", kFrameworkFailureBefore, kNotifierResult, 1},
        {"bad_alloc_before_original_runs_it", kOutOfMemoryBefore, kNotifierResult, 1},
        // It ran already: never a second time, and its result stands.
        {"failure_after_original_keeps_its_result", kFailureAfter, kNotifierResult, 1},
        // A body that returns normally may still decide without the original.
        {"refusal_without_original", kRefuseWithoutOriginal, kRefusedResult, 0},
    };
    for (const auto& c : cases) {
        const int before = __atomic_load_n(&gNotifierCalls, __ATOMIC_RELAXED);
        const int result = gChain.call(gChain.head, c.action, nullptr);
        const int calls = __atomic_load_n(&gNotifierCalls, __ATOMIC_RELAXED) - before;
        report.Check(result == c.result && calls == c.kernelCalls, c.name, "result 0x%x (want 0x%x), kernel ran %d (want %d)",
                     result, c.result, calls, c.kernelCalls);
    }
}

void Unload(ktest::Report& report) {
    if (gChainHolder.installed) {
        hobix::StopHook(&gChainHolder);
        report.Check(gChainHolder.hook.type == hobix::kHookInvalid && !gChainHolder.installed, "stopped");
    }
    ktest::UnhookTestChain(gChain);
}

}  // namespace

GAZO_KTEST_SUITE("hookfail", Load, Unload);
