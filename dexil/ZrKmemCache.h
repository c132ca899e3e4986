// Kernel object caches for the work queues and the deferred release: created
// through whichever creation routine the kernel exports, counted in the debug
// counters.
#pragma once
#include "runtime/Types.h"

// NULL when the kernel refuses the cache. Named by the tag with a number of
// its own (ZrCacheName.h).
void* ZrKmemCacheCreate(const char* tag, u32 objectSize, u32 alignment);
// Uncounts and destroys; NULL is allowed.
void ZrKmemCacheDestroy(void* cache);
void* ZrKmemCacheAlloc(void* cache, bool noWait);
void ZrKmemCacheFree(void* cache, void* object);
