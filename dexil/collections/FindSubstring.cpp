/*
 * Finds the first place where one byte string occurs in another and gives its position, or -1 when
 * there is none or the needle is empty. FindSubstring chooses by needle length: a simple scan for
 * one byte, Horspool's skip table for 2 to 255 bytes, and a comparison at each position from 256
 * up, where the length no longer fits a table byte.
 */
#include "FindSubstring.h"

s32 FindSubstringPlain(const u8* haystack, u16 haystackLength, const u8* needle, u16 needleLength) {
    if (needleLength == 0 || haystackLength < needleLength) return -1;
    u32 last = static_cast<u32>(haystackLength) - needleLength;
    for (u32 p = 0; p <= last; ++p) {
        if (haystack[p] != needle[0]) continue;
        u32 i = 1;
        while (i < needleLength && haystack[p + i] == needle[i]) ++i;
        if (i == needleLength) return static_cast<s32>(p);
    }
    return -1;
}

s32 FindSubstringHorspool(const u8* haystack, u16 haystackLength, const u8* needle, u16 needleLength) {
    u32 n = needleLength;
    if (n == 0 || haystackLength < n) return -1;
    // Entries are one byte; this method serves needles of at most 255 bytes.
    u8 skip[256];
    __builtin_memset(skip, static_cast<u8>(n), sizeof(skip));
    for (s32 i = static_cast<s32>(n) - 2; i >= 0; --i) {
        // Going right to left, the first entry written for a byte stays, so its rightmost place
        // before the last byte counts. "abcab" gives a 1, c 2, b 3 and 5 for other bytes.
        if (skip[needle[i]] == n) skip[needle[i]] = static_cast<u8>(n - 1 - i);
    }
    u32 e = n - 1;
    while (e < haystackLength) {
        u32 k = 0;
        while (k < n && haystack[e - k] == needle[n - 1 - k]) ++k;
        if (k == n) return static_cast<s32>(e - n + 1);
        e += skip[haystack[e]];
    }
    return -1;
}

s32 FindSubstring(const u8* haystack, u16 haystackLength, const u8* needle, u16 needleLength) {
    if (needleLength == 0 || haystackLength < needleLength) return -1;
    if (needleLength == 1) {
        for (u32 p = 0; p < haystackLength; ++p)
            if (haystack[p] == needle[0]) return static_cast<s32>(p);
        return -1;
    }
    if (needleLength >= 256) return FindSubstringPlain(haystack, haystackLength, needle, needleLength);
    return FindSubstringHorspool(haystack, haystackLength, needle, needleLength);
}
