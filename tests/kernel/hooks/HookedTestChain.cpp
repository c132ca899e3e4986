/*
 * Resolves the target, registers the test's notifier and then installs the ftrace hook, so the
 * chain already has its notifier when the first hooked call on it arrives. Each step reports its
 * own failure and ends the sequence there. How far it got stays in chain.registered and
 * holder.installed, and teardown goes by these flags.
 */
#include "HookedTestChain.h"

#include "native/NotifierChain.h"
#include "runtime/Exceptions.h"
#include "runtime/Imports.h"

namespace ktest {

namespace {
constexpr const char kTargetName[] = "atomic_notifier_call_chain";
}

bool HookTestChain(Report& report, HookedTestChain& chain, NotifierFn notifier, hobix::HookHolder& holder,
                   const hobix::HookEntryPoints& entries, hobix::HookFilterRoutine filter) {
    const uptr target = hobix::LookupKernelSymbol(kTargetName);
    if (!report.Check(target != 0, "target_found", "%s not found", kTargetName)) return false;
    chain.call = reinterpret_cast<CallChainFn>(target);
    chain.head = gazo_test_notifier_chain();
    chain.block = gazo_test_notifier_block(notifier);
    chain.registered = hobix::Imported<hobix::kBaseAtomicNotifierRegister>()(chain.head, chain.block) == 0;
    if (!report.Check(chain.registered, "notifier_registered")) return false;
    try {
        hobix::FtraceHook::Install(&holder.hook, reinterpret_cast<void*>(target), entries, kTargetName,
                                   &holder.callOriginal, 0, filter);
        // Set after Install has returned, so a throw leaves the flag as it was.
        holder.installed = 1;
    } catch (const hobix::GazoException& e) {
        report.Check(false, "installed", "%s (%d)", e.what(), e.code());
        return false;
    }
    return true;
}

void UnhookTestChain(HookedTestChain& chain) {
    if (chain.registered) hobix::Imported<hobix::kBaseAtomicNotifierUnregister>()(chain.head, chain.block);
    // Cleared so that a second call unregisters nothing.
    chain.registered = false;
}

}  // namespace ktest
