#include "WaitTimeouts.h"

#include "Dispatcher.h"
#include "Scheduler.h"

namespace hobix {

long NanosecondsToTicks(u64 ns) {
    if (ns == 0) return 0;
    // nsecs_to_jiffies divides in 64 bits; only its result needs a bound.
    const u64 ticks = static_cast<u64>(NsecsToJiffies(ns));
    if (ticks == 0) return 1;
    return ticks >= static_cast<u64>(::kWaitForever) ? ::kWaitForever - 1 : static_cast<long>(ticks);
}

long RelativeTimeoutToTicks(const s64* timeout) {
    if (!timeout) return ::kWaitForever;
    if (*timeout >= 0) return 0;
    // -INT64_MIN does not exist; the magnitude is taken without overflow.
    const u64 units = static_cast<u64>(-(*timeout + 1)) + 1;
    // Saturates at about 292 years, far inside what the conversion takes.
    constexpr u64 kMaxNs = 0x7FFFFFFFFFFFFFFFull;
    return NanosecondsToTicks(units > kMaxNs / 100 ? kMaxNs : units * 100);
}

}  // namespace hobix
