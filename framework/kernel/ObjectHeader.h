// The header every reference-counted object of the library and the driver
// starts with.
#pragma once
#include "../runtime/Types.h"

struct ObjectHeader;
typedef u32 (*ObjectDestroyRoutine)(ObjectHeader* object);

struct ObjectHeader {
    u32 Type;
    u32 ReferenceCount;             // 1 at creation
    ObjectHeader* DeferredLink;     // used by the deferred release
    ObjectDestroyRoutine Destroy;   // called when the count falls to zero
};


// Return the previous count; faults are bug checks (sub-codes 16, 17, 18).
u32 ReferenceObject(ObjectHeader* object);
// The previous count, or the destroy routine's result for the last reference.
u32 DereferenceObject(ObjectHeader* object);
