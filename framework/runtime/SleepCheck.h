// Debian's kernels have neither lockdep nor DEBUG_ATOMIC_SLEEP, so a sleeping
// call from atomic context would go unreported there. Test builds stop at
// every such call instead; the product build compiles the check out.
#pragma once
#include "Types.h"

namespace hobix {

enum class SleepSite : u32 {
    kPushLockShared = 1,
    kPushLockExclusive = 2,
    kWait = 3,
    kAllocation = 4,
    kVfree = 5,
    kRundownWait = 6,
    kQueueRemove = 7,
};


#if defined(GAZO_FAULT_INJECTION) || defined(GAZO_HOST_BUILD)
// Bug check kBugSleepInAtomic (site, preemption count) when interrupts are
// off or preemption is disabled.
void CheckMaySleep(SleepSite site);
extern bool gSleepChecks;
inline void AssertMaySleep(SleepSite site) {
    if (__atomic_load_n(&gSleepChecks, __ATOMIC_RELAXED)) CheckMaySleep(site);
}
// Benchmarks of the test artefact measure the objects without the check.
void EnableSleepChecks(bool enable);
#else
inline void AssertMaySleep(SleepSite) {}
inline void EnableSleepChecks(bool) {}
#endif

}  // namespace hobix
