// The process tracker's answers to event processing's questions about the
// originator of an event: the tracker installs this table when it starts and
// removes it before it stops (EvSetOriginTracker).
#pragma once
#include "EvOrigin.h"

extern const EV_ORIGIN_TRACKER EvPstOriginTracker;
