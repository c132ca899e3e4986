// First occurrence of a byte string in another, exact bytes; the method is
// chosen by the needle's length and all give the same answer.
#pragma once
#include "runtime/Types.h"

// Position of the first occurrence or -1; the needle is never empty.
s32 FindSubstring(const u8* haystack, u16 haystackLength, const u8* needle, u16 needleLength);
s32 FindSubstringHorspool(const u8* haystack, u16 haystackLength, const u8* needle, u16 needleLength);
s32 FindSubstringPlain(const u8* haystack, u16 haystackLength, const u8* needle, u16 needleLength);
