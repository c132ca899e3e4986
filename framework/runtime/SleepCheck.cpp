/*
 * Stops at a sleeping call made in atomic context, behind a switch that can be changed at run
 * time.
 */
#include "SleepCheck.h"

#include "BugCheck.h"
#include "CpuState.h"
#include "KernelWrappers.h"

namespace hobix {

#if defined(GAZO_FAULT_INJECTION) || defined(GAZO_HOST_BUILD)
bool gSleepChecks = true;

void EnableSleepChecks(bool enable) { __atomic_store_n(&gSleepChecks, enable, __ATOMIC_RELAXED); }

void CheckMaySleep(SleepSite site) {
    const u32 preemptCount = HobixPreemptCount();
    // Bit 32 marks disabled interrupts: with a count of 1 the value is 0x100000001.
    if (!InterruptsEnabled() || preemptCount != 0)
        BugCheck(kBugSleepInAtomic, static_cast<u64>(site), preemptCount | (InterruptsEnabled() ? 0 : 1ull << 32));
}
#endif

}  // namespace hobix
