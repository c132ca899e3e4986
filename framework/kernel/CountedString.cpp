/*
 * Compares, upcases and copies counted strings by Length alone, so a NUL inside the text is a byte
 * like the others.
 */
#include "CountedString.h"

#include "../runtime/Memory.h"
#include "../runtime/NtStatus.h"

bool RtlEqualString(const STRING* a, const STRING* b, bool caseInsensitive) {
    if (a->Length != b->Length) return false;
    const char* left = a->Buffer;
    const char* right = b->Buffer;
    const u32 length = a->Length;
    u32 i = 0;
    // Whole words while they match; the first differing one is settled byte by byte.
    for (; i + sizeof(u64) <= length; i += sizeof(u64)) {
        u64 leftWord, rightWord;
        // Copied out because the text need not be aligned. With Length 11 one word is compared
        // here and three bytes below.
        __builtin_memcpy(&leftWord, left + i, sizeof(u64));
        __builtin_memcpy(&rightWord, right + i, sizeof(u64));
        if (leftWord != rightWord) break;
    }
    for (; i < length; ++i) {
        if (left[i] == right[i]) continue;
        if (!caseInsensitive || RtlUpperChar(left[i]) != RtlUpperChar(right[i])) return false;
    }
    return true;
}

NTSTATUS RtlUpcaseString(STRING* dest, const STRING* src, bool allocate) {
    // Read before dest is written: dest and src may be the same string.
    const u16 length = src->Length;
    const char* source = src->Buffer;
    if (allocate) {
        auto* buffer = static_cast<char*>(hobix::MemAlloc(length));
        if (!buffer) return STATUS_NO_MEMORY;
        dest->Buffer = buffer;
        dest->MaximumLength = length;
    } else if (dest->MaximumLength < length) {
        // Too small a buffer leaves dest unchanged; unlike RtlCopyString, nothing is cut off.
        return STATUS_BUFFER_OVERFLOW;
    }
    for (u32 i = 0; i < length; ++i) dest->Buffer[i] = RtlUpperChar(source[i]);
    dest->Length = length;
    return 0;
}

void RtlCopyString(STRING* dest, const STRING* src) {
    if (!src) {
        dest->Length = 0;
        return;
    }
    // Cuts off without telling the caller: 10 bytes into a MaximumLength of 8 give Length 8 and no
    // NUL.
    const u16 length = src->Length < dest->MaximumLength ? src->Length : dest->MaximumLength;
    // The two buffers may overlap, hence a move and not a copy.
    if (length) __builtin_memmove(dest->Buffer, src->Buffer, length);
    dest->Length = length;
    if (dest->MaximumLength > length) dest->Buffer[length] = '\0';
}
