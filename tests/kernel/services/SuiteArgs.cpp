/*
 * Turns the selftest_args text into cases and hands the matching ones to a callback.
 * ForEachArgCase cuts up a private copy in place, leaving the parameter intact for the next suite.
 * Names, kinds and fields point into that copy, so a callback must not keep them after it returns.
 */
#include "SuiteArgs.h"

#include "runtime/Memory.h"

extern "C" char* gazo_selftest_args;

namespace ktest {

bool TextEquals(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    // Equal only if both texts ended together: "env" against "environ" compares NUL with 'i'.
    return *a == *b;
}

u64 ParseNumber(const char* text) {
    u64 value = 0;
    u32 base = 10;
    // Only "0x" or "0X" selects base 16; a plain leading zero stays decimal.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) base = 16, text += 2;
    for (; *text; ++text) {
        const char c = *text;
        u32 digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else break;
        value = value * base + digit;
    }
    return value;
}

void ForEachArgCase(const char* prefix, ArgCaseFn fn, void* context) {
    if (!gazo_selftest_args) return;
    u64 size = 0;
    while (gazo_selftest_args[size]) ++size;
    char* copy = static_cast<char*>(hobix::MemAlloc(size + 1));
    if (!copy) return;
    __builtin_memcpy(copy, gazo_selftest_args, size + 1);
    for (char* entry = copy; entry && *entry;) {
        char* next = entry;
        while (*next && *next != ',') ++next;
        char* after = *next ? next + 1 : nullptr;
        *next = '\0';
        ArgCase c = {};
        char* field = entry;
        const char* parts[ArgCase::kMaxFields + 2] = {};
        u32 count = 0;
        // Room for name, kind and six fields; parts beyond the eighth are dropped.
        while (field && count < ArgCase::kMaxFields + 2) {
            parts[count++] = field;
            char* colon = field;
            while (*colon && *colon != ':') ++colon;
            if (*colon) *colon++ = '\0', field = colon;
            else field = nullptr;
        }
        c.name = parts[0] ? parts[0] : "";
        c.kind = count > 1 ? parts[1] : "";
        for (u32 i = 2; i < count; ++i) c.fields[c.fieldCount++] = parts[i];
        const char* p = prefix;
        const char* k = c.kind;
        while (*p && *p == *k) ++p, ++k;
        // The prefix was used up, so the kind starts with it.
        if (!*p) fn(c, context);
        entry = after;
    }
    hobix::MemFree(copy);
}

}  // namespace ktest
