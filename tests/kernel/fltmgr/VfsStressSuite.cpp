// The filter-manager emulation under file-system stress: the load starts it
// as the vfshooks suite does, optionally with the test driver denying every
// file whose name ends with a suffix (selftest_args case "name:deny:SUFFIX"),
// and the unload stops it (a context or callback context left behind is a
// bug check) and logs the driver's call counts for the VM test to judge:
//   "gazo-ktest: vfsstress counts create N write N rename N cleanup N mount N denied N"
#include "KernelTest.h"
#include "fltmgr/contexts/SbContext.h"
#include "fltmgr/manager/FltMgr.h"
#include "runtime/Exceptions.h"
#include "runtime/Log.h"
#include "runtime/ModuleParam.h"
#include "services/SuiteArgs.h"
#include "tests/kernel/fltmgr/TestDriver.h"

namespace {

using gazo_test::gTestDriverOperations;
using ktest::Report;

bool gStartAttempted;

void SetDenySuffix(const ktest::ArgCase& c, void*) {
    const char* suffix = c.Field(0);
    constexpr u32 kRoom = sizeof(gTestDriverOperations.DenySuffix);
    u32 i = 0;
    for (; suffix[i] && i < kRoom - 1; ++i) gTestDriverOperations.DenySuffix[i] = suffix[i];
    gTestDriverOperations.DenySuffix[i] = 0;
}

void Load(Report& report) {
    gStartAttempted = true;
    ktest::ForEachArgCase("deny", SetDenySuffix, nullptr);
    try {
        fltmgr::FltMgrInit();
    } catch (const hobix::GazoException& e) {
        report.Check(false, "started", "%s (%d)", e.what(), e.code());
        return;
    }
    report.Check(fltmgr::FltMgrInitialized() && fltmgr::LiveSbContexts() > 0, "started", "%u contexts",
                 fltmgr::LiveSbContexts());
}

void Unload(Report& report) {
    if (!gStartAttempted) return;
    fltmgr::FltMgrDeinit();
    report.Check(!fltmgr::FltMgrInitialized() && fltmgr::LiveSbContexts() == 0, "stopped_clean");
    const auto& o = gTestDriverOperations;
    LogInfo("", "gazo-ktest: vfsstress counts create %u write %u rename %u cleanup %u mount %u denied %u\n",
            o.PreCreate, o.PreWrite, o.PreSetInformation, o.PreCleanup, o.PreMount, o.Denied);
}

GAZO_KTEST_SUITE("vfsstress", Load, Unload);

}  // namespace
