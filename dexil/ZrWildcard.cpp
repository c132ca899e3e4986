/*
 * Compares a counted name with a wildcard pattern from either end, without recursion or
 * allocation. A state machine matches bytes up to a star, searches the name for the byte that
 * follows the star, and stacks the next position to try in case the rest fails.
 */
#include "ZrWildcard.h"

namespace {

constexpr u32 kRetryPoints = 8;

struct RetryPoint {
    s64 Pattern;
    s64 Name;
};

inline bool ByteMatches(char p, char c, bool caseInsensitive) {
    // Case-insensitive: only the name is upper-cased, so a lower-case
    // pattern letter never matches.
    return caseInsensitive ? p == RtlUpperChar(c) : p == c;
}

}  // namespace

bool ZrMatchWildcardEx(const STRING* pattern, const STRING* name, bool caseInsensitive, int direction) {
    // An empty name matches only an empty pattern, so even "*" rejects it.
    if (name->Length == 0) return pattern->Length == 0;
    const char* pt = pattern->Buffer;
    const char* nm = name->Buffer;
    s64 step = direction < 0 ? -1 : 1;
    s64 p, n, pEnd, nEnd;
    if (step > 0) {
        p = 0;
        n = 0;
        pEnd = pattern->Length;
        nEnd = name->Length;
    } else {
        p = static_cast<s64>(pattern->Length) - 1;
        n = static_cast<s64>(name->Length) - 1;
        pEnd = -1;
        nEnd = -1;
    }
    RetryPoint retries[kRetryPoints];
    u32 stored = 0;
    char c = 0;
    enum { Literal, Star, Backtrack, Search } state = Literal;
    for (;;) {
        switch (state) {
            case Literal:
                while (p != pEnd && pt[p] != '*') {
                    if (n == nEnd || !(pt[p] == '?' || ByteMatches(pt[p], nm[n], caseInsensitive))) break;
                    p += step;
                    n += step;
                }
                if (p == pEnd) {
                    if (n == nEnd) return true;
                    // The pattern is used up but the name is not: an earlier star may still absorb
                    // more bytes.
                    state = Backtrack;
                } else if (pt[p] == '*') {
                    state = Star;
                } else {
                    state = Backtrack;
                }
                break;
            case Star:
                while (p != pEnd && pt[p] == '*') p += step;
                if (p == pEnd) return true;
                if (stored == kRetryPoints) {
                    // No room for a retry point of its own: resume from the
                    // last one as a backtrack does, whose place the search
                    // then takes again.
                    state = Backtrack;
                    break;
                }
                c = pt[p];
                state = Search;
                break;
            case Backtrack:
                if (stored == 0) return false;
                --stored;
                p = retries[stored].Pattern;
                n = retries[stored].Name;
                // The saved pattern position is that of the byte after the star, so the search
                // resumes with that byte.
                c = pt[p];
                state = Search;
                break;
            case Search:
                if (n == nEnd) {
                    state = Backtrack;
                    break;
                }
                while (n != nEnd && !(c == '?' || ByteMatches(c, nm[n], caseInsensitive))) n += step;
                if (n == nEnd) {
                    state = Backtrack;
                    break;
                }
                // Saves the place after this hit, so a retry lets the star take in more. Forward,
                // "*ab*" on "aab" hits 'a' at 0 and saves 1. 'b' then fails against the second
                // 'a', the retry hits 'a' at 1, and 'b' matches at 2. The index stays below
                // kRetryPoints: a search starts either after the check in Star or just after a
                // pop.
                retries[stored++] = {p, n + step};
                p += step;
                n += step;
                state = Literal;
                break;
        }
    }
}

bool ZrMatchWildcard(const STRING* pattern, const STRING* name, bool caseInsensitive) {
    // The length test keeps the index from going below zero. An empty pattern therefore runs
    // backward.
    bool forward = pattern->Length > 0 && pattern->Buffer[pattern->Length - 1] == '*';
    return ZrMatchWildcardEx(pattern, name, caseInsensitive, forward ? 1 : -1);
}
