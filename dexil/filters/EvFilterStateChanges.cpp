// Dynamic filter sets and filter-state observers cannot be created yet, so
// there is no set to remove a filter from and no observer to tell.
#include "EvActiveFilterTable.h"

void EvpRemoveFilterFromAllSets(EV_FILTER*) {}

void EvpNotifyFilterStateObservers(LIST_ENTRY*, LIST_ENTRY*) {}

void EvpNotifyFilterStateChange(EV_FILTER*, bool) {}
