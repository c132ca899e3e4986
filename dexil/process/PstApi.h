// The process tracker's operations as the driver and the library reach them
// (through the process-tracker table, PstApiTable.cpp). Unless said
// otherwise: process context, the object passed is referenced by the caller,
// results marked "referenced" are released with DereferenceObject.
#pragma once
#include "PstObjects.h"

// Registrations. Process context; take the tracker push lock.
NTSTATUS PstRegisterExFilter(const PST_REGISTRATION* registration, void* context, PST_INSTANCE** out);
NTSTATUS PstRegisterFilter(const PST_SHORT_REGISTRATION* registration, void* context, PST_INSTANCE** out);
NTSTATUS PstUnregisterFilter(PST_INSTANCE* instance);
u64 PstGetFilterContextProcess(PST_PROCESS* process, PST_INSTANCE* instance);
u64 PstGetFilterContextThread(PST_THREAD* thread, PST_INSTANCE* instance);

// Process objects: creation (referenced result; a live process with the
// pid -> 0xC0000718) and removal from the tables (not there -> 0xC0000225).
NTSTATUS PstCreateProcessObject(void* task, const u64* startTime, u32 creatorPid, const STRING* imagePath,
                                PST_PROCESS** out);
NTSTATUS PstRemoveProcessObject(PST_PROCESS* process);

// Lookups: any context (interrupts disabled too: the spin words are used
// then). Referenced results; id 0 or nothing found -> 0xC0000225.
NTSTATUS PstLookupByUidProcess(u64 uid, PST_PROCESS** out);
NTSTATUS PstLookupByPidProcess(u32 pid, PST_PROCESS** out);
NTSTATUS PstLookupByPidExProcess(u32 pid, PST_PROCESS** out);
NTSTATUS PstLookupByPidAndTimeProcess(u32 pid, u64 time, PST_PROCESS** out);
NTSTATUS PstLookupByTaskProcess(void* task, PST_PROCESS** out);
NTSTATUS PstQueryStateByPidProcess(u32 pid, u32* flags, u32* counterMask);
NTSTATUS PstLookupByTidThread(u32 tid, PST_THREAD** out);
NTSTATUS PstLookupByUidThread(u64 uid, PST_THREAD** out);
NTSTATUS PstQueryStateByTidThread(u32 tid, u32* flags, u32* counterMask);

// Enumerations: process context; callbacks run under the tracker push lock
// held shared (per-process walks: that process's push lock) and must not
// call the tracker's writers nor drop a last reference. False stops a walk.
typedef bool (*PST_ENUM_PROCESS_ROUTINE)(PST_PROCESS* process, void* ctx);
typedef bool (*PST_ENUM_PROCESS_EX_ROUTINE)(PST_PROCESS* process, u64 value, void* ctx);
typedef bool (*PST_ENUM_THREAD_ROUTINE)(PST_THREAD* thread, void* ctx);
typedef bool (*PST_ENUM_THREAD_EX_ROUTINE)(PST_THREAD* thread, u64 value, void* ctx);
NTSTATUS PstEnumProcesses(PST_ENUM_PROCESS_ROUTINE callback, void* ctx);
NTSTATUS PstEnumProcessesEx(PST_INSTANCE* instance, PST_ENUM_PROCESS_EX_ROUTINE callback, void* ctx);
NTSTATUS PstEnumThreads(PST_ENUM_THREAD_ROUTINE callback, void* ctx);
NTSTATUS PstEnumThreadsEx(PST_INSTANCE* instance, PST_ENUM_THREAD_EX_ROUTINE callback, void* ctx);
NTSTATUS PstEnumProcessThreads(PST_PROCESS* process, PST_ENUM_THREAD_ROUTINE callback, void* ctx);
NTSTATUS PstEnumProcessThreadsEx(PST_PROCESS* process, PST_INSTANCE* instance, PST_ENUM_THREAD_EX_ROUTINE callback,
                                 void* ctx);

// Process attributes.
u32 PstGetFlagsProcess(PST_PROCESS* process);
u64 PstGetFlagsExProcess(PST_PROCESS* process);
u32 PstGetIdentityHashProcess(PST_PROCESS* process);
u8 PstGetReservedProcess(PST_PROCESS* process);
u64 PstGetUidProcess(PST_PROCESS* process);
u64 PstGetPidProcess(PST_PROCESS* process);
u64 PstGetCreatorUidProcess(PST_PROCESS* process);
u64 PstGetCreatorPidProcess(PST_PROCESS* process);
u64 PstGetParentUidProcess(PST_PROCESS* process);
u64 PstGetParentPidProcess(PST_PROCESS* process);
u32 PstGetSessionIdProcess(PST_PROCESS* process);
STRING* PstGetCommandLineProcess(PST_PROCESS* process);
STRING* PstGetCurrentDirectoryProcess(PST_PROCESS* process);
u64 PstGetStartTimeProcess(PST_PROCESS* process);
u64 PstGetExitTimeProcess(PST_PROCESS* process);
u32 PstGetImagePathHashProcess(PST_PROCESS* process);
// Any context, interrupts disabled too.
ZR_STRING_REF* PstGetImagePathProcess(PST_PROCESS* process);
ZR_TOKEN_INFORMATION* PstGetTokenInformationProcess(PST_PROCESS* process);
u32 PstGetCounterProcess(PST_PROCESS* process, u32 index);
u32 PstGetCounterMaskProcess(PST_PROCESS* process);
u64 PstGetCallerValueProcess(PST_PROCESS* process);
NTSTATUS PstGetExeFileProcess(PST_PROCESS* process, void** file);
NTSTATUS PstGetTaskProcess(PST_PROCESS* process, void** task);
NTSTATUS PstGetFirstThreadProcess(PST_PROCESS* process, PST_THREAD** thread);
ZR_BUFFER_REF* PstGetEnvironmentProcess(PST_PROCESS* process);
u32 PstGetEuidProcess(PST_PROCESS* process);
u32 PstGetGidProcess(PST_PROCESS* process);
u32 PstGetEgidProcess(PST_PROCESS* process);
u64 PstGetMountNamespaceProcess(PST_PROCESS* process);

