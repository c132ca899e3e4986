/*
 * Serves the module's heap from three sources: the emergency pool until the imports are resolved,
 * then the slab allocator for small blocks and virtual memory for large ones. Blocks are counted
 * on the way out, and MemFree uncounts them and finds their source from the address alone, so
 * callers need not keep the size.
 */
#include "Memory.h"

#include "BugCheck.h"
#include "CpuState.h"
#include "DebugCounters.h"
#include "EmergencyPool.h"
#include "Imports.h"
#include "KernelConstants.h"
#include "KernelWrappers.h"
#include "SleepCheck.h"

namespace hobix {

namespace {

typedef void* (*KmallocFn)(u64 size, u32 flags);
typedef void (*VfreeFn)(const void* block);
typedef bool (*IsVmallocAddrFn)(const void* block);

void* Counted(void* block, u64 size) {
    if (block) DebugCounters::Instance().CountKallocChunk(block, size);
    return block;
}

void* SmallBlock(u64 size, u64 flags) {
    return KernelFn<KmallocFn>(kKKmalloc)(size, static_cast<u32>(flags));
}

// A failure while the imports are being resolved still throws, and throwing
// allocates (the exception and its message): until the kernel's allocators
// are reachable, small blocks come from the emergency pool.
bool AllocatorsReady() { return gImportsResolved; }
void* EarlyBlock(u64 size) { return Counted(EmergencyAlloc(size), size); }

}  // namespace

void* MemAlloc(u64 size) {
    // Unlike AssertMaySleep, this check stays in every build.
    if (!InterruptsEnabled()) BugCheck(kBugAllocIrqOff, reinterpret_cast<u64>(CurrentTask()), 0);
    AssertMaySleep(SleepSite::kAllocation);
    if (!AllocatorsReady()) return EarlyBlock(size);
    if (size <= kSmallBlockLimit) return Counted(SmallBlock(size, KCONST(GfpKernel)), size);
    return Counted(HobixVMalloc(size), size);
}

void* MemAllocZeroed(u64 size) {
    if (!InterruptsEnabled()) BugCheck(kBugZeroedAllocIrqOff, reinterpret_cast<u64>(CurrentTask()), 0);
    AssertMaySleep(SleepSite::kAllocation);
    if (!AllocatorsReady()) return EarlyBlock(size);
    if (size <= kSmallBlockLimit) return Counted(SmallBlock(size, KCONST(GfpKernelZero)), size);
    void* block = HobixVMalloc(size);
    // Virtual memory comes back unzeroed.
    if (block) __builtin_memset(block, 0, size);
    return Counted(block, size);
}

void* MemAllocNoWait(u64 size) {
    if (size > kNoWaitLimit) BugCheck(kBugNoWaitTooLarge, reinterpret_cast<u64>(CurrentTask()), 0);
    // There is no switch to virtual memory here: 5000 bytes still come from the slab allocator,
    // whereas MemAlloc would map them.
    if (!AllocatorsReady()) return EarlyBlock(size);
    return Counted(SmallBlock(size, KCONST(GfpNoWait)), size);
}

void MemFree(void* block) {
    if (!block) return;
    // Uncounted while the block is still owned; once released, its address may be handed out and
    // counted again.
    DebugCounters::Instance().UncountKallocChunk(block);
    // The pool is asked first, so early blocks find their way back even after the imports are
    // resolved.
    if (EmergencyFree(block)) return;
    if (KernelFn<IsVmallocAddrFn>(kKIsVmallocAddr)(block)) {
        AssertMaySleep(SleepSite::kVfree);
        KernelFn<VfreeFn>(kKVfree)(block);
    }
    else
        kfree(block);
}

}  // namespace hobix
