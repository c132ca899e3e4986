/*
 * Converts a time-out in seconds to scheduler ticks, with one value reserved for no limit, and
 * builds the killable sleep state.
 */
#include "ChannelWaits.h"

#include "kernel/Scheduler.h"
#include "runtime/KernelConstants.h"

namespace hobix {

long WaitUnitsToTicks(u32 seconds) {
    if (seconds == kInfiniteWaitUnits) return kWaitForever;
    // Widened before multiplying: the largest finite input, 4294967294 seconds, is about 4.29e18
    // ns and still fits 64 bits.
    return NanosecondsToTicks(static_cast<u64>(seconds) * 1000000000ull);
}

u32 KillableSleepState() {
    return PrepareSleepState(static_cast<u32>(KCONST(TaskKillable) | KCONST(TaskNoload) | KCONST(TaskFreezable)));
}

}  // namespace hobix
