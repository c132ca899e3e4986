#include "EmergencyPool.h"

#include "IrqSpinLock.h"

namespace hobix {

namespace {
constexpr u32 kSlots = 16;
constexpr u64 kSlotSize = 1024;
alignas(16) u8 gPool[kSlots][kSlotSize];
bool gUsed[kSlots];
IrqSpinLock gLock;
}  // namespace

void* EmergencyAlloc(u64 size) {
    if (size > kSlotSize) return nullptr;
    IrqSpinGuard guard(gLock);
    for (u32 i = 0; i < kSlots; ++i) {
        if (!gUsed[i]) {
            gUsed[i] = true;
            return gPool[i];
        }
    }
    return nullptr;
}

bool EmergencyFree(void* block) {
    u8* p = static_cast<u8*>(block);
    if (p < &gPool[0][0] || p >= &gPool[0][0] + sizeof(gPool)) return false;
    IrqSpinGuard guard(gLock);
    gUsed[(p - &gPool[0][0]) / kSlotSize] = false;
    return true;
}

}  // namespace hobix
