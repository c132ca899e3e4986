// The instance identifier of a mounted superblock (128 bits), equal to the
// driver's instance UUID: the volume's UUID (or the device name's hash) mixed
// with the superblock's address, so that it names one mount instance.
#pragma once
#include "runtime/Types.h"

namespace fltmgr {

struct SuperBlockId {
    u64 Low;
    u64 High;
};

// Pure; any context. id: the device name (s_id) of idSize bytes at most;
// uuid: uuidSize bytes (the identifier uses it when it is 16 bytes, not all 0).
SuperBlockId SuperBlockIdOf(u64 address, const char* id, u32 idSize, const u8* uuid, u32 uuidSize, u32 magic);
// The same for a live superblock.
SuperBlockId SuperBlockIdHash(void* superBlock);

}  // namespace fltmgr
