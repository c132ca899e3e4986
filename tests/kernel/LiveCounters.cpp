/*
 * Snapshots the module's live object counts and compares a later snapshot for exact equality, so a
 * count that fell below its value at load fails the check just as a leftover object does.
 */
#include "LiveCounters.h"

#include "runtime/DebugCounters.h"

namespace ktest {

LiveCounters TakeLiveCounters() {
    const hobix::DebugCounters& counters = hobix::DebugCounters::Instance();
    return {counters.LivePushLocks(), counters.LiveAllocations(), counters.LiveKmemCaches()};
}

void CheckCountersBack(Report& report, const LiveCounters& atLoad) {
    const LiveCounters now = TakeLiveCounters();
    report.Check(now.pushLocks == atLoad.pushLocks && now.allocations == atLoad.allocations &&
                     now.caches == atLoad.caches,
                 "counters_back_at_unload", "push locks %llu/%llu, allocations %llu/%llu, caches %llu/%llu",
                 now.pushLocks, atLoad.pushLocks, now.allocations, atLoad.allocations, now.caches, atLoad.caches);
}

}  // namespace ktest
