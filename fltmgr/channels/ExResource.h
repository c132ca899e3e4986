// The executive resource of the Windows model, as the driver uses it for its
// port list: a recursive reader-writer lock whose waiters sleep, granted in
// arrival order. A zeroed record is a free resource.
#pragma once
#include "kernel/ListEntry.h"
#include "runtime/Types.h"

struct ERESOURCE {
    LIST_ENTRY waiters;  // ResourceWaiter blocks on the waiters' stacks, oldest first
    u32 lock;            // spin word, interrupts off; guards every field
    u32 activeCount;     // holders, shared and exclusive, recursion included
    u32 recursion;       // the exclusive owner's acquisitions
    void* owner;         // the exclusive owner's task, NULL when none
};

// Process context when wait is true (the caller may sleep, idle and
// freezable, until a release grants it). True when acquired; false when wait
// is false and the resource is taken. The exclusive owner may take it again,
// shared or exclusive.
bool ExAcquireResourceSharedLite(ERESOURCE* resource, bool wait);
bool ExAcquireResourceExclusiveLite(ERESOURCE* resource, bool wait);
// Releases one acquisition of the caller; the last one grants the waiters
// in order (exclusive ones only while nothing is held, shared ones while no
// exclusive owner is set). Any context.
void ExReleaseResourceLite(ERESOURCE* resource);
// Nothing to free: returns 0.
NTSTATUS ExDeleteResourceLite(ERESOURCE* resource);
