/*
 * Computes the 32-bit hash h = h * 65599 + byte, modulo 2^32, over raw bytes or a counted string.
 */
#include "ZrNameHash.h"

#include "runtime/NtStatus.h"

u32 ZrHashBytes(const void* bytes, u32 length) {
    const u8* p = static_cast<const u8*>(bytes);
    u32 h = 0;
    // Bytes are sign-extended before the addition, so the single byte 0xFF hashes to 0xFFFFFFFF,
    // not 255.
    for (u32 i = 0; i < length; ++i) h = h * 0x1003Fu + static_cast<u32>(static_cast<s32>(static_cast<s8>(p[i])));
    return h;
}

NTSTATUS ZrHashString(const STRING* s, bool caseInsensitive, u32 algorithm, u32* hash) {
    // Any other algorithm leaves *hash unwritten.
    if (algorithm != ZR_HASH_ALGORITHM_DEFAULT && algorithm != ZR_HASH_ALGORITHM_X65599)
        return STATUS_INVALID_PARAMETER;
    u32 h = 0;
    for (u32 i = 0; i < s->Length; ++i) {
        char c = caseInsensitive ? RtlUpperChar(s->Buffer[i]) : s->Buffer[i];
        h = h * 0x1003Fu + static_cast<u32>(static_cast<s32>(static_cast<s8>(c)));
    }
    *hash = h;
    return STATUS_SUCCESS;
}
