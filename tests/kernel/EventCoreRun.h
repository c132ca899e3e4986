// The event core for suites that start it themselves (they run without the
// library): the work queues and deferred release it runs on, then the core,
// and at unload the check that the suite gave back all it took.
#pragma once
#include "KernelTest.h"
#include "LiveCounters.h"

namespace ktest {

class OwnEventCore {
public:
    // At load: takes the live counts, then starts the work queues
    // ("wq_initialize"), deferred release ("deferred_initialize") and the
    // event core ("event_core_initialize"). False when the first two did not
    // both start (nothing is left running, the suite's cases are skipped);
    // true otherwise, the core's own failure being reported. Process context.
    bool Start(Report& report);
    // At unload: stops what Start started, waiting until every client, filter
    // and collection is gone, then checks that the counts are back
    // ("counters_back_at_unload"). Process context.
    void Stop(Report& report);

private:
    LiveCounters atLoad_ = {};
    bool started_ = false;
};

}  // namespace ktest
