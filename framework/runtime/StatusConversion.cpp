#include "StatusConversion.h"

namespace hobix {

int StatusToErrorCode(u32 status) {
    const s32 asSigned = static_cast<s32>(status);
    if (asSigned >= -4095 && asSigned <= -1) return asSigned;

    const u32 severity = status >> 30;
    const u32 facility = (status >> 16) & 0xFFF;
    const u32 code = status & 0xFFFF;

    if (severity == 3 && facility == 0 && code >= 1 && code <= 0x7FE) return static_cast<int>(code) - 4095;
    if (severity == 3 && facility == 0x1C && code >= 1 && code <= 0xFE) return static_cast<int>(code) - 2047;
    if (((severity == 3 && facility == 0xFFF) || severity == 2) && code >= 1 && code <= 0xFE)
        return static_cast<int>(code) - 767;
    return -4095;
}

}  // namespace hobix
