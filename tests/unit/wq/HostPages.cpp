/*
 * Serves page requests from the C heap, while two atomics track live blocks and the failure to
 * inject.
 */
#include "wq/HostPages.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/KernelWrappers.h"

namespace {
std::atomic<size_t> gLive{0};
std::atomic<unsigned> gFailCountdown{0};
constexpr size_t kPageBytes = 4096;
}  // namespace

extern "C" void* HobixAllocZeroedPagesNoWait(u32 order) {
    unsigned countdown = gFailCountdown.load();
    // Only one caller can take each count. With 3 stored, two calls lower it to 1 and the third,
    // which swaps 1 for 0, fails; at 0 the loop is skipped.
    while (countdown && !gFailCountdown.compare_exchange_weak(countdown, countdown - 1)) {
    }
    if (countdown == 1) return nullptr;
    const size_t bytes = kPageBytes << order;
    void* block = std::aligned_alloc(bytes, bytes);
    if (!block) return nullptr;
    std::memset(block, 0, bytes);
    gLive++;
    return block;
}

extern "C" void HobixFreePages(void* address, u32) {
    if (!address) return;
    gLive--;
    std::free(address);
}

namespace host {
size_t LivePageBlocks() { return gLive.load(); }
void FailPageAllocation(unsigned nth) { gFailCountdown.store(nth); }
}  // namespace host
