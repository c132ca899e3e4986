/*
 * Turns two measurements into one log line: the mode comes from the suite arguments, staying
 * "unknown" when none is given, and the ratio is worked out in whole percent without floating
 * point.
 */
#include "BenchReport.h"

#include "runtime/Log.h"
#include "services/SuiteArgs.h"

namespace ktest {

namespace {
// Long enough for "tcg-single-16cpu" and the like; longer texts are cut.
constexpr u32 kModeSize = 48;

void CopyMode(const ArgCase& c, void* context) {
    char* mode = static_cast<char*>(context);
    const char* text = c.Field(0);
    u32 i = 0;
    for (; text[i] && i + 1 < kModeSize; ++i) mode[i] = text[i];
    mode[i] = '\0';
}
}  // namespace

void PrintBenchRatio(const char* name, u64 ours, u64 baseline, const char* unit) {
    char mode[kModeSize] = "unknown";
    ForEachArgCase("vm_mode", CopyMode, mode);
    // A zero baseline gives ratio 0.00 instead of a division by zero; 150 against 100 gives 150,
    // printed as 1.50.
    const u64 percent = baseline ? ours * 100 / baseline : 0;
    LogNoLevel("gazo-bench: %s: gazo %llu %s, baseline %llu %s, ratio %llu.%02llu, mode %s\n", name, ours, unit,
               baseline, unit, percent / 100, percent % 100, mode);
}

}  // namespace ktest
