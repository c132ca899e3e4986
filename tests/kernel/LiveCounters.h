// What a suite's unload checks when its load started the library's pieces
// itself: every push lock, block and object cache the module counted live
// at load is all that is live again once they are stopped.
#pragma once
#include "KernelTest.h"

namespace ktest {

struct LiveCounters {
    u64 pushLocks;
    u64 allocations;
    u64 caches;
};

// The module's live push locks, allocations and object caches now.
LiveCounters TakeLiveCounters();
// Checks ("counters_back_at_unload") that the counts are those of atLoad.
void CheckCountersBack(Report& report, const LiveCounters& atLoad);

}  // namespace ktest
