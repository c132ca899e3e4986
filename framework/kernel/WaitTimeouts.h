// Time-outs of the kernel model's waits as kernel ticks: the one conversion
// every caller uses, through the kernel's own nanoseconds-to-ticks routine
// (whatever the tick rate), in 64 bits and saturating. A non-zero time-out
// shorter than one tick waits one tick instead of only polling.
#pragma once
#include "../runtime/Types.h"

namespace hobix {

// Nanoseconds as ticks: 0 stays 0, anything else at least 1; never the
// kernel's "no limit".
long NanosecondsToTicks(u64 ns);
// A Windows-style time-out: NULL no limit; negative relative in 100-ns units;
// zero or positive (an absolute time) does not wait.
long RelativeTimeoutToTicks(const s64* timeout);

}  // namespace hobix
