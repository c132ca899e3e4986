// The hook-body tests' target: the kernel's atomic_notifier_call_chain,
// hooked while the test calls a chain of its own whose one notifier the test
// supplies. Calls on every other chain of the kernel are the body's to pass on.
#pragma once
#include "KernelTest.h"
#include "hooks/FtraceHook.h"

namespace ktest {

typedef int (*CallChainFn)(void* head, unsigned long action, void* data);
typedef int (*NotifierFn)(void* block, unsigned long action, void* data);

struct HookedTestChain {
    void* head;        // the test's chain
    void* block;       // its one notifier block
    CallChainFn call;  // the kernel's atomic_notifier_call_chain
    bool registered;
};

// Looks up the kernel's call ("target_found"), registers notifier on the
// test's chain ("notifier_registered") and installs holder's hook on the call
// with entries and filter (a failure reported as "installed"). False when a
// step failed; UnhookTestChain undoes what was done. Process context.
bool HookTestChain(Report& report, HookedTestChain& chain, NotifierFn notifier, hobix::HookHolder& holder,
                   const hobix::HookEntryPoints& entries, hobix::HookFilterRoutine filter);
// Unregisters the notifier when it was registered; the hook is the caller's
// to stop first.
void UnhookTestChain(HookedTestChain& chain);

}  // namespace ktest
