// The counted byte string of the emulated kernel model: the text need not be
// NUL-terminated, Length says how many bytes are in use.
#pragma once
#include "../runtime/Types.h"

struct STRING {
    u16 Length;
    u16 MaximumLength;
    char* Buffer;
};
typedef STRING* PSTRING;

// Case folding of the whole system: 'a'..'z' to 'A'..'Z', every other byte
// (0x80..0xFF included) unchanged.
inline char RtlUpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool RtlEqualString(const STRING* a, const STRING* b, bool caseInsensitive);
// allocate true: dest gets a MemAlloc buffer of src Length bytes.
NTSTATUS RtlUpcaseString(STRING* dest, const STRING* src, bool allocate);
// A NUL follows the copy only when dest has room for it.
void RtlCopyString(STRING* dest, const STRING* src);
