// Per-kernel wrappers: small operations whose form differs between kernels.
// The installer compiles their bodies against the target's headers.
#pragma once
#include "Types.h"

extern "C" {
void HobixPreemptDisable(void);
void HobixPreemptEnable(void);
// The preemption count without the need-resched bit (sleep checks of test builds).
u32 HobixPreemptCount(void);
void HobixRcuReadLock(void);
void HobixRcuReadUnlock(void);
u32 HobixReadSeqBegin(void* seqlock);
int HobixReadSeqRetry(void* seqlock, u32 sequence);
void* HobixVMalloc(u64 size);
void HobixInitTimer(void* timer, void (*expiry)(void* timer), u32 flags);
void HobixPutTaskStruct(void* task);
// 2^order zeroed pages, never sleeping; NULL on failure. Aligned to their size.
void* HobixAllocZeroedPagesNoWait(u32 order);
void HobixFreePages(void* address, u32 order);
bool HobixTaskInExecve(void* task);
void* HobixTaskPtRegs(void* task);
// An object cache of objectSize bytes (hardware-cache aligned, accounted); NULL on failure.
void* HobixKmemCacheCreate(const char* name, u32 objectSize, u32 alignment);
void* HobixGetMmExeFile(void* mm);
// pwd receives {vfsmount*, dentry*} with references held; 0 when the task has
// no fs_struct (it is exiting).
int HobixGetTaskPwd(void* task, void* pwd);
void HobixGetTaskStruct(void* task);
// The process tracker's task seam (dexil/process/PstTask.h: facts is a
// PST_TASK_FACTS; tasks returned are referenced).
void HobixTaskReadFacts(void* task, void* facts);
u32 HobixSnapshotTasks(void* init, void** tasks, u32 capacity);
u32 HobixSnapshotGroupThreads(void* task, void** threads, u32 capacity);
// The callback of every hook's ftrace operations (layout in hooks/FtraceHook.h).
void HobixFtraceSetHook(uptr ip, uptr parentIp, void* ops, void* fregs);
}
