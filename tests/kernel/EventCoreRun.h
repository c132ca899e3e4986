// The event core for suites that start it themselves (they run without the
// library): the work queues and deferred release it runs on, then the core.
#pragma once
#include "KernelTest.h"

namespace ktest {

// Starts the work queues ("wq_initialize"), deferred release
// ("deferred_initialize") and the event core ("event_core_initialize").
// False when the first two did not both start (nothing is left running);
// true otherwise, the core's own failure being reported, and StopEventCore
// is then due at unload. Process context.
bool StartEventCore(Report& report);
// Stops what StartEventCore started; waits until every client, filter and
// collection is gone. Process context.
void StopEventCore();

}  // namespace ktest
