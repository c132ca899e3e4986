// Event processing: an event is matched against the active filters of its
// key in priority order; matches contribute their attached verdicts or are
// delivered, in passes of consecutive indications of one sink, to the sinks
// of their clients' connections; the answers merge into one verdict word.
// Runs in the calling thread, in process context; the sink may block it.
// No lock of the library is held while a callback or a sink runs.
#pragma once
#include "../filters/EvFilterList.h"
#include "EvEvent.h"

u32 EvProcessEvent(EV_EVENT* event, void* callerContext, u32 clientId, u32 flags, ObjectHeader** object);
u32 EvProcessEventWithData(EV_EVENT* event, void* callerContext, u64 eventTime, u32 clientId, u32 flags,
                           ObjectHeader** object);
u32 EvProcessEventEx(EV_EVENT* event, void* callerContext, const EV_PROCESS_PARAMETERS* parameters, u32 clientId,
                     u32 flags, ObjectHeader** object);
u32 EvProcessEventEx2(EV_EVENT* event, void* callerContext, const EV_PROCESS_PARAMETERS* parameters, u32 flags,
                      u32* deliveryFlags, ObjectHeader** object);
// The caller's list (already matched) is consumed from the front; entries
// left when processing stops stay for the caller to free.
u32 EvProcessEventOnList(EV_EVENT* event, void* callerContext, LIST_ENTRY* list, u32 flags, ObjectHeader** object);
u32 EvProcessEventOnListEx(EV_EVENT* event, void* callerContext, const EV_PROCESS_PARAMETERS* parameters,
                           LIST_ENTRY* list, u32 flags, ObjectHeader** object);
u32 EvProcessEventOnListEx2(EV_EVENT* event, void* callerContext, const EV_PROCESS_PARAMETERS* parameters,
                            LIST_ENTRY* list, u32 flags, u32* deliveryFlags, ObjectHeader** object);

NTSTATUS EvpInitFilterIndications();
void EvpUninitFilterIndications();
