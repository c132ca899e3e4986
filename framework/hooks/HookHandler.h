// The two entry points of a hook handler around the handler's body.
//
//   int MyBody(void* a, int b);   // calls CallOriginal<int>(gMyHolder, a, b)
//   using MyHandler = HookHandler<gMyHolder, MyBody>;
//   FtraceHook::Install(&gMyHolder.hook, target, MyHandler::Entries(), ...);
//
// The body runs with one rundown reference of the holder held, which the entry
// drops when the body returns. The body must not let exceptions escape; one
// that does is logged and the call returns a zero value.
#pragma once
#include "CallOriginal.h"
#include "FtraceHook.h"
#include "runtime/Log.h"
#include "runtime/cxxrt/CxxRuntime.h"

namespace hobix {

template <HookHolder& Holder, auto Body>
struct HookHandler;

template <HookHolder& Holder, typename R, typename... A, R (*Body)(A...)>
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
    static R RunBody(A... args) {
        CxxEntryScope scope;
        if constexpr (__is_same(R, void)) {
            try {
                Body(args...);
            } catch (...) {
                LogError("", "hook: exception escaped the handler of <%s>\n", Holder.hook.name);
            }
            ReleaseRundown(&Holder.rundown, 1);
        } else {
            R result{};
            try {
                result = Body(args...);
            } catch (...) {
                LogError("", "hook: exception escaped the handler of <%s>\n", Holder.hook.name);
            }
            ReleaseRundown(&Holder.rundown, 1);
            return result;
        }
    }
};

}  // namespace hobix
