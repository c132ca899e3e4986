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
// Sleeps: starts the rundown and returns once every reference is gone.
void WaitForRundown(RundownRef* r);
