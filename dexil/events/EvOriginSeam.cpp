// The one word through which event processing reaches the process tracker;
// on its own so that the tracker links it without the rest of event
// processing.
#include "EvOrigin.h"

const EV_ORIGIN_TRACKER* gEvOriginTracker;

void EvSetOriginTracker(const EV_ORIGIN_TRACKER* tracker) {
    __atomic_store_n(&gEvOriginTracker, tracker, __ATOMIC_RELEASE);
}
