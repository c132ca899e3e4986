// The 32-bit name hash (X65599) that keys the string collections.
#pragma once
#include "kernel/CountedString.h"

constexpr u32 ZR_HASH_ALGORITHM_DEFAULT = 0;
constexpr u32 ZR_HASH_ALGORITHM_X65599 = 0x1003F;

NTSTATUS ZrHashString(const STRING* s, bool caseInsensitive, u32 algorithm, u32* hash);
// The hash over raw bytes, case-sensitive.
u32 ZrHashBytes(const void* bytes, u32 length);
