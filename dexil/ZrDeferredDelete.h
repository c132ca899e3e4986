// Deferred release of reference-counted objects: the last reference may be
// dropped in any context (interrupts off, under spin words); the destroy
// routine then runs later on a work-queue thread.
#pragma once
#include "kernel/ObjectHeader.h"
#include "runtime/Types.h"

struct WQ_ITEM;

// The previous reference count; the last reference hands the object over.
u32 ZrDereferenceObjectDeferDelete(ObjectHeader* object);
// Pushes an object whose count reached 0; never blocks, never allocates.
void ZrDeferDelete(ObjectHeader* object);
void ZrDeferredDeleteWorker(WQ_ITEM* item, void* context);
NTSTATUS ZrDeferredDeleteInitialize();
// Waits for a queued drain before the work item goes.
void ZrDeferredDeleteUninitialize();
