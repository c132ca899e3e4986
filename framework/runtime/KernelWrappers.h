/* Per-kernel wrappers: small operations whose form differs between kernels.
 * The installer compiles their bodies (installer/kernel/wrappers.c) against
 * the target's headers; both those bodies and the core include this list, so
 * the compiler checks every body against what the core calls. The core sees
 * kernel objects as opaque pointers, the bodies with their kernel types. */
#pragma once

#ifdef __cplusplus
#include "Types.h"
#define GAZO_KERNEL_PTR(type) void*
extern "C" {
#else
#define GAZO_KERNEL_PTR(type) type*
#endif
/* What the kernel's ftrace callback receives last (its saved registers before 5.11). */
#ifndef GAZO_FTRACE_REGS_TYPE
#define GAZO_FTRACE_REGS_TYPE struct ftrace_regs
#endif

void HobixPreemptDisable(void);
void HobixPreemptEnable(void);
/* The preemption count without the need-resched bit (sleep checks of test builds). */
unsigned int HobixPreemptCount(void);
void HobixRcuReadLock(void);
void HobixRcuReadUnlock(void);
unsigned int HobixReadSeqBegin(GAZO_KERNEL_PTR(seqlock_t) seqlock);
int HobixReadSeqRetry(GAZO_KERNEL_PTR(seqlock_t) seqlock, unsigned int sequence);
/* The seqlock's spin lock, shutting out its writers but not its lock-free
 * readers (read_seqlock_excl); spins, no sleeping while held. */
void HobixReadSeqLockExcl(GAZO_KERNEL_PTR(seqlock_t) seqlock);
void HobixReadSeqUnlockExcl(GAZO_KERNEL_PTR(seqlock_t) seqlock);
void* HobixVMalloc(unsigned long long size);
void HobixInitTimer(GAZO_KERNEL_PTR(struct timer_list) timer, void (*expiry)(GAZO_KERNEL_PTR(struct timer_list) timer),
		    unsigned int flags);
void HobixPutTaskStruct(GAZO_KERNEL_PTR(struct task_struct) task);
/* 2^order zeroed pages, never sleeping; NULL on failure. Aligned to their size. */
void* HobixAllocZeroedPagesNoWait(unsigned int order);
void HobixFreePages(void* address, unsigned int order);
bool HobixTaskInExecve(GAZO_KERNEL_PTR(struct task_struct) task);
GAZO_KERNEL_PTR(struct pt_regs) HobixTaskPtRegs(GAZO_KERNEL_PTR(struct task_struct) task);
/* An object cache of objectSize bytes (hardware-cache aligned, accounted); NULL on failure. */
GAZO_KERNEL_PTR(struct kmem_cache) HobixKmemCacheCreate(const char* name, unsigned int objectSize, unsigned int alignment);
GAZO_KERNEL_PTR(struct file) HobixGetMmExeFile(GAZO_KERNEL_PTR(struct mm_struct) mm);
/* pwd receives {vfsmount*, dentry*} with references held; 0 when the task has
 * no fs_struct (it is exiting). */
int HobixGetTaskPwd(GAZO_KERNEL_PTR(struct task_struct) task, GAZO_KERNEL_PTR(struct path) pwd);
void HobixGetTaskStruct(GAZO_KERNEL_PTR(struct task_struct) task);
/* The callback of every hook's ftrace operations (layout in hooks/HookLayout.h). */
void HobixFtraceSetHook(unsigned long ip, unsigned long parentIp, GAZO_KERNEL_PTR(struct ftrace_ops) ops,
			GAZO_KERNEL_PTR(GAZO_FTRACE_REGS_TYPE) fregs);
/* The callback of the live-patch gap set: sends a call nobody redirected to
 * the hook's live-patch entry (hooks/SharedFtraceOps.h). */
void HobixFtraceLivePatchGap(unsigned long ip, unsigned long parentIp, GAZO_KERNEL_PTR(struct ftrace_ops) ops,
			     GAZO_KERNEL_PTR(GAZO_FTRACE_REGS_TYPE) fregs);

/* The owner record of this module (THIS_MODULE) for its file operations. */
void* HobixThisModule(void);
bool HobixFatalSignalPending(GAZO_KERNEL_PTR(struct task_struct) task);
/* The task's effective uid (global, as the initial namespace sees it). */
unsigned int HobixTaskEuid(GAZO_KERNEL_PTR(struct task_struct) task);
/* The running task's nice value (-20 to 19) when it runs at the normal
 * policy; GAZO_NOT_NORMAL_POLICY for any other policy. */
#define GAZO_NOT_NORMAL_POLICY 0x7FFF
int HobixCurrentNormalNice(void);
/* True once the task's whole thread group has exited. */
bool HobixTaskProcessExited(GAZO_KERNEL_PTR(struct task_struct) task);
/* What the attribute query of a file gives the module. */
typedef struct GazoFileStat {
	long long atimeSec, mtimeSec, ctimeSec, btimeSec;
	unsigned int atimeNsec, mtimeNsec, ctimeNsec, btimeNsec;
	unsigned long long size;
	unsigned int mode;
	unsigned int attributes; /* the statx attribute word's low half */
	unsigned int hasBtime;
	unsigned int links; /* the link count */
} GazoFileStat;
#ifdef __cplusplus
static_assert(sizeof(GazoFileStat) == 72, "the wrapper's record");
#else
_Static_assert(sizeof(GazoFileStat) == 72, "the wrapper's record");
#endif
/* The kernel's attribute query of a file's path; 0 or a negative errno. */
int HobixFileStat(GAZO_KERNEL_PTR(struct file) file, GazoFileStat* out);

/* The process tracker's view of one task at one moment (PST_TASK_FACTS of
 * the library). Read under RCU; the caller holds a reference on the task. */
typedef struct GazoTaskFacts {
	unsigned int Pid;
	unsigned int Tgid;
	unsigned int ParentTgid; /* thread-group id of the real parent, 0 without one */
	unsigned int SessionId;
	unsigned int Uid;
	unsigned int Euid;
	unsigned int Gid;
	unsigned int Egid;
	unsigned int LoginUid; /* the audit login uid, all ones when unset */
	unsigned int Flags; /* the task's PF_ flags */
	unsigned int ExitState;
	int LiveThreads; /* live threads of the group, -1 without a signal structure */
	unsigned long long StartTimeNs; /* the task's start_time (monotonic nanoseconds) */
	void* RealParent;
	void* GroupLeader;
	unsigned long long MountNamespaceId; /* 0: no namespace, all ones: unreadable */
} GazoTaskFacts;
void HobixTaskReadFacts(GAZO_KERNEL_PTR(struct task_struct) task, GazoTaskFacts* facts);
/* Referenced tasks of the task list after init, at most capacity; the count of all of them. */
unsigned int HobixSnapshotTasks(GAZO_KERNEL_PTR(struct task_struct) init, GAZO_KERNEL_PTR(struct task_struct)* tasks,
				unsigned int capacity);
/* Referenced threads of the task's group, the task first; the count of all of them. */
unsigned int HobixSnapshotGroupThreads(GAZO_KERNEL_PTR(struct task_struct) task,
				       GAZO_KERNEL_PTR(struct task_struct)* threads, unsigned int capacity);

/* The dentry among notify_change's arguments, for every kernel's signature. */
void* HobixNotifyChangeGetDentry(void* a1, void* a2, void* a3, void* a4);
/* The current task's credentials, without a reference (valid while it runs). */
const void* HobixCurrentCred(void);

/* A task that nothing else can change under the caller: the current task, or
 * a new child before it first runs. Its map, without a reference (NULL: none). */
GAZO_KERNEL_PTR(struct mm_struct) HobixSettledTaskMm(GAZO_KERNEL_PTR(struct task_struct) task);
/* Inside an RCU read section that lasts as long as pwd is used: such a
 * task's working directory {vfsmount*, dentry*}, without references; 0 when
 * it has no fs_struct. */
int HobixSettledTaskPwdRcu(GAZO_KERNEL_PTR(struct task_struct) task, GAZO_KERNEL_PTR(struct path) pwd);
/* Inside such an RCU section: the path of the map's executable, without
 * references; 0 when there is none or it was being replaced. */
int HobixMmExePathRcu(GAZO_KERNEL_PTR(struct mm_struct) mm, GAZO_KERNEL_PTR(struct path) path);
/* The task's facts without its session id (SessionId 0): no pid look-up. */
void HobixTaskReadIds(GAZO_KERNEL_PTR(struct task_struct) task, GazoTaskFacts* facts);

#ifdef __cplusplus
}
#endif
