// What C++ code compiled for the kernel's address sanitizer needs beyond the
// kernel's own KASAN runtime. Linked only into the address-sanitised test
// core of the debug kernel.
//
// The compiler calls __asan_handle_no_return before every call that does not
// return (throw, rethrow, unwind resume, bug check). The kernel's own version
// does nothing, since kernel code never unwinds; C++ exceptions do, and the
// frames they skip never run the epilogues that clear their stack red zones
// in the shadow. Those stale red zones would then be reported against
// whatever later uses that stack. As user-space ASan does, the shadow of the
// stack from here up to the top of the task's stack is cleared instead: every
// frame an exception can skip lies in between. On any other stack (an
// interrupt's) nothing is cleared.
#include "../CpuState.h"
#include "../KernelConstants.h"

#ifndef GAZO_KASAN_SHADOW_OFFSET
#error "GAZO_KASAN_SHADOW_OFFSET must be the debug kernel's KASAN shadow offset"
#endif

namespace {

constexpr unsigned kShadowScaleShift = 3;

}  // namespace

extern "C" __attribute__((no_sanitize_address)) void __asan_handle_no_return() {
    const uptr bottom = reinterpret_cast<uptr>(__builtin_frame_address(0));
    const uptr stack = *reinterpret_cast<uptr*>(static_cast<u8*>(hobix::CurrentTask()) + KCONST(TaskStructStack));
    const uptr top = stack + KCONST(ThreadSize);
    if (bottom < stack || bottom >= top) return;
    // Byte stores through a volatile pointer: a memset call would be checked
    // by the kernel's instrumented memset, which refuses shadow addresses.
    volatile u8* shadow =
        reinterpret_cast<volatile u8*>((bottom >> kShadowScaleShift) + GAZO_KASAN_SHADOW_OFFSET);
    volatile u8* const end =
        reinterpret_cast<volatile u8*>((top >> kShadowScaleShift) + GAZO_KASAN_SHADOW_OFFSET);
    while (shadow < end) *shadow++ = 0;
}

// Brackets around the dynamic initialisers of each translation unit, for the
// initialisation-order check of user-space ASan; the module runs its static
// constructors in one known order, so there is nothing to check.
extern "C" void __asan_before_dynamic_init(const char*) {}
extern "C" void __asan_after_dynamic_init() {}
