// Allocation helpers of the library: the no-wait allocator refuses blocks
// above its limit with NULL instead of stopping the kernel, so that callers
// can report an oversized request like an exhausted allocation.
#pragma once
#include "kernel/PoolType.h"
#include "runtime/Memory.h"

inline void* ZrAllocNoWait(u64 size) {
    if (size > hobix::kNoWaitLimit) return nullptr;
    return hobix::MemAllocNoWait(size);
}

inline void* ZrAllocNoWaitZeroed(u64 size) {
    void* block = ZrAllocNoWait(size);
    if (block) __builtin_memset(block, 0, size);
    return block;
}

// Allocation by Windows pool type; non-paged types are bounded by the
// no-wait limit.
inline void* ZrAllocPool(u32 poolType, u64 size) {
    if (hobix::IsNoWaitPool(poolType)) return ZrAllocNoWait(size);
    return hobix::MemAlloc(size);
}
