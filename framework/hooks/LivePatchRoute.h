// The code a hooked call runs as its original while the hook sits in live
// patches. The kernel sends each call of a live-patched function to the newest
// patch's function once that function is patched in, except that during the
// patch's transition a task not yet switched keeps the function beneath it.
// The handler replaces every patch's function, so it makes the same choice
// for the calling task: a patch's code runs only for the tasks the kernel
// would run it for, however far the patch's enabling or disabling has got.
#pragma once
#include "FtraceHook.h"
#include "LivePatchStructures.h"
#include "runtime/CpuState.h"
#include "runtime/KernelWrappers.h"

namespace hobix {

struct LivePatchRoute {
    void* original;  // the newest placement's code, or the only original
    void* func;      // the newest placement's klp_func, NULL outside live patches
    void* below;     // the code beneath the newest placement
};

// A consistent copy of the hook's route; any context.
inline LivePatchRoute ReadLivePatchRoute(const HookHolder& holder) {
    const FtraceHook& hook = holder.hook;
    for (;;) {
        const u32 sequence = __atomic_load_n(&hook.routeSequence, __ATOMIC_ACQUIRE);
        if (sequence & 1) {
            __builtin_ia32_pause();
            continue;
        }
        LivePatchRoute route{__atomic_load_n(&holder.callOriginal, __ATOMIC_RELAXED),
                             __atomic_load_n(&hook.routeFunc, __ATOMIC_RELAXED),
                             __atomic_load_n(&hook.routeBelow, __ATOMIC_RELAXED)};
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (__atomic_load_n(&hook.routeSequence, __ATOMIC_RELAXED) == sequence) return route;
    }
}

// The kernel's choice for the calling task between the newest placement and
// what lies beneath it (klp_ftrace_handler): not patched in (yet, or any
// more) or, in transition, a task still on the unpatched side gets beneath.
inline bool TaskRunsNewestPlacement(void* func) {
    if (!klp::FuncPatched(func)) return false;
    if (!klp::FuncInTransition(func)) return true;
    const int side = *reinterpret_cast<volatile int*>(static_cast<u8*>(CurrentTask()) + KCONST(TaskStructPatchState));
    return side != static_cast<int>(KCONST(KlpUnpatched));
}

// Preemption stays off while the patch's klp_func is read: a patch module is
// freed only after a grace period, which waits for this.
[[gnu::noinline]] inline void* RoutedOriginal(const HookHolder& holder) {
    HobixPreemptDisable();
    const LivePatchRoute route = ReadLivePatchRoute(holder);
    void* code = !route.func || TaskRunsNewestPlacement(route.func) ? route.original : route.below;
    HobixPreemptEnable();
    return code;
}

// The original for the calling task; any context.
inline void* OriginalForCurrentTask(const HookHolder& holder) {
    const LivePatchRoute route = ReadLivePatchRoute(holder);
    if (__builtin_expect(route.func == nullptr, 1)) return route.original;
    return RoutedOriginal(holder);
}

// Publishes the original and the route together; called under the live-patch
// mutex (or before the hook can be reached). Preemption is off while the
// sequence is odd, so no reader waits on a writer that is not running.
inline void PublishLivePatchRoute(FtraceHook* hook, void* original, void* func, void* below) {
    HobixPreemptDisable();
    const u32 sequence = __atomic_load_n(&hook->routeSequence, __ATOMIC_RELAXED);
    __atomic_store_n(&hook->routeSequence, sequence + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    __atomic_store_n(hook->callOriginalSlot, original, __ATOMIC_RELAXED);
    __atomic_store_n(&hook->routeFunc, func, __ATOMIC_RELAXED);
    __atomic_store_n(&hook->routeBelow, below, __ATOMIC_RELAXED);
    __atomic_store_n(&hook->routeSequence, sequence + 2, __ATOMIC_RELEASE);
    HobixPreemptEnable();
}

}  // namespace hobix
