// Filter-state observers: components that keep their own view of the active
// filters are told of every filter that enters or leaves the active filter
// table. The observers are published as an immutable, reference-counted
// array replaced as a whole on every change, so that a notification never
// waits for a registration and never calls an observer after its
// unregistration has returned. Process context.
#pragma once
#include "EvFilterList.h"
#include "kernel/Rundown.h"

// (context, enabled filters or NULL, disabled filters or NULL). Called with
// no lock of the library held.
typedef void (*EV_FILTER_STATE_CALLBACK)(void* context, LIST_ENTRY* enabled, LIST_ENTRY* disabled);

struct EV_FILTER_STATE_OBSERVER {
    RundownRef Rundown;  // one reference per array that lists the observer
    EV_FILTER_STATE_CALLBACK Callback;
    void* Context;
};

constexpr u32 EV_OBSERVER_ARRAY_TYPE = 0xC2532E7F;

// 0xC0000718 when the callback is registered already; 0xC000009A.
NTSTATUS EvRegisterFilterStateObserver(EV_FILTER_STATE_CALLBACK callback, void* context);
// Waits until no notification still calls the observer. 0xC0000225 for an
// unknown callback; 0xC000009A (nothing changed).
NTSTATUS EvUnregisterFilterStateObserver(EV_FILTER_STATE_CALLBACK callback);

// The active filter table's side, after its lock is released.
void EvpNotifyFilterStateObservers(LIST_ENTRY* enabled, LIST_ENTRY* disabled);
void EvpNotifyFilterStateChange(EV_FILTER* filter, bool enabled);

NTSTATUS EvpInitFilterStateObservers();
void EvpUninitFilterStateObservers();
