// The "gazo-bench:" lines of the in-kernel benchmarks: a measurement of ours
// against a baseline measured in the same run, their ratio, and the mode the
// guest ran in, which the payload hands over as the selftest_args case
// "bench:vm_mode:MODE" (tests/vm/lib.sh: vm_mode).
#pragma once
#include "runtime/Types.h"

namespace ktest {

// Logs "gazo-bench: NAME: gazo OURS UNIT, baseline BASELINE UNIT, ratio R,
// mode MODE"; R is ours over the baseline's. Process context.
void PrintBenchRatio(const char* name, u64 ours, u64 baseline, const char* unit);

}  // namespace ktest
