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
