// The filter-manager emulation's start as a step of the load sequence: a
// start that fails (the fault points of the test artefact stop it at each of
// its steps) fails the module's load with its code, and the unload sequence
// that follows must undo exactly what was started, removing every hook before
// the state it uses is freed.
#include "KernelTest.h"
#include "fltmgr/contexts/SbContext.h"
#include "fltmgr/manager/FltMgr.h"

namespace {

using ktest::Report;

bool gStartAttempted;

void Load(Report& report) {
    gStartAttempted = true;
    fltmgr::FltMgrInit();
    report.Check(fltmgr::FltMgrInitialized(), "started");
}

void Unload(Report& report) {
    if (!gStartAttempted) return;
    fltmgr::FltMgrDeinit();
    report.Check(!fltmgr::FltMgrInitialized() && fltmgr::LiveSbContexts() == 0, "stopped_clean");
}

GAZO_KTEST_SUITE_FAILING_LOAD("fltmgrstart", Load, Unload);

}  // namespace
