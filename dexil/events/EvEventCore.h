// Start-up and teardown of the event core, the library's event-processing
// step: collections, queued indications, offline queues, filters, filter
// references, clients, filter indications, dynamic filter sets, the active
// filter table, connections and filter-state observers. The work queues run
// before it and stop after it. Process context, the load/unload thread;
// teardown sleeps until every client and collection is gone.
#pragma once
#include "runtime/Types.h"

// Runs the sub-steps in that order and returns the first failing status;
// the sub-steps before it stay started for EvpUninitEventCore.
NTSTATUS EvpInitEventCore();
// Runs every sub-step's teardown, whether its start ran or not: each keeps
// its own started state and does nothing when it was never started.
void EvpUninitEventCore();
