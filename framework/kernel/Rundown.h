// Rundown protection: references taken before using an object, drained by
// the owner before the object is torn down. Never re-armed.
#pragma once
#include "../runtime/Types.h"

struct RundownRef {
    u32 SpinWord;
    void* Task;  // the draining task; all ones once the last reference went
    u32 Count;   // 2 x references, bit 0 = rundown active
};

#define RUNDOWN_DRAINED (reinterpret_cast<void*>(~static_cast<uptr>(0)))

// Any context; false once the rundown has begun.
inline bool AcquireRundown(RundownRef* r) {
    u32 count = __atomic_load_n(&r->Count, __ATOMIC_RELAXED);
    do {
        if (count & 1) return false;
    } while (!__atomic_compare_exchange_n(&r->Count, &count, count + 2, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
    return true;
}
// Any context: drops n references.
void ReleaseRundown(RundownRef* r, u32 n);

// Any context: drops one reference, inline for the hot paths (every hooked
// call drops one): only the last reference of a drain (count 3: one
// reference, rundown active) and an over-release (below 2) need
// ReleaseRundown's hand-over and check.
inline __attribute__((always_inline)) void ReleaseRundownReference(RundownRef* r) {
    u32 count = __atomic_load_n(&r->Count, __ATOMIC_RELAXED);
    do {
        if (count < 2 || count == 3) {
            ReleaseRundown(r, 1);
            return;
        }
    } while (!__atomic_compare_exchange_n(&r->Count, &count, count - 2, true, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
}
// Sleeps: starts the rundown and returns once every reference is gone.
void WaitForRundown(RundownRef* r);
