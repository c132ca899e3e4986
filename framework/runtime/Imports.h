// The module links against nothing in the kernel but kfree: every other kernel
// function or variable is looked up by name at load time into two tables.
#pragma once
#include "Types.h"

namespace hobix {

enum BaseImport : int {
    kBaseLogPrint = 0,
    kBaseSymbolLookup = 1,
    kBaseVsnprintf = 2,
    kBaseScnprintf = 3,
    kBaseVscnprintf = 4,
    kBaseYield = 5,
    kBaseScheduleTimeout = 6,
    kBaseGenerateUuid = 7,
    kBaseAccessProcessVm = 8,
    kBaseLlistAddBatch = 9,
    kBaseLlistDelFirst = 10,
    kBaseTimeToTm = 11,
    kBaseJiffies = 12,
    kBaseNsecsToJiffies = 13,
    kBasePanicNotifierList = 14,
    kBaseAtomicNotifierRegister = 15,
    kBaseAtomicNotifierUnregister = 16,
    kBaseRegisterDieNotifier = 17,
    kBaseUnregisterDieNotifier = 18,
    kBaseKthreaddTask = 19,
    kBaseInitTask = 20,
    kBaseInitNet = 21,
    kBaseGenlUnregisterFamily = 22,
    kBaseGenlmsgPut = 23,
    kBaseKstrtoint = 24,
    kBaseImportCount = 26,
};

enum KernelImport : int {
    kKPanic = 0,
    kKKmalloc = 1,
    kKVfree = 2,
    kKCopyFromUser = 3,
    kKFtraceSetFilterIp = 4,
    kKRegisterFtrace = 5,
    kKUnregisterFtrace = 6,
    kKCopyToUser = 7,
    kKFindPidNs = 8,
    kKPidTask = 9,
    kKGetTaskPid = 10,
    kKPutPid = 11,
    kKGetTaskMm = 12,
    kKMmput = 13,
    kKSendSig = 14,
    kKWakeUpProcess = 15,
    kKKthreadCreate = 16,
    kKKthreadStop = 17,
    kKKthreadShouldStop = 18,
    kKGetTaskCred = 19,
    kKPutCred = 20,
    kKMiscRegister = 21,
    kKMiscDeregister = 22,
    kKAnonInodeGetfd = 23,
    kKAnonInodeGetfile = 24,
    kKFdInstall = 25,
    kKGetUnusedFd = 26,
    kKPutUnusedFd = 27,
    kKKtimeGetWithOffset = 28,
    kKKtimeGetReal = 29,
    kKKtimeGetBoot = 30,
    kKKtimeMonoToAny = 31,
    kKStartTimeOffset = 32,
    kKKmemCacheAlloc = 33,
    kKKmemCacheFree = 34,
    kKKmemCacheCreate = 35,
    kKKmemCacheCreateArgs = 36,
    kKKmemCacheDestroy = 37,
    kKKmemCacheShrink = 38,
    kKModTimer = 39,
    kKTimerDeleteSync = 40,
    kKAddTimer = 41,
    kKInitPidNs = 42,
    kKSetMemoryRo = 43,
    kKSetMemoryX = 44,
    kKSetMemoryNx = 45,
    kKSetMemoryRw = 46,
    kKIsVmallocAddr = 47,
    kKMutexLock = 48,
    kKMutexUnlock = 49,
    kKKlpPatches = 50,
    kKKlpMutex = 51,
    kKKlpTransitionPatch = 52,
    kKKlpTargetState = 53,
    kKMountDecodeFirst = 54,
    kKMountDecodeLast = 61,
    kKMountDecodeMaster = 54,
    kKMountDecodeParent = 55,
    kKMountDecodeMountpoint = 56,
    kKMountDecodeMnt = 57,
    kKMountDecodeMntNs = 58,
    kKMountDecodeInstance = 59,
    kKMountDecodeNsInum = 60,
    kKMountDecodeNsInumCallee = 61,
    kKStackTraceSaveUser = 62,
    kKSaveStackTraceUser = 63,
    kKFindVma = 64,
    kKStackTraceSave = 65,
    kKSaveStackTrace = 66,
    kKSprintSymbol = 67,
    kKModuleAddress = 68,
    kKTextStart = 69,
    kKTextEnd = 70,
    kKMmapReadLock = 71,
    kKMmapReadUnlock = 72,
    kKGetCmdline = 73,
    kKGenlRegisterFamily = 74,
    kKGenlRegisterFamilyOps = 75,
    kKGenlRegisterFamilyLegacy = 76,
    kKKernPath = 77,
    kKPathPut = 78,
    kKPathGet = 79,
    kKFput = 80,
    kKMntget = 81,
    kKMntput = 82,
    kKIterateSupers = 83,
    kKDentryOpen = 87,
    kKKernelRead = 89,
    kKFget = 92,
    kKCloseFd = 93,
    kKFileHandleService = 94,
    kKVfsGetattrNew = 95,
    kKVfsGetattrOld = 96,
    kKOldMountLock = 97,
    kKOldMountUnlock = 98,
    kKRenameLock = 99,
    kKMountLock = 100,
    kKOldMountLockObject = 101,
    kKTraceHardirqsOff = 102,
    kKTraceHardirqsOn = 103,
    kKernelImportCount = 105,
};

extern uptr BaseImportTable[kBaseImportCount];
extern uptr KernelImportTable[kKernelImportCount];

typedef uptr (*SymbolLookupFn)(const char* name);
// kfree plus the install-time offset: the kernel's name-to-address routine.
extern SymbolLookupFn gSymbolLookup;

// Set once both tables and the dynamic stubs are complete.
extern bool gImportsResolved;

// Returns the kernel address of name or 0; never throws.
uptr LookupKernelSymbol(const char* name);
// A missing required name throws ResolveNotFound(name, -511).
uptr ResolveImport(bool required, const char* name);
// The first name's address, else the second's; neither throws for name2.
uptr ResolveEitherImport(const char* name1, const char* name2);
// The first static constructor: fills both tables and the dynamic stubs.
void ResolveImports();
// Points gSymbolLookup at the kernel's routine; needed before anything else.
void InitSymbolLookup();

template <typename Fn>
inline Fn KernelFn(KernelImport index) { return reinterpret_cast<Fn>(KernelImportTable[index]); }
template <typename Fn>
inline Fn BaseFn(BaseImport index) { return reinterpret_cast<Fn>(BaseImportTable[index]); }

}  // namespace hobix

// Install-time data of the module image (see the installer).
extern "C" {
struct GazoInfo {
    u32 recordSize;
    u32 major, minor, build, revision;
    char versionText[64];
};
extern const GazoInfo cInfo;
extern const u64 cSymAddressOffset;
extern char gDynSymTable[4096];
extern const u64 cDynSymCount;
extern u32 cCurrentTask;
void kfree(const void* block);
}
