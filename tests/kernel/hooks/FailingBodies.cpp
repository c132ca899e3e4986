// Hook bodies that fail, on a real kernel function: the kernel's own
// atomic_notifier_call_chain, hooked while a chain of the test's own is
// called. The chain's one notifier counts its calls and returns a value the
// hook could not make up, so each case shows whether the kernel function ran
// (and how often) and whose result the caller received. Calls on every other
// chain of the kernel pass straight through.
#include <new>

#include "KernelTest.h"
#include "native/NotifierChain.h"
#include "hooks/FtraceHook.h"
#include "hooks/HookBoundary.h"
#include "hooks/HookHandler.h"
#include "runtime/Exceptions.h"
#include "runtime/Imports.h"

namespace {

using hobix::HookHolder;

constexpr const char kTargetName[] = "atomic_notifier_call_chain";

// NOTIFY_STOP: the chain ends with this notifier and returns its value.
constexpr int kNotifierResult = 0x8001;
constexpr int kRefusedResult = -13;

int gNotifierCalls;
int CountingNotifier(void*, unsigned long, void*) {
    __atomic_add_fetch(&gNotifierCalls, 1, __ATOMIC_RELAXED);
    return kNotifierResult;
}

// The chain and its block come from the kernel's headers (native code).
void* gTestChain;
void* gTestBlock;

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
        if (head != gTestChain) return original(head, action, data);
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

typedef int (*CallChainFn)(void* head, unsigned long action, void* data);
CallChainFn gCallChain;

void Load(ktest::Report& report) {
    const uptr target = hobix::LookupKernelSymbol(kTargetName);
    if (!report.Check(target != 0, "target_found", "%s not found", kTargetName)) return;
    gCallChain = reinterpret_cast<CallChainFn>(target);
    gTestChain = gazo_test_notifier_chain();
    gTestBlock = gazo_test_notifier_block(CountingNotifier);
    if (!report.Check(hobix::Imported<hobix::kBaseAtomicNotifierRegister>()(gTestChain, gTestBlock) == 0,
                      "notifier_registered"))
        return;
    try {
        hobix::FtraceHook::Install(&gChainHolder.hook, reinterpret_cast<void*>(target), ChainHandler::Entries(),
                                   kTargetName, &gChainHolder.callOriginal, 0, nullptr);
        gChainHolder.installed = 1;
    } catch (const hobix::GazoException& e) {
        report.Check(false, "installed", "%s (%d)", e.what(), e.code());
        return;
    }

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
        const int result = gCallChain(gTestChain, c.action, nullptr);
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
    if (gCallChain) hobix::Imported<hobix::kBaseAtomicNotifierUnregister>()(gTestChain, gTestBlock);
}

}  // namespace

GAZO_KTEST_SUITE("hookfail", Load, Unload);
