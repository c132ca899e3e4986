// The two entry points of a hook handler around the handler's body.
//
//   int MyBody(void* a, int b) noexcept;   // its work inside HookBoundary
//   using MyHandler = HookHandler<gMyHolder, MyBody>;
//   FtraceHook::Install(&gMyHolder.hook, target, MyHandler::Entries(), ...);
//
// The body runs with one rundown reference of the holder held, which the entry
// drops when the body returns. A body must be noexcept: an exception that
// reached the handler would have to be answered without knowing whether the
// kernel function ran, so each body keeps its own boundary (HookBoundary.h),
// which calls the original when the work failed before doing so.
#pragma once
#include "CallOriginal.h"
#include "FtraceHook.h"
#include "runtime/cxxrt/CxxRuntime.h"

namespace hobix {

template <auto Body>
inline constexpr bool kIsNoexceptHookBody = false;
template <typename R, typename... A, R (*Body)(A...) noexcept>
inline constexpr bool kIsNoexceptHookBody<Body> = true;

template <HookHolder& Holder, auto Body>
struct HookHandler {
    static_assert(kIsNoexceptHookBody<Body>,
                  "a hook body must be a noexcept function: run its work inside HookBoundary");
};

template <HookHolder& Holder, typename R, typename... A, R (*Body)(A...) noexcept>
struct HookHandler<Holder, Body> {
    // Entered from the ftrace callback, which took the reference.
    static R FromFtrace(A... args) { return RunBody(args...); }

    // Entered as a live patch's function: no reference yet.
    static R FromLivePatch(A... args) {
        if (!AcquireRundown(&Holder.rundown)) return CallOriginal<R>(Holder, args...);
        return RunBody(args...);
    }

    static HookEntryPoints Entries() {
        return {reinterpret_cast<void*>(&FromFtrace), reinterpret_cast<void*>(&FromLivePatch)};
    }

private:
    // Inline in both entries: the ftrace entry is the hot one.
    static inline __attribute__((always_inline)) R RunBody(A... args) {
        CxxEntryScope scope;
        struct ReleaseOnReturn {
            ~ReleaseOnReturn() { ReleaseRundownReference(&Holder.rundown); }
        } release;
        return Body(args...);
    }
};

}  // namespace hobix