NTSTATUS PstSetImagePathProcess(PST_PROCESS* process, const STRING* path);
u64 PstUpdateFlagsProcess(PST_PROCESS* process, u32 set, u32 clear);
u64 PstUpdateFlagsExProcess(PST_PROCESS* process, u64 set, u64 clear);
u32 PstComputeIdentityHashProcess(PST_PROCESS* process);
void PstSetCallerValueProcess(PST_PROCESS* process, u64 value);
void PstGetCallerPairProcess(PST_PROCESS* process, u32* first, u64* second);
void PstSetCallerPairProcess(PST_PROCESS* process, u32 first, u64 second);
// Counter indices of 16 and more are refused with 0xC000000D (getters: 0).
NTSTATUS PstIncrementCounterProcess(PST_PROCESS* process, u32 index);
NTSTATUS PstDecrementCounterProcess(PST_PROCESS* process, u32 index);
NTSTATUS PstResetCounterProcess(PST_PROCESS* process, u32 index);
u64 PstGetAuxFlagsProcess(PST_PROCESS* process, u32 index);
u64 PstUpdateAuxFlagsProcess(PST_PROCESS* process, u32 index, u64 set, u64 clear);
// The process's category entries (16 bytes each): enable adds, disable removes.
NTSTATUS PstUpdateCategoriesProcess(PST_PROCESS* process, const void* enable, u32 enableCount, const void* disable,
                                    u32 disableCount);
u32 PstGetCategoryCountProcess(PST_PROCESS* process);
// Told of a new process's creator when the process carries flag bit 57.
NTSTATUS PstNotifyGroupCreatorProcess(PST_PROCESS* creator, u64 pid);

// Thread attributes.
PST_PROCESS* PstGetProcessThread(PST_THREAD* thread);
u32 PstGetFlagsThread(PST_THREAD* thread);
u64 PstGetFlagsExThread(PST_THREAD* thread);
u64 PstGetUidThread(PST_THREAD* thread);
u64 PstGetTidThread(PST_THREAD* thread);
u64 PstGetPidThread(PST_THREAD* thread);
u64 PstGetStartTimeThread(PST_THREAD* thread);
u64 PstGetCallerValueThread(PST_THREAD* thread);
ZR_STRING_REF* PstGetStartModulePathThread(PST_THREAD* thread);
u32 PstGetCounterThread(PST_THREAD* thread, u32 index);
u32 PstGetCounterMaskThread(PST_THREAD* thread);
NTSTATUS PstSetStartModulePathThread(PST_THREAD* thread, const STRING* path);
NTSTATUS PstSetCallerValueThread(PST_THREAD* thread, u64 value);
u64 PstUpdateFlagsThread(PST_THREAD* thread, u32 set, u32 clear);
u64 PstUpdateFlagsExThread(PST_THREAD* thread, u64 set, u64 clear);
NTSTATUS PstGetTaskThread(PST_THREAD* thread, void** task);
NTSTATUS PstIncrementCounterThread(PST_THREAD* thread, u32 index);
NTSTATUS PstDecrementCounterThread(PST_THREAD* thread, u32 index);
NTSTATUS PstResetCounterThread(PST_THREAD* thread, u32 index);

// Counters by id.
u32 PstGetCounterMaskByTidThread(u32 tid);
u32 PstGetCounterByTidThread(u32 tid, u32 index);
u32 PstGetCounterSumByTidThread(u32 tid, u32 first, u32 second);
NTSTATUS PstIncrementCounterByTidThread(u32 tid, u32 index);
NTSTATUS PstDecrementCounterByTidThread(u32 tid, u32 index);
NTSTATUS PstResetCounterByTidThread(u32 tid, u32 index);
u32 PstGetCounterByPidProcess(u32 pid, u32 index);
u32 PstGetCounterSumByPidProcess(u32 pid, u32 first, u32 second);
NTSTATUS PstIncrementCounterByPidProcess(u32 pid, u32 index);
NTSTATUS PstDecrementCounterByPidProcess(u32 pid, u32 index);
NTSTATUS PstResetCounterByPidProcess(u32 pid, u32 index);
