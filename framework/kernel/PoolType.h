// Windows pool types as the library and the driver pass them: the even
// non-paged types must be served without sleeping.
#pragma once
#include "../runtime/Memory.h"

namespace hobix {
inline bool IsNoWaitPool(u32 poolType) { return poolType <= 6 && (poolType & 1) == 0; }
inline void* PoolAllocZeroed(u32 poolType, u64 size) {
    if (!IsNoWaitPool(poolType)) return MemAllocZeroed(size);
    void* block = MemAllocNoWait(size);
    if (block) __builtin_memset(block, 0, size);
    return block;
}
}  // namespace hobix
