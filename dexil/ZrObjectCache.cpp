#include "ZrObjectCache.h"

#include "ZrCacheName.h"

#include "runtime/DebugCounters.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "runtime/KernelWrappers.h"

using hobix::KernelFn;

namespace {
typedef void* (*CacheAllocFn)(void* cache, u32 flags);
typedef void (*CacheFreeFn)(void* cache, void* object);
typedef void (*CacheDestroyFn)(void* cache);
}  // namespace

ZR_OBJECT_CACHE* ZrCreateObjectCache(const char* tag, u32 objectSize, u32 alignment) {
    char unique[ZR_CACHE_NAME_SIZE];
    ZrMakeCacheName(tag, unique);
    // The kernel keeps a copy of the name.
    void* cache = HobixKmemCacheCreate(unique, objectSize, alignment);
    if (cache) hobix::DebugCounters::Instance().CountKmemCache(cache, unique);
    return static_cast<ZR_OBJECT_CACHE*>(cache);
}

void ZrDestroyObjectCache(ZR_OBJECT_CACHE* cache) {
    if (!cache) return;
    hobix::DebugCounters::Instance().UncountKmemCache(cache);
    KernelFn<CacheDestroyFn>(hobix::kKKmemCacheDestroy)(cache);
}

void* ZrAllocateFromCache(ZR_OBJECT_CACHE* cache, bool noWait) {
    u64 flags = noWait ? KCONST(GfpNoWait) : KCONST(GfpKernel);
    return KernelFn<CacheAllocFn>(hobix::kKKmemCacheAlloc)(cache, static_cast<u32>(flags));
}

void ZrFreeToCache(ZR_OBJECT_CACHE* cache, void* object) {
    if (object) KernelFn<CacheFreeFn>(hobix::kKKmemCacheFree)(cache, object);
}
