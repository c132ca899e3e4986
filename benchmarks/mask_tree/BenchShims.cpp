// User-space stand-ins for the memory and object-cache routines that the mask
// tree calls, so the benchmark runs the module's own matching code.
#include <cstdio>
#include <cstdlib>

#include "dexil/ZrObjectCache.h"
#include "runtime/BugCheck.h"
#include "runtime/Memory.h"

namespace hobix {
void* MemAlloc(u64 size) { return std::malloc(size ? size : 1); }
void* MemAllocZeroed(u64 size) { return std::calloc(1, size ? size : 1); }
void* MemAllocNoWait(u64 size) { return std::malloc(size ? size : 1); }
void MemFree(void* block) { std::free(block); }
void BugCheck(u32 code, u64 a, u64 b) {
    std::fprintf(stderr, "bug check 0x%x 0x%llx 0x%llx\n", code, a, b);
    std::abort();
}
}  // namespace hobix

struct ZR_OBJECT_CACHE {
    u32 size;
};

ZR_OBJECT_CACHE* ZrCreateObjectCache(const char*, u32 objectSize, u32) { return new ZR_OBJECT_CACHE{objectSize}; }
void ZrDestroyObjectCache(ZR_OBJECT_CACHE* cache) { delete cache; }
void* ZrAllocateFromCache(ZR_OBJECT_CACHE* cache, bool) { return std::malloc(cache->size); }
void ZrFreeToCache(ZR_OBJECT_CACHE*, void* object) { std::free(object); }
