#include "EvEventCore.h"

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

NTSTATUS EvpInitEventCore() {
    EvpInitFilterIndications();
    EvpInitQueuedIndications();
    EvpInitClients();
    EvpInitConnections();
    EvpInitFilters();
    EvpInitFilterRefs();
    EvpInitActiveFilterTable();
    EvpInitDynamicFilterSets();
    EvpInitFilterStateObservers();
    return EvpInitCollections();
}

void EvpUninitEventCore() {
    // Clients first: their destruction waits until their filters are gone,
    // and filters hold collections.
    EvpUninitClients();
    EvpUninitFilterStateObservers();
    EvpUninitDynamicFilterSets();
    EvpUninitActiveFilterTable();
    EvpUninitFilterRefs();
    EvpUninitFilters();
    EvpUninitConnections();
    EvpUninitCollections();
    EvpUninitFilterIndications();
    EvpUninitQueuedIndications();
}
