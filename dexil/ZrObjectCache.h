// Kernel object caches of the library: fixed-size objects named by tag.
// Creation and destruction may sleep; allocation can be asked not to.
#pragma once
#include "runtime/Types.h"

struct ZR_OBJECT_CACHE;

// NULL when the cache cannot be created; a created cache is counted in the
// debug counters until it is destroyed. The kernel's name of the cache is the
// tag with a number of its own (ZrCacheName.h).
ZR_OBJECT_CACHE* ZrCreateObjectCache(const char* tag, u32 objectSize, u32 alignment);
// Destroys the cache; between ZrCollectCacheDestructions and
// ZrDestroyCollectedCaches (the unload) only after the latter.
void ZrDestroyObjectCache(ZR_OBJECT_CACHE* cache);
// From now on a destruction is only noted (its cache must be empty and
// unused by then) and done by ZrDestroyCollectedCaches: on kernels where each
// destruction waits for the kernel's deferred frees, the unload's waits then
// come after its hooks have left and overlap the release of their ftrace
// sets. Past the room for collected caches a destruction is done at once.
// Unload path; the two calls pair, no other locks held.
void ZrCollectCacheDestructions();
// Destroys what was collected and ends the collection; may sleep.
void ZrDestroyCollectedCaches();
void* ZrAllocateFromCache(ZR_OBJECT_CACHE* cache, bool noWait);
void ZrFreeToCache(ZR_OBJECT_CACHE* cache, void* object);
