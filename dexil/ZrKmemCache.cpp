/*
 * Creates, counts and destroys kernel slab caches, and passes allocations to them, through
 * routines looked up in the kernel import table. Creation picks between two kernel routines by
 * whether the older one was resolved. The debug counters hold a cache from its successful creation
 * until just before its destruction, while allocation and free go straight to the kernel and leave
 * the counters alone.
 */
#include "ZrKmemCache.h"

#include "ZrCacheName.h"

#include "runtime/DebugCounters.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"

using hobix::KernelFn;
using hobix::KernelImportTable;

namespace {
typedef void* (*CacheCreateFn)(const char* name, u32 size, u32 align, u32 flags, void (*ctor)(void*));
typedef void* (*CacheCreateArgsFn)(const char* name, u32 size, void* args, u32 flags);
typedef void* (*CacheAllocFn)(void* cache, u32 flags);
typedef void (*CacheFreeFn)(void* cache, void* object);
typedef void (*CacheDestroyFn)(void* cache);

// The argument record of the newer creation routine starts with the
// alignment; every other member is 0 by default. Room for growth.
struct CacheArgs {
    u32 Align;
    u8 Rest[124];
};

// Kernel error codes returned as pointers occupy the top 4095 addresses: -12 read as an address is
// at or above -4095 and counts as an error.
bool IsError(void* p) { return reinterpret_cast<uptr>(p) >= static_cast<uptr>(-4095l); }
}  // namespace

void* ZrKmemCacheCreate(const char* tag, u32 objectSize, u32 alignment) {
    char name[ZR_CACHE_NAME_SIZE];
    ZrMakeCacheName(tag, name);
    // The kernel keeps a copy of the name.
    void* cache;
    if (KernelImportTable[hobix::kKKmemCacheCreate]) {
        cache = KernelFn<CacheCreateFn>(hobix::kKKmemCacheCreate)(name, objectSize, alignment, 0, nullptr);
    } else {
        CacheArgs args{};
        args.Align = alignment;
        cache = KernelFn<CacheCreateArgsFn>(hobix::kKKmemCacheCreateArgs)(name, objectSize, &args, 0);
    }
    if (!cache || IsError(cache)) return nullptr;
    hobix::DebugCounters::Instance().CountKmemCache(cache, name);
    return cache;
}

void ZrKmemCacheDestroy(void* cache) {
    if (!cache) return;
    // Uncounted while the cache still exists: once it is destroyed, its address could come back as
    // a new cache and be counted again.
    hobix::DebugCounters::Instance().UncountKmemCache(cache);
    KernelFn<CacheDestroyFn>(hobix::kKKmemCacheDestroy)(cache);
}

void* ZrKmemCacheAlloc(void* cache, bool noWait) {
    const u64 flags = noWait ? KCONST(GfpNoWait) : KCONST(GfpKernel);
    return KernelFn<CacheAllocFn>(hobix::kKKmemCacheAlloc)(cache, static_cast<u32>(flags));
}

void ZrKmemCacheFree(void* cache, void* object) {
    if (object) KernelFn<CacheFreeFn>(hobix::kKKmemCacheFree)(cache, object);
}
