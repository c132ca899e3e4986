// The module's allocation operators, over the counted framework allocator.
#include <new>

#include "Memory.h"

void* operator new(std::size_t size) {
    // A request for zero bytes becomes one byte, so success still yields a real block. MemAlloc
    // reports failure by null, which becomes an exception here.
    void* block = hobix::MemAlloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    return block;
}
void* operator new[](std::size_t size) { return operator new(size); }
// The nothrow forms pass the null on, but MemAlloc's bug check with interrupts disabled still
// applies.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return hobix::MemAlloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return hobix::MemAlloc(size ? size : 1); }
void operator delete(void* block) noexcept { hobix::MemFree(block); }
void operator delete[](void* block) noexcept { hobix::MemFree(block); }
void operator delete(void* block, std::size_t) noexcept { hobix::MemFree(block); }
void operator delete[](void* block, std::size_t) noexcept { hobix::MemFree(block); }
