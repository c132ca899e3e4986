// The inputs a VM test hands to the service suites through the test
// artefact's selftest_args parameter: cases separated by ',', each
// "name:kind:field:field..." (no field contains ':' or ',').
#pragma once
#include "runtime/Types.h"

namespace ktest {

struct ArgCase {
    static constexpr u32 kMaxFields = 6;
    const char* name;
    const char* kind;
    const char* fields[kMaxFields];
    u32 fieldCount;
    const char* Field(u32 i) const { return i < fieldCount ? fields[i] : ""; }
};

typedef void (*ArgCaseFn)(const ArgCase& c, void* context);
// Calls fn for every case whose kind starts with prefix ("" for all).
void ForEachArgCase(const char* prefix, ArgCaseFn fn, void* context);

bool TextEquals(const char* a, const char* b);
u64 ParseNumber(const char* text);

}  // namespace ktest
