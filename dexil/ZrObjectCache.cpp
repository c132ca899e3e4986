/*
 * Wraps kernel slab caches and can postpone their destruction. Between ZrCollectCacheDestructions
 * and ZrDestroyCollectedCaches, a cache to be destroyed is put in a fixed array guarded by a spin
 * word; outside that window, or with the array full, it is destroyed at once. Either way it leaves
 * the debug counters when its destruction is requested, not when the kernel carries it out.
 */
#include "ZrObjectCache.h"

#include "ZrCacheName.h"

#include "runtime/DebugCounters.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "runtime/KernelWrappers.h"
#include "kernel/Scheduler.h"

using hobix::KernelFn;

namespace {
typedef void* (*CacheAllocFn)(void* cache, u32 flags);
typedef void (*CacheFreeFn)(void* cache, void* object);
typedef void (*CacheDestroyFn)(void* cache);

constexpr u32 kCollectedRoom = 64;  // the library and the filter manager have about 30

struct CollectedDestructions {
    u32 spinWord;
    bool collecting;
    u32 count;
    ZR_OBJECT_CACHE* caches[kCollectedRoom];
};
CollectedDestructions gCollected;

void DestroyNow(ZR_OBJECT_CACHE* cache) { KernelFn<CacheDestroyFn>(hobix::kKKmemCacheDestroy)(cache); }

// False when the destruction is to be done at once.
bool Collect(ZR_OBJECT_CACHE* cache) {
    hobix::SpinWordGuard guard(&gCollected.spinWord);
    // With 64 caches noted the array is full, so the 65th is handed back to the caller instead of
    // being written past the end.
    if (!gCollected.collecting || gCollected.count == kCollectedRoom) return false;
    gCollected.caches[gCollected.count++] = cache;
    return true;
}
}  // namespace

ZR_OBJECT_CACHE* ZrCreateObjectCache(const char* tag, u32 objectSize, u32 alignment) {
    char unique[ZR_CACHE_NAME_SIZE];
    ZrMakeCacheName(tag, unique);
    // The kernel keeps a copy of the name.
    void* cache = HobixKmemCacheCreate(unique, objectSize, alignment);
    if (cache) hobix::DebugCounters::Instance().CountKmemCache(cache, unique);
    return static_cast<ZR_OBJECT_CACHE*>(cache);
}

// The library is done with a collected cache: it leaves the debug counters now.
void ZrDestroyObjectCache(ZR_OBJECT_CACHE* cache) {
    if (!cache) return;
    hobix::DebugCounters::Instance().UncountKmemCache(cache);
    // Collect has released the spin word by the time DestroyNow runs, because a destruction may
    // sleep.
    if (!Collect(cache)) DestroyNow(cache);
}

void ZrCollectCacheDestructions() {
    hobix::SpinWordGuard guard(&gCollected.spinWord);
    gCollected.collecting = true;
}

void ZrDestroyCollectedCaches() {
    ZR_OBJECT_CACHE* caches[kCollectedRoom];
    u32 count;
    {
        // The list is copied and reset under the spin word but destroyed only after this scope
        // releases it. Ending the collection in the same hold means that a concurrent
        // ZrDestroyObjectCache either lands in this copy or destroys its cache itself; none stays
        // behind in the array.
        hobix::SpinWordGuard guard(&gCollected.spinWord);
        gCollected.collecting = false;
        count = gCollected.count;
        gCollected.count = 0;
        for (u32 i = 0; i < count; ++i) caches[i] = gCollected.caches[i];
    }
    for (u32 i = 0; i < count; ++i) DestroyNow(caches[i]);
}

void* ZrAllocateFromCache(ZR_OBJECT_CACHE* cache, bool noWait) {
    u64 flags = noWait ? KCONST(GfpNoWait) : KCONST(GfpKernel);
    return KernelFn<CacheAllocFn>(hobix::kKKmemCacheAlloc)(cache, static_cast<u32>(flags));
}

void ZrFreeToCache(ZR_OBJECT_CACHE* cache, void* object) {
    if (object) KernelFn<CacheFreeFn>(hobix::kKKmemCacheFree)(cache, object);
}
