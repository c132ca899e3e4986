/*
 * Starts the work queues, then deferred release, then the event core, and stops them in reverse;
 * live counts are taken before the first start and compared after the last stop.
 */
#include "EventCoreRun.h"

#include "dexil/ZrDeferredDelete.h"
#include "dexil/events/EvEventCore.h"
#include "dexil/workqueue/WorkQueue.h"

namespace ktest {

bool OwnEventCore::Start(Report& report) {
    atLoad_ = TakeLiveCounters();
    if (!report.Check(WqpInitialize() == 0, "wq_initialize")) {
        WqpUninitialize();
        return false;
    }
    if (!report.Check(ZrDeferredDeleteInitialize() == 0, "deferred_initialize")) {
        WqpUninitialize();
        return false;
    }
    // A failure here is only reported: started_ is set all the same, so Stop also runs the core's
    // uninitialisation.
    report.Check(EvpInitEventCore() == 0, "event_core_initialize");
    started_ = true;
    return true;
}

void OwnEventCore::Stop(Report& report) {
    if (started_) {
        EvpUninitEventCore();
        ZrDeferredDeleteUninitialize();
        WqpUninitialize();
        started_ = false;
    }
    CheckCountersBack(report, atLoad_);
}

}  // namespace ktest
