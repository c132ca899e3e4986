// Kernel object caches of the library: fixed-size objects named by tag.
// Creation and destruction may sleep; allocation can be asked not to.
#pragma once
#include "runtime/Types.h"

struct ZR_OBJECT_CACHE;

// NULL when the cache cannot be created; a created cache is counted in the
// debug counters until it is destroyed. The kernel's name of the cache is the
// tag with a number of its own (ZrCacheName.h).
ZR_OBJECT_CACHE* ZrCreateObjectCache(const char* tag, u32 objectSize, u32 alignment);
void ZrDestroyObjectCache(ZR_OBJECT_CACHE* cache);
void* ZrAllocateFromCache(ZR_OBJECT_CACHE* cache, bool noWait);
void ZrFreeToCache(ZR_OBJECT_CACHE* cache, void* object);
