// A stand-in for the library's work queues in host tests: one thread runs
// queued items in order. Tests can hold it back and see what was queued.
#pragma once
#include "runtime/Types.h"

namespace host {

void StartFakeWorkQueue();
void StopFakeWorkQueue();
// While held, queued items wait.
void HoldFakeWorkQueue(bool hold);
// Items queued since the start.
u64 FakeQueuedItems();
// Items queued again while still waiting in the queue (which would corrupt
// a real queue's list).
u64 FakeDoubleQueued();
// Waits until nothing is queued or running.
void DrainFakeWorkQueue();

}  // namespace host
