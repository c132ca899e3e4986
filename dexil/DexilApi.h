// The library's root interface table: the event-processing table, the
// process-tracker table and the handle-table, reference, work-queue, flag,
// filter and statistics operations the driver calls directly. The driver
// reaches the library only through Dexil; the table is read-only data, read
// without locks from any thread, and no caller tests an entry.
#pragma once
#include "ZrDeferredDelete.h"
#include "ZrReferences.h"
#include "events/EvClient.h"
#include "events/EventProcessingApi.h"
#include "filters/EvActiveFilterTable.h"
#include "filters/EvDynamicFilterSet.h"
#include "process/HandleTable.h"
#include "process/PstApi.h"
#include "process/PstApiTable.h"
#include "workqueue/WorkQueue.h"

// (slot, entry) in slot order from slot 2; slots 0 and 1 are the two tables.
#define DEXIL_API_FUNCTION_SLOTS(ENTRY)                                                                   \
    ENTRY(2, HtbCreateHandleTable) ENTRY(3, HtbDestroyHandleTable) ENTRY(4, HtbRegisterType)            \
    ENTRY(5, HtbRegisterTypeEx) ENTRY(6, HtbCreateHandle) ENTRY(7, HtbReferenceObjectByHandle)          \
    ENTRY(8, HtbCloseHandle) ENTRY(9, HtbCloseHandlesOfType) ENTRY(10, HtbCloseTable)                   \
    ENTRY(11, ZrDereferenceObjectDeferDelete) ENTRY(12, ZrGetBufferRefData) ENTRY(13, ZrGetBufferRefSize) \
    ENTRY(14, ZrReferenceStringRef) ENTRY(15, ZrReferenceStringRefEx) ENTRY(16, ZrDereferenceStringRef) \
    ENTRY(17, ZrDereferenceStringRefEx) ENTRY(18, ZrAllocateStringRef) ENTRY(19, ZrAllocateStringRefBySize) \
    ENTRY(20, ZrGetStringRefString) ENTRY(21, WqAllocateWorkItem) ENTRY(22, WqFreeWorkItem)             \
    ENTRY(23, WqCreateCtrlHandle) ENTRY(24, WqCloseCtrlHandle) ENTRY(25, WqQueueWorkItem)               \
    ENTRY(26, PstGetAuxFlagsProcess) ENTRY(27, PstUpdateAuxFlagsProcess) ENTRY(28, EvQueryMatchingFilters) \
    ENTRY(29, EvEvaluateDynamicFilterSet) ENTRY(30, EvFilterListByParameters) ENTRY(31, ZrAssignBufferRef) \
    ENTRY(32, EvSetStatisticsStateClient) ENTRY(33, EvClearStatisticsClient)                            \
    ENTRY(34, EvGetStatisticsCounterClient) ENTRY(35, EvIncrementStatisticsCounterClient)

#define DEXIL_API_MEMBER(slot, name) decltype(&::name) name;
struct DEXIL_ROOT_API {
    const EVENT_PROCESSING_API* EventProcessingApi;
    const void* const* ProcessTrackingApi;  // PST_API, PST_API_COUNT entries
    DEXIL_API_FUNCTION_SLOTS(DEXIL_API_MEMBER)
};
#undef DEXIL_API_MEMBER

constexpr u32 DEXIL_API_SLOT_COUNT = 36;
static_assert(sizeof(DEXIL_ROOT_API) == DEXIL_API_SLOT_COUNT * sizeof(void*), "36 slots");

extern const DEXIL_ROOT_API DEXIL_API;
// Points at DEXIL_API; statically initialised, never changed.
extern const DEXIL_ROOT_API* const Dexil;
