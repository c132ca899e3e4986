// The module's memory: every block is counted, small blocks come from the
// slab allocator and large ones from virtual memory.
#pragma once
#include "Types.h"

namespace hobix {

constexpr u64 kSmallBlockLimit = 4096;
constexpr u64 kNoWaitLimit = 65535;

// May sleep; bug check with interrupts disabled.
void* MemAlloc(u64 size);
void* MemAllocZeroed(u64 size);
// Never sleeps; at most 65535 bytes.
void* MemAllocNoWait(u64 size);
// Releases blocks of all three; NULL is allowed.
void MemFree(void* block);

}  // namespace hobix
