// Calling a hooked function's original code from its handler.
//
// In ftrace mode the original is entered behind its ftrace call site
// (target + prologue skip), which on kernels built with indirect-branch
// tracking is no ENDBR landing pad: an indirect call there faults on CPUs that
// enforce it. So the call goes by a direct call to a fixed pad that transfers
// to the destination with a return instruction, which branch tracking does not
// check; the pad's own return address stays on the stack, so the original
// returns straight to the handler.
#pragma once
#include "FtraceHook.h"
#include "LivePatchRoute.h"

// Declared without a prototype of its own: each call site gives the real one.
extern "C" void HookCallThrough(void);

namespace hobix {

// Up to six integer or pointer arguments, as the hooked kernel functions take.
template <typename R, typename... A>
inline R CallOriginal(void* destination, A... args) {
    static_assert(sizeof...(A) <= 6, "the pad passes at most six register arguments");
    typedef R (*ThroughFn)(void*, A...);
    return reinterpret_cast<ThroughFn>(&HookCallThrough)(destination, args...);
}

template <typename R, typename... A>
inline R CallOriginal(const HookHolder& holder, A... args) {
    return CallOriginal<R, A...>(OriginalForCurrentTask(holder), args...);
}

}  // namespace hobix
