// The event core's interface table: one constant table of function pointers
// in a fixed slot order, through which the driver (and the library itself)
// reaches events, clients, offline queues, collections, connections, the
// record log, dynamic filter sets, the active filter table, filters,
// observers, filter lists and queued indications. Callers never test an
// entry, so no slot is NULL: the slots without an operation of their own
// answer with a status.
#pragma once
#include "../collections/EvCollectionRegistry.h"
#include "../filters/EvActiveFilterTable.h"
#include "../filters/EvExVerdict.h"
#include "EvClient.h"
#include "EvConnection.h"
#include "EvEventRecords.h"
#include "EvOfflineClient.h"
#include "EvProcessing.h"
#include "EvQueuedIndication.h"
#include "RecordLog.h"

// Slot 39: releasing a client through this table is not offered (the
// driver's command reports the status).
NTSTATUS EvReleaseClientUnsupported(EV_CLIENT* client);
// Slot 40: no permanent filters are kept apart from the client's own table,
// so there is nothing to release before the client's filters go.
NTSTATUS EvReleasePermanentFiltersClientNone(EV_CLIENT* client);
// The other slots without an operation.
NTSTATUS EvEmptySlot();

// (slot, entry) in slot order; EV_API_EMPTY marks slots without an entry of
// their own (filled with a body all the same).
#define EV_PROCESSING_API_SLOTS(ENTRY, EMPTY)                                                      \
    ENTRY(0, GetPackedRecordsSize16) ENTRY(1, GetPackedRecordsSize12) ENTRY(2, EvProcessEvent)     \
    ENTRY(3, EvProcessEventWithData) ENTRY(4, EvProcessEventEx) ENTRY(5, EvProcessEventEx2)        \
    ENTRY(6, EvProcessEventOnList) ENTRY(7, EvProcessEventOnListEx) ENTRY(8, EvProcessEventOnListEx2) \
    ENTRY(9, EvCreateClient) ENTRY(10, EvCreateBasicClient) ENTRY(11, EvRegisterClient)           \
    ENTRY(12, EvRegisterExClient) ENTRY(13, EvUnregisterClient) ENTRY(14, EvOpenClient)           \
    ENTRY(15, EvOpenExClient) ENTRY(16, EvGetClientId) ENTRY(17, EvGetClientGuid)                 \
    ENTRY(18, EvGetClientQueue) ENTRY(19, EvGetClientParam) ENTRY(20, EvGetClientFlags)           \
    ENTRY(21, EvGetClientReserved) ENTRY(22, EvGetOfflineLogFlagsClient)                          \
    ENTRY(23, EvGetOfflineLogModeClient) ENTRY(24, EvGetOfflineQueueTimeoutClient)                \
    ENTRY(25, EvGetMaxQueueDepthClient) ENTRY(26, EvEnableFilterClient)                           \
    ENTRY(27, EvDisableFilterClient) ENTRY(28, EvEnableDisableFilterSetClient)                    \
    ENTRY(29, EvFreezeFiltersClient) ENTRY(30, EvUnfreezeFiltersClient)                           \
    ENTRY(31, EvRegisterFilterClient) ENTRY(32, EvReplaceFilterClient)                            \
    ENTRY(33, EvUnregisterFilterClient) ENTRY(34, EvUnregisterTransientFiltersClient)             \
    ENTRY(35, EvUnregisterPermanentFiltersClient) ENTRY(36, EvUnregisterAllFiltersClient)         \
    ENTRY(37, EvOpenFilterClient) ENTRY(38, EvOpenFilterByGuidClient)                             \
    EMPTY(39, EvReleaseClientUnsupported) EMPTY(40, EvReleasePermanentFiltersClientNone)          \
    EMPTY(41, EvEmptySlot) ENTRY(42, EvSetMaxQueueDepthClient)                                    \
    ENTRY(43, EvSetOfflineQueueTimeoutClient) ENTRY(44, EvSetOfflineLogModeClient)                \
    ENTRY(45, EvUpdateOfflineLogFlagsClient) ENTRY(46, EvUnsupportedClientOperation)              \
    ENTRY(47, EvStartOfflineLogClient) ENTRY(48, EvStopOfflineLogClient)                          \
    ENTRY(49, EvFetchOfflineQueueClient) ENTRY(50, EvAttachCollectionClient)                      \
    ENTRY(51, EvOpenCollectionClient) ENTRY(52, EvDetachCollectionClient)                         \
    ENTRY(53, EvGetCollectionGuid) ENTRY(54, EvGetCollectionIndex) ENTRY(55, EvGetCollectionFlags) \
    ENTRY(56, EvGetCollectionType) ENTRY(57, EvCreateCollection) ENTRY(58, EvRegisterCollection)  \
    ENTRY(59, EvUnregisterCollection) ENTRY(60, EvOpenCollection) ENTRY(61, EvMatchCollection)    \
    ENTRY(62, EvMatchCollectionVariant) ENTRY(63, EvAddItemCollection)                            \
    ENTRY(64, EvRemoveItemCollection) ENTRY(65, EvAddRemoveItemsCollection)                       \
    ENTRY(66, EvAddRemoveItemsUniformCollection) ENTRY(67, EvClearCollection)                     \
    ENTRY(68, EvUpdateCollection) ENTRY(69, EvUpdateUniformCollection)                            \
    ENTRY(70, EvGetContentCollection) ENTRY(71, EvGetContentUniformCollection)                    \
    ENTRY(72, EvUnimplementedCollectionOperation) ENTRY(73, EvCreateConnection)                   \
    ENTRY(74, EvSetCallbackConnection) ENTRY(75, EvRundownSinkConnection)                         \
    ENTRY(76, EvResetSinkConnection) ENTRY(77, EvCloseConnection)                                 \
    ENTRY(78, EvRegisterClientConnection) ENTRY(79, EvUnregisterClientConnection)                 \
    ENTRY(80, EvOpenClientConnection) ENTRY(81, DlpCreateLog) ENTRY(82, DlpDestroyLog)            \
    ENTRY(83, DlpGetMaxRecordSize) ENTRY(84, DlpSetLogSizeLimit) ENTRY(85, DlpWriteRecord)        \
    ENTRY(86, DlpWriteRecordDeferred) ENTRY(87, DlpDiscardRecords) ENTRY(88, DlpCancelRead)       \
    ENTRY(89, DlpReadRecordsInterruptible) ENTRY(90, DlpReadRecords)                              \
    ENTRY(91, EvCreateDynamicFilterSet) ENTRY(92, EvDeleteDynamicFilterSet)                       \
    EMPTY(93, EvCreateExVerdictObject) EMPTY(94, EvEmptySlot) EMPTY(95, EvEmptySlot)              \
    EMPTY(96, EvEmptySlot) ENTRY(97, EvFindParameterRecord) ENTRY(98, EvGetFiltersByKey)          \
    ENTRY(99, EvMatchFilterList) ENTRY(100, EvIsParameterUsedByFilters) ENTRY(101, EvMatchFilter) \
    ENTRY(102, EvMatchFilterConditions) ENTRY(103, EvIsHookIdFiltered) ENTRY(104, EvIsKeyFiltered) \
    ENTRY(105, EvIsKeyFilteredIrqSafe) ENTRY(106, EvGetFilterTableGeneration)                     \
    ENTRY(107, EvCreateFilter) ENTRY(108, EvCloneFilter) ENTRY(109, EvGetFilterId)                \
    ENTRY(110, EvGetFilterClientId) ENTRY(111, EvGetFilterClient) ENTRY(112, EvGetFilterKey)      \
    ENTRY(113, EvGetFilterFlags) ENTRY(114, EvGetFilterParam) ENTRY(115, EvGetFilterConditions)   \
    ENTRY(116, EvGetFilterSchedule) ENTRY(117, EvGetFilterPriority) ENTRY(118, EvGetFilterGuid)   \
    ENTRY(119, EvGetFilterVerdict) EMPTY(120, EvGetFilterExVerdictObject)                         \
    EMPTY(121, EvEmptySlot) EMPTY(122, EvEmptySlot) ENTRY(123, EvSetFilterConditions)             \
    ENTRY(124, EvSetFilterSchedule) ENTRY(125, EvAttachGuidFilter) ENTRY(126, EvAttachVerdictFilter) \
    ENTRY(127, EvAttachExVerdictFilter) ENTRY(128, EvAttachProcessIncludeCollectionFilter)        \
    ENTRY(129, EvAttachProcessExcludeCollectionFilter) ENTRY(130, EvRegisterFilterStateObserver)  \
    ENTRY(131, EvUnregisterFilterStateObserver) ENTRY(132, EvAllocateFilterRef)                   \
    ENTRY(133, EvFreeFilterRef) ENTRY(134, EvInitializeFilterList) ENTRY(135, EvFreeFilterList)   \
    ENTRY(136, EvAppendFilterList) ENTRY(137, EvCopyFilterList) ENTRY(138, EvCheckFilterListFlags) \
    ENTRY(139, EvMoveFilterList) ENTRY(140, EvCopyFilterListIf) ENTRY(141, EvRemoveFilterListIf)  \
    ENTRY(142, EvFreeQueuedIndicationItem) EMPTY(143, EvFreeQueuedIndicationBatch)

