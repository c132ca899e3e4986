/*
 * Computes a 128-bit identifier from two parts: a volume part, from the UUID or else the device
 * name's hash, and a mix of the superblock's address with that hash, XORed into both halves. The
 * arithmetic is unsigned and wraps at 64 bits, or at 32 for the name hash; changing a constant or
 * a shift changes the identifiers.
 */
#include "fltmgr/callbacks/SuperBlockId.h"

#include "kernel/KernelFields.h"

namespace fltmgr {

namespace {

constexpr u64 kMix = 0xC6A4A7935BD1E995ull;
constexpr u64 kTmpfsSeed = 0x35253C9AA65D1A3Cull;
constexpr u64 kAddressSeed = 0x35253C9ADE8F4CA8ull;
constexpr u32 kTmpfsMagic = 0x01021994;

u64 Tail(u64 c, u64 x) {
    const u64 t1 = (c ^ x) * kMix;
    const u64 t2 = (t1 ^ (t1 >> 47)) * kMix;
    return t2 ^ (t2 >> 47);
}

// Byte 0 becomes the lowest byte whatever the machine's byte order: 01 00 00 00 00 00 00 80 gives
// 0x8000000000000001.
u64 LittleEndianWord(const u8* bytes) {
    u64 word = 0;
    for (u32 i = 0; i < 8; ++i) word |= static_cast<u64>(bytes[i]) << (8 * i);
    return word;
}

}  // namespace

SuperBlockId SuperBlockIdOf(u64 address, const char* id, u32 idSize, const u8* uuid, u32 uuidSize, u32 magic) {
    const u64 a0 = ((address * kMix) ^ ((address * kMix) >> 47)) * kMix;
    u32 h = 0;
    bool named = false;
    for (u32 i = 0; i < idSize && id[i]; ++i) {
        // Multiplies by 65599 and wraps at 32 bits: "ab" gives 97 * 65599 + 98 = 6363201. The cast
        // keeps bytes above 0x7F from being sign-extended.
        h = h * 0x1003F + static_cast<u8>(id[i]);
        named = true;
    }
    SuperBlockId volume{h, 0};
    bool uuidSet = false;
    if (uuidSize == 16)
        for (u32 i = 0; i < 16; ++i) uuidSet |= uuid[i] != 0;
    if (uuidSet) {
        volume.Low = LittleEndianWord(uuid);
        volume.High = LittleEndianWord(uuid + 8);
    } else if (magic == kTmpfsMagic) {
        volume.High = Tail(kTmpfsSeed, a0);
    }
    const u64 mixed = Tail(kAddressSeed, named ? a0 ^ h : a0);
    return SuperBlockId{volume.Low ^ mixed, volume.High ^ mixed};
}

SuperBlockId SuperBlockIdHash(void* superBlock) {
    const u8* uuid = reinterpret_cast<const u8*>(superBlock) + KCONST(SuperBlockUuid);
    return SuperBlockIdOf(reinterpret_cast<u64>(superBlock), hobix::superblock::Id(superBlock),
                          static_cast<u32>(KCONST(SuperBlockIdSize)), uuid,
                          static_cast<u32>(KCONST(SuperBlockUuidSize)), hobix::superblock::Magic(superBlock));
}

}  // namespace fltmgr
