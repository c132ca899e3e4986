// In-kernel test suites: each registers itself and runs when the test
// artefact is loaded with selftest=<name>[,<name>...]. Results go to the kernel
// log as "gazo-ktest: PASS <suite>.<case>" / "gazo-ktest: FAIL <suite>.<case> <why>"
// and a closing "gazo-ktest: <suite>: N passed, N failed", which the VM tests
// turn into their own results.
#pragma once
#include "runtime/Types.h"

namespace ktest {

class Suite;

// Counts the results of one suite half (load or unload).
class Report {
public:
    explicit Report(const char* suite) : suite_(suite) {}
    // Logs a PASS or a FAIL line; the detail is a printf format for failures.
    bool Check(bool ok, const char* name, const char* detail, ...) __attribute__((format(printf, 4, 5)));
    bool Check(bool ok, const char* name) { return Check(ok, name, "%s", "failed"); }
    void Summary() const;
    u32 Failed() const { return failed_; }

private:
    const char* suite_;
    u32 passed_ = 0;
    u32 failed_ = 0;
};

typedef void (*SuiteRoutine)(Report& report);

class Suite {
public:
    // load runs at module load, unload (may be null) at module unload.
    // A suite that runs without the dexil library (it starts and stops the
    // library's pieces itself, or hooks the tracker's functions itself):
    // when it is selected, the load sequence does not start the library.
    // A suite whose load stands for a step of the product's load sequence
    // (failsLoad): an exception leaving its load is not a test failure but
    // leaves the module's load, as the step's would, which then fails with
    // its code after the unload sequence ran.
    Suite(const char* name, SuiteRoutine load, SuiteRoutine unload, bool withoutLibrary = false,
          bool failsLoad = false);
    const char* name;
    SuiteRoutine load;
    SuiteRoutine unload;
    bool withoutLibrary;
    bool failsLoad;
    Suite* next = nullptr;
    bool started = false;
};

}  // namespace ktest

#define GAZO_KTEST_CONCAT2(a, b) a##b
#define GAZO_KTEST_CONCAT(a, b) GAZO_KTEST_CONCAT2(a, b)
// GAZO_KTEST_SUITE("name", LoadRoutine, UnloadRoutine or nullptr);
#define GAZO_KTEST_SUITE(name, load, unload) \
    static ::ktest::Suite GAZO_KTEST_CONCAT(gKtestSuite_, __LINE__)(name, load, unload)
// GAZO_KTEST_SUITE_WITHOUT_LIBRARY("name", LoadRoutine, UnloadRoutine or nullptr):
// a suite that starts the library's pieces itself (work queues, deferred
// release, handle table, event core) or hooks the functions the tracker
// hooks, and so runs without the tracker.
#define GAZO_KTEST_SUITE_WITHOUT_LIBRARY(name, load, unload) \
    static ::ktest::Suite GAZO_KTEST_CONCAT(gKtestSuite_, __LINE__)(name, load, unload, true)
// GAZO_KTEST_SUITE_FAILING_LOAD("name", LoadRoutine, UnloadRoutine): an
// exception leaving the load fails the module's load with its code.
#define GAZO_KTEST_SUITE_FAILING_LOAD(name, load, unload) \
    static ::ktest::Suite GAZO_KTEST_CONCAT(gKtestSuite_, __LINE__)(name, load, unload, false, true)
