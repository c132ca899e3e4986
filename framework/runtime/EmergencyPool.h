// A small static pool for the moments when the kernel's allocators cannot
// serve: before the imports are resolved, and when a throw finds memory
// exhausted (an exception object must still be allocated).
#pragma once
#include "Types.h"

namespace hobix {
void* EmergencyAlloc(u64 size);
// True when block came from the pool (and is now free again).
bool EmergencyFree(void* block);
}  // namespace hobix
