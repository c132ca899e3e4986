// CRC-32C (Castagnoli, reflected), with which the process tracker hashes
// task pointers.
#pragma once
#include "../runtime/Types.h"

inline u32 Crc32cInit() { return 0xFFFFFFFFu; }
u32 Crc32cUpdate(u32 crc, const u8* data, u32 length);
inline u32 Crc32cFinal(u32 crc) { return ~crc; }
