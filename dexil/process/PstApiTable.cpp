// The process-tracker table: the tracker's operations by the index the
// driver calls them with. Read-only; no entry is tested before a call.
#include "PstApiTable.h"

#include "../ZrReferences.h"
#include "runtime/NtStatus.h"
#include "../ZrTokenInformation.h"
#include "../events/EvClient.h"
#include "PstApi.h"

namespace {

// Entry 106: the driver's filter-set command, (client, enable list,
// disable list, flag), answered by event processing with the two lists. The
// flag's meaning is not settled, so it changes nothing.
NTSTATUS PstEnableDisableFilterSetClient(EV_CLIENT* client, LIST_ENTRY* enable, LIST_ENTRY* disable, u8) {
    // The last parameter has no name and goes no further; the caller gets the status of event
    // processing unchanged.
    return EvEnableDisableFilterSetClient(client, enable, disable);
}

// Takes a function of any signature, because F is deduced from the argument, and drops that
// signature. The compiler therefore cannot notice when an operation's parameters change: such a
// change has to be matched by hand on the calling side. An overloaded name would not deduce and
// fails to compile.
template <typename F>
constexpr const void* E(F* f) {
    // Keeps the address only, so a caller must cast the entry back to the exact function type
    // before calling it.
    return reinterpret_cast<const void*>(f);
}

}  // namespace

// The position of an entry is its index, so new operations belong in an empty slot or at the end,
// never in between, and a retired one leaves a nullptr behind. Each number in a comment is the
// index of the entry right after it: 35 is followed by three empty slots, 35 to 37, which puts
// PstGetProcessThread at 38. The last group starts at 108 and has five entries, ending at 112. The
// compiler rejects too many entries, but fills up too few with null pointers, so count again after
// an edit.
extern "C" const void* const PST_API[PST_API_COUNT] = {
    /* 0 */ E(PstGetCounterMaskByTidThread), E(PstGetCounterByTidThread), E(PstGetCounterSumByTidThread),
    E(PstIncrementCounterByTidThread), E(PstDecrementCounterByTidThread), E(PstResetCounterByTidThread),
    E(PstGetCounterByPidProcess), E(PstGetCounterSumByPidProcess), E(PstIncrementCounterByPidProcess),
    E(PstDecrementCounterByPidProcess), E(PstResetCounterByPidProcess),
    /* 11 */ E(PstRegisterFilter), E(PstRegisterExFilter), E(PstUnregisterFilter),
    /* 14 */ E(PstGetFlagsProcess), E(PstGetIdentityHashProcess), E(PstGetReservedProcess), E(PstGetFlagsExProcess),
    E(PstGetUidProcess), E(PstGetPidProcess), E(PstGetCreatorUidProcess), E(PstGetCreatorPidProcess),
    E(PstGetParentUidProcess), E(PstGetParentPidProcess), E(PstGetSessionIdProcess), E(PstGetCommandLineProcess),
    E(PstGetCurrentDirectoryProcess), E(PstGetStartTimeProcess), E(PstGetExitTimeProcess),
    E(PstGetImagePathHashProcess), E(PstGetImagePathProcess), E(PstGetTokenInformationProcess),
    E(PstGetCounterProcess), E(PstGetCounterMaskProcess), E(PstGetCallerValueProcess),
    /* 35 */ nullptr, nullptr, nullptr,
    /* 38 */ E(PstGetProcessThread), E(PstGetFlagsThread), E(PstGetFlagsExThread), E(PstGetUidThread),
    E(PstGetTidThread), E(PstGetPidThread), E(PstGetStartTimeThread), E(PstGetCallerValueThread),
    E(PstGetStartModulePathThread), E(PstGetCounterThread), E(PstGetCounterMaskThread),
    /* 49 */ E(PstSetImagePathProcess), E(PstUpdateFlagsProcess), E(PstUpdateFlagsExProcess), nullptr, nullptr,
    /* 54 */ E(PstComputeIdentityHashProcess), E(PstSetCallerValueProcess),
    /* 56 */ E(PstUpdateCategoriesProcess), nullptr,
    /* 58 */ E(PstGetCallerPairProcess), E(PstSetCallerPairProcess), E(PstSetStartModulePathThread),
    E(PstSetCallerValueThread), E(PstUpdateFlagsThread), E(PstUpdateFlagsExThread), E(PstGetExeFileProcess),
    E(PstGetTaskProcess), E(PstGetFirstThreadProcess), E(PstIncrementCounterProcess), E(PstDecrementCounterProcess),
    E(PstResetCounterProcess), E(PstGetTaskThread), E(PstIncrementCounterThread), E(PstDecrementCounterThread),
    E(PstResetCounterThread),
    /* 74 */ E(PstLookupByUidProcess), E(PstLookupByPidProcess), E(PstLookupByPidAndTimeProcess),
    E(PstLookupByTaskProcess), E(PstQueryStateByPidProcess),
    /* 79 */ nullptr, E(PstLookupByUidThread),
    /* 81 */ E(PstLookupByTidThread), E(PstQueryStateByTidThread), nullptr, nullptr,
    /* 85 */ E(PstEnumProcesses), E(PstEnumThreads), E(PstEnumProcessThreads), E(PstEnumProcessesEx),
    E(PstEnumThreadsEx), E(PstEnumProcessThreadsEx),
    /* 91 */ E(PstGetFilterContextProcess), E(PstGetFilterContextThread),
    /* 93 */ E(PstCreateProcessObject), E(PstRemoveProcessObject),
    /* 95 */ E(ZrGetTokenUser), E(ZrGetTokenLoginUid), E(ZrGetTokenReservedDword), E(ZrGetTokenReservedBuffer),
    E(ZrGetTokenReservedValue), E(ZrCreateTokenInformation),
    /* 101 */ E(PstNotifyGroupCreatorProcess), nullptr, E(PstLookupByPidExProcess), nullptr, nullptr,
    /* 106 */ E(PstEnableDisableFilterSetClient), nullptr,
    /* 108 */ E(PstGetEnvironmentProcess), E(PstGetEuidProcess), E(PstGetGidProcess), E(PstGetEgidProcess),
    E(PstGetMountNamespaceProcess),
};
