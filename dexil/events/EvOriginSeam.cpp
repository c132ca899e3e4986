// The one word through which event processing reaches the process tracker;
// on its own so that the tracker links it without the rest of event
// processing.
#include "EvOrigin.h"

namespace {
const EV_ORIGIN_TRACKER* gTracker;
}  // namespace

void EvSetOriginTracker(const EV_ORIGIN_TRACKER* tracker) { __atomic_store_n(&gTracker, tracker, __ATOMIC_RELEASE); }

const EV_ORIGIN_TRACKER* EvpGetOriginTracker() { return __atomic_load_n(&gTracker, __ATOMIC_ACQUIRE); }
