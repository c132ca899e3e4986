#include "EventCoreRun.h"

#include "dexil/ZrDeferredDelete.h"
#include "dexil/events/EvEventCore.h"
#include "dexil/workqueue/WorkQueue.h"

namespace ktest {

bool StartEventCore(Report& report) {
    if (!report.Check(WqpInitialize() == 0, "wq_initialize")) {
        WqpUninitialize();
        return false;
    }
    if (!report.Check(ZrDeferredDeleteInitialize() == 0, "deferred_initialize")) {
        WqpUninitialize();
        return false;
    }
    report.Check(EvpInitEventCore() == 0, "event_core_initialize");
    return true;
}

void StopEventCore() {
    EvpUninitEventCore();
    ZrDeferredDeleteUninitialize();
    WqpUninitialize();
}

}  // namespace ktest
