// The exception boundary of a hook body. A body is noexcept (HookHandler
// refuses any other); its work runs inside HookBoundary, which guarantees that
// a failure never skips the kernel function: work that fails before it called
// the original has the original called with the hooked call's arguments and
// its result returned; work that fails after it returns the original's result.
//
//   int MyBody(void* a, int b) noexcept {
//       return HookBoundary<int>(gMyHolder, [&](auto& original) {
//           ...                       // may throw: the kernel function still runs
//           const int result = original(a, b);
//           ...                       // may throw: result is returned
//           return result;
//       }, a, b);
//   }
//
// Work that returns normally decides alone, so a body may still refuse a call
// without running the original. A hot body is itself always_inline and marks
// its work __attribute__((always_inline)), so that both run in the frame of
// the handler's entry.
#pragma once
#include <exception>
#include <type_traits>

#include "CallOriginal.h"
#include "FtraceHook.h"
#include "runtime/Log.h"

namespace hobix {

// The original of one hooked call: remembers whether it was called and what
// it returned.
template <typename R, typename... A>
class OriginalCall {
public:
    explicit OriginalCall(const HookHolder& holder) : holder_(holder) {}
    OriginalCall(const OriginalCall&) = delete;
    OriginalCall& operator=(const OriginalCall&) = delete;

    R operator()(A... args) {
        // Marked first: once the kernel function has started, it is never
        // entered a second time for the same call.
        called_ = true;
        if constexpr (__is_same(R, void)) {
            CallOriginal<void, A...>(holder_, args...);
        } else {
            result_ = CallOriginal<R, A...>(holder_, args...);
            return result_;
        }
    }
    bool Called() const { return called_; }
    R Result() const {
        if constexpr (!__is_same(R, void)) return result_;
    }

private:
    struct Empty {};
    const HookHolder& holder_;
    bool called_ = false;
    [[no_unique_address]] std::conditional_t<__is_same(R, void), Empty, R> result_{};
};

inline void LogHookBodyFailure(const char* hookName, const char* what, bool originalCalled) {
    LogError("", "hook: the handler of <%s> failed %s the original: %s\n", hookName,
             originalCalled ? "after calling" : "before calling", what ? what : "not a std::exception");
}

// Runs work(original) for one hooked call whose arguments are args. Any
// context the hooked function runs in; takes no lock of its own. Inline into
// the handler's entry: one call and return fewer on every hooked call.
template <typename R, typename Work, typename... A>
inline __attribute__((always_inline)) R HookBoundary(const HookHolder& holder, Work&& work, A... args) noexcept {
    OriginalCall<R, A...> original(holder);
    try {
        return work(original);
    } catch (const std::exception& e) {
        LogHookBodyFailure(holder.hook.name, e.what(), original.Called());
    } catch (...) {
        LogHookBodyFailure(holder.hook.name, nullptr, original.Called());
    }
    if (original.Called()) return original.Result();
    return original(args...);
}

}  // namespace hobix
