// Time-outs and sleeps of the channels' blocking calls. Time-outs keep the
// unit each protocol gives them (a second for gets and process waits, 100 ns
// for sends) and become kernel ticks through the kernel's own conversion,
// saturating, whatever the kernel's tick rate.
#pragma once
#include "kernel/WaitTimeouts.h"
#include "runtime/Types.h"

namespace hobix {

// The kernel's "no limit" (MAX_SCHEDULE_TIMEOUT).
constexpr long kWaitForever = 0x7FFFFFFFFFFFFFFFL;
// The time-out word of gets and process waits that means no limit.
constexpr u32 kInfiniteWaitUnits = 0xFFFFFFFFu;

// Seconds (kInfiniteWaitUnits: no limit) as ticks.
long WaitUnitsToTicks(u32 seconds);

// The state of the channels' sleeps: woken by a fatal signal, not counted as
// load, freezable; with the task-state warnings of the kernel model.
u32 KillableSleepState();

}  // namespace hobix
