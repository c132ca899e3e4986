/*
 * Starts the event core by walking a table of sub-step functions in order and stopping at the
 * first failure, and tears it down through a fixed list of calls. Nothing here records how far the
 * start got, so the teardown relies on each part knowing its own state.
 */
#include "EvEventCore.h"

#include "runtime/FaultInjection.h"
#include "runtime/NtStatus.h"
#include "../collections/EvCollectionRegistry.h"
#include "../filters/EvActiveFilterTable.h"
#include "../filters/EvDynamicFilterSet.h"
#include "../filters/EvFilterStateObservers.h"
#include "../filters/EvFilter.h"
#include "../filters/EvFilterList.h"
#include "EvClient.h"
#include "EvConnection.h"
#include "EvProcessing.h"
#include "EvQueuedIndication.h"

namespace {

// The offline queues live inside their clients: their start only marks the
// part set up.
bool gOfflineQueuesSetUp;

NTSTATUS InitOfflineQueues() {
    gOfflineQueuesSetUp = true;
    return STATUS_SUCCESS;
}

void UninitOfflineQueues() { gOfflineQueuesSetUp = false; }

NTSTATUS InitActiveFilterTable() {
    EvpInitActiveFilterTable();
    return STATUS_SUCCESS;
}

// Test artefact only: the fifth sub-step (filter references) fails without
// running, so that the teardowns of sub-steps never started run too.
constexpr u32 kInjectedFailureSubStep = 4;

}  // namespace

NTSTATUS EvpInitEventCore() {
    using SubStep = NTSTATUS (*)();
    // The order is the start order, and kInjectedFailureSubStep indexes into it: a new entry
    // placed before EvpInitFilterRefs moves the injected failure to another sub-step.
    static constexpr SubStep kSubSteps[] = {
        EvpInitCollections,     EvpInitQueuedIndications,  InitOfflineQueues,
        EvpInitFilters,         EvpInitFilterRefs,         EvpInitClients,
        EvpInitFilterIndications, EvpInitDynamicFilterSets, InitActiveFilterTable,
        EvpInitConnections,     EvpInitFilterStateObservers,
    };
    for (u32 i = 0; i < sizeof(kSubSteps) / sizeof(kSubSteps[0]); ++i) {
        // Tested before the call, so on an injected failure entries 0 to 3 have started and entry
        // 4 and later have not.
        if (i == kInjectedFailureSubStep && hobix::FaultSelected(hobix::Fault::kDexilEventProcessingFails))
            return STATUS_INSUFFICIENT_RESOURCES;
        const NTSTATUS status = kSubSteps[i]();
        if (status < 0) return status;
    }
    return STATUS_SUCCESS;
}

void EvpUninitEventCore() {
    // Not an exact mirror of the start: filter indications and clients go down before the active
    // filter table and the dynamic filter sets.
    EvpUninitFilterStateObservers();
    EvpUninitConnections();
    EvpUninitFilterIndications();
    EvpUninitClients();
    EvpUninitActiveFilterTable();
    EvpUninitDynamicFilterSets();
    EvpUninitFilterRefs();
    EvpUninitFilters();
    UninitOfflineQueues();
    EvpUninitQueuedIndications();
    EvpUninitCollections();
}
