/*
 * Converts a boolean module parameter between its text form and the byte that the kernel's record
 * points to.
 */
#include "ModuleParam.h"

#include "KernelConstants.h"

extern "C" {

u8 enable_fs_contexts = 0;

static u8* ParamByte(const void* record) {
    return *reinterpret_cast<u8* const*>(static_cast<const char*>(record) + KCONST(KernelParamArg));
}

int ParamSetBool(const char* value, const void* record) {
    // Only the first character counts; no value at all means on.
    if (!value) {
        *ParamByte(record) = 1;
        return 0;
    }
    // "yes" gives 1 and "0x1" gives 0; "on" or an empty string is refused and leaves the byte
    // unchanged.
    switch (value[0]) {
    case 'y':
    case 'Y':
    case '1':
        *ParamByte(record) = 1;
        return 0;
    case 'n':
    case 'N':
    case '0':
        *ParamByte(record) = 0;
        return 0;
    default:
        return -22;
    }
}

int ParamGetBool(char* buffer, const void* record) {
    if (!buffer) return -22;
    // Two characters without a terminator; the result is their count.
    buffer[0] = *ParamByte(record) ? 'Y' : 'N';
    buffer[1] = '\n';
    return 2;
}

}
