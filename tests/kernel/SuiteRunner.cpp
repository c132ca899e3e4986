// Registry and runner of the in-kernel test suites.
#include <exception>

#include "KernelTest.h"
#include "runtime/Log.h"
#include "runtime/TestSuites.h"
#include "runtime/Imports.h"
#include <stdarg.h>

extern "C" char* gazo_selftest;

namespace ktest {

namespace {
// Null before any constructor runs, so suites in different source files can register in any order.
Suite* gSuites;  // registration order reversed; the runner does not care

// Compares whole list items: for "channels" in "chan,channels", the first item ends while the name
// has letters left, and the second matches.
bool NameSelected(const char* name, const char* list) {
    for (const char* p = list; *p;) {
        const char* end = p;
        while (*end && *end != ',') ++end;
        const char* n = name;
        const char* q = p;
        while (q < end && *n && *q == *n) ++q, ++n;
        if (q == end && !*n) return true;
        p = *end ? end + 1 : end;
    }
    return false;
}

// Each half gets its own Report, so load and unload log separate summaries. An exception counts as
// a failed "no_exception" check, which keeps the other selected suites running.
void RunHalf(Suite& suite, SuiteRoutine routine) {
    Report report(suite.name);
    try {
        routine(report);
    } catch (const std::exception& e) {
        // Only a load may pass its exception on, and the summary is logged first because the
        // rethrow skips the one at the end.
        if (suite.failsLoad && routine == suite.load) {
            report.Summary();
            throw;
        }
        report.Check(false, "no_exception", "%s", e.what());
    } catch (...) {
        report.Check(false, "no_exception", "unknown exception");
    }
    report.Summary();
}
}  // namespace

Suite::Suite(const char* n, SuiteRoutine l, SuiteRoutine u, bool without, bool fails)
    : name(n), load(l), unload(u), withoutLibrary(without), failsLoad(fails) {
    next = gSuites;
    gSuites = this;
}

bool Report::Check(bool ok, const char* name, const char* detail, ...) {
    if (ok) {
        ++passed_;
        LogNoLevel("gazo-ktest: PASS %s.%s\n", suite_, name);
        return true;
    }
    ++failed_;
    char why[256];
    va_list args;
    va_start(args, detail);
    typedef int (*VsnprintfFn)(char*, unsigned long, const char*, va_list);
    // Bounded by the buffer: a longer detail is cut to 255 characters.
    hobix::BaseFn<VsnprintfFn>(hobix::kBaseVsnprintf)(why, sizeof(why), detail, args);
    va_end(args);
    LogNoLevel("gazo-ktest: FAIL %s.%s %s\n", suite_, name, why);
    return false;
}

void Report::Summary() const { LogNoLevel("gazo-ktest: %s: %u passed, %u failed\n", suite_, passed_, failed_); }

}  // namespace ktest

namespace hobix {

bool SelectedTestSuitesRunWithoutLibrary() {
    if (!gazo_selftest || !*gazo_selftest) return false;
    for (ktest::Suite* s = ktest::gSuites; s; s = s->next) {
        // One selected suite of this kind is enough to hold the library back for the whole load.
        if (s->withoutLibrary && ktest::NameSelected(s->name, gazo_selftest)) return true;
    }
    return false;
}

void StartSelectedTestSuites() {
    if (!gazo_selftest || !*gazo_selftest) return;
    for (ktest::Suite* s = ktest::gSuites; s; s = s->next) {
        if (!ktest::NameSelected(s->name, gazo_selftest)) continue;
        // Set before the load runs, so a suite whose load throws out of this loop still gets its
        // unload.
        s->started = true;
        ktest::RunHalf(*s, s->load);
    }
}

void StopSelectedTestSuites() {
    for (ktest::Suite* s = ktest::gSuites; s; s = s->next) {
        if (!s->started) continue;
        // Cleared first, so a repeated call does not unload the suite twice.
        s->started = false;
        if (s->unload) ktest::RunHalf(*s, s->unload);
    }
}

}  // namespace hobix
