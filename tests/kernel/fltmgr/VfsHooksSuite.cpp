// The filter-manager emulation started and stopped as the product's load and
// unload will do once the driver exists: the suite's load starts it (every
// superblock present gets its context, the VFS hooks go in), user-space tests
// then drive real file operations past the test driver, and the unload stops
// it, which bug-checks on any context or callback context left behind.
#include "KernelTest.h"
#include "fltmgr/contexts/SbContext.h"
#include "fltmgr/manager/FltMgr.h"
#include "runtime/Exceptions.h"
#include "runtime/ModuleParam.h"
#include "tests/kernel/fltmgr/TestDriver.h"

namespace {

using gazo_test::gTestDriverOperations;
using ktest::Report;

// A failed start leaves what it installed for the stop, as the product's
// unload sequence after a failed load.
bool gStartAttempted;

void Load(Report& report) {
    gStartAttempted = true;
    try {
        fltmgr::FltMgrInit();
    } catch (const hobix::GazoException& e) {
        report.Check(false, "started", "%s (%d)", e.what(), e.code());
        return;
    }
    report.Check(fltmgr::FltMgrInitialized(), "started");
    if (enable_fs_contexts)
        report.Check(fltmgr::LiveSbContexts() > 0 && gTestDriverOperations.InstanceSetups == fltmgr::LiveSbContexts(),
                     "existing_superblocks_attached", "%u contexts, %u instance setups", fltmgr::LiveSbContexts(),
                     gTestDriverOperations.InstanceSetups);
    else
        report.Check(fltmgr::LiveSbContexts() == 0, "nothing_attached_when_off", "%u contexts",
                     fltmgr::LiveSbContexts());
}

void Unload(Report& report) {
    if (!gStartAttempted) return;
    fltmgr::FltMgrDeinit();
    report.Check(!fltmgr::FltMgrInitialized() && fltmgr::LiveSbContexts() == 0, "stopped_clean");
}

GAZO_KTEST_SUITE("vfshooks", Load, Unload);

}  // namespace
