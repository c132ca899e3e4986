/*
 * Imitates the kernel's object caches on top of malloc and aborts the test program on misuse.
 * Creation returns a FakeCache as the handle; allocation, free and destruction arrive through the
 * import table and check that handle against the set of live caches. One process-wide state under
 * one lock holds the caches and the failures ordered in advance. InstallObjectCacheImports must
 * run before the library allocates; it clears ordered failures but leaves live caches alone, so
 * tests compare the live counts before and after.
 */
#include "FakeObjectCache.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/Imports.h"

namespace {

struct FakeCache {
    std::string name;
    u32 size;
    // The pointers handed out and not yet freed, which is what tells a foreign or repeated free
    // from a valid one.
    std::set<void*> objects;
};

struct CacheState {
    std::mutex lock;
    std::set<FakeCache*> caches;
    // 0 means that no failure is ordered.
    unsigned failCountdown = 0;
    bool failCreation = false;
    u32 lastFlags = 0;
};

CacheState& State() {
    // Built on first use, which the language makes thread-safe, so it is ready however early a
    // cache is created.
    static CacheState state;
    return state;
}

void* FakeCacheAlloc(void* cache, u32 flags) {
    CacheState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto* c = static_cast<FakeCache*>(cache);
    // The handle is looked up by its address before it is dereferenced, so a destroyed cache is
    // noticed without touching its freed memory.
    if (!s.caches.count(c)) {
        std::fprintf(stderr, "kmem_cache_alloc on a dead cache\n");
        std::abort();
    }
    // Stored before the failure check, so the flags of a failing call are recorded too.
    s.lastFlags = flags;
    // With a countdown of 3 two calls succeed and the third returns null. The count then rests at
    // 0 and later calls succeed again.
    if (s.failCountdown && --s.failCountdown == 0) return nullptr;
    void* object = std::malloc(c->size);
    c->objects.insert(object);
    return object;
}

void FakeCacheFree(void* cache, void* object) {
    CacheState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto* c = static_cast<FakeCache*>(cache);
    // erase gives 0 for an object of another cache or one already freed, and the program stops
    // before std::free sees it.
    if (!s.caches.count(c) || c->objects.erase(object) != 1) {
        std::fprintf(stderr, "kmem_cache_free of an object not from this cache\n");
        std::abort();
    }
    std::free(object);
}

void FakeCacheDestroy(void* cache) {
    CacheState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    auto* c = static_cast<FakeCache*>(cache);
    if (s.caches.erase(c) != 1 || !c->objects.empty()) {
        // The kernel reports a cache destroyed with live objects.
        std::fprintf(stderr, "kmem_cache_destroy %s: objects remaining\n", c->name.c_str());
        std::abort();
    }
    delete c;
}

}  // namespace

// Linked by name, unlike the other three operations, which go through the import table.
extern "C" void* HobixKmemCacheCreate(const char* name, u32 objectSize, u32) {
    CacheState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.failCreation) return nullptr;
    // As the kernel with slab debugging, where caches are never merged: a
    // second cache of a live cache's name is refused.
    for (const FakeCache* live : s.caches)
        if (live->name == name) return nullptr;
    auto* cache = new FakeCache{name, objectSize, {}};
    s.caches.insert(cache);
    return cache;
}

namespace host {

void InstallObjectCacheImports() {
    hobix::KernelImportTable[hobix::kKKmemCacheAlloc] = reinterpret_cast<uptr>(&FakeCacheAlloc);
    hobix::KernelImportTable[hobix::kKKmemCacheFree] = reinterpret_cast<uptr>(&FakeCacheFree);
    hobix::KernelImportTable[hobix::kKKmemCacheDestroy] = reinterpret_cast<uptr>(&FakeCacheDestroy);
    CacheState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failCountdown = 0;
    s.failCreation = false;
}

// The count covers calls on all caches together, starting with the next one; 0 cancels it.
void FailCacheAllocation(unsigned nth) {
    CacheState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failCountdown = nth;
}

void FailCacheCreation(bool fail) {
    CacheState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failCreation = fail;
}

// Returns copies, which stay usable after a cache is destroyed. The set is ordered by address, so
// the order of the names means nothing.
std::vector<std::string> LiveCacheNames() {
    CacheState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<std::string> names;
    for (const FakeCache* c : s.caches) names.push_back(c->name);
    return names;
}

size_t LiveCaches() {
    CacheState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.caches.size();
}

size_t LiveCacheObjects() {
    CacheState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    size_t n = 0;
    for (auto* c : s.caches) n += c->objects.size();
    return n;
}

// Keeps the value of the latest allocation, even across InstallObjectCacheImports, and is 0 before
// the first.
u32 LastCacheAllocationFlags() {
    CacheState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.lastFlags;
}

}  // namespace host