// The member takes its type from the function's own declaration, so a changed signature changes
// the table without an edit here, and an overloaded name would not compile because decltype could
// not choose. The leading :: is needed because the member has the function's name, and the plain
// name would clash with the member being declared. The slot number is not used here, so only the
// later offset checks notice a wrong one.
#define EV_API_MEMBER(slot, name) decltype(&::name) name;
// Named by slot instead of by function, since EvEmptySlot fills several rows (41, 94 and others)
// and a struct can't declare one name twice: EMPTY(41, EvEmptySlot) becomes NTSTATUS (*Slot41)().
// The number is pasted into the name, so a row must give it as a plain literal, not as an
// expression. A function behind such a row is reached by number: EvFreeQueuedIndicationBatch is
// called through Slot143.
#define EV_API_EMPTY_MEMBER(slot, name) decltype(&::name) Slot##slot;
// A member's position comes from its row's place in the list, not from the number written there:
// with 8-byte pointers EvFetchOfflineQueueClient, slot 49, lies at byte 392. Inserting or deleting
// a row shifts every later member, and a caller built against the former layout would then call
// the wrong function. To retire an operation, keep its row and give it a body that returns a
// status.
struct EVENT_PROCESSING_API {
    // The macros are passed by name and applied row by row; each ends its declaration with its own
    // semicolon, so none follows here. The list itself stays defined, because the source file
    // expands it again with other macros.
    EV_PROCESSING_API_SLOTS(EV_API_MEMBER, EV_API_EMPTY_MEMBER)
};
#undef EV_API_MEMBER
#undef EV_API_EMPTY_MEMBER

// One more than the last slot, 143, and kept by hand: a row added at the end needs a new value
// here too. The source file also uses it as the upper bound for slot numbers.
constexpr u32 EV_PROCESSING_API_SLOT_COUNT = 144;
// The members are all function pointers of one size, so there is no padding and the size gives the
// number of rows: 144 * 8 = 1152 bytes, while one extra row makes 1160 and stops the build. Two
// swapped rows keep the size and pass here; the offset check of each slot in the source file
// catches those.
static_assert(sizeof(EVENT_PROCESSING_API) == EV_PROCESSING_API_SLOT_COUNT * sizeof(void*), "144 slots");

// A const object at namespace scope is private to its source file unless declared extern, so the
// defining file must include this header for others to link to the table. Its contents don't
// change at run time, so callers read entries without a lock.
extern const EVENT_PROCESSING_API EventProcessingApi;
