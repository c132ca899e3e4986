// Per-kernel constants, evaluated by the compiler against the target's
// headers in the manner of asm-offsets: each DEFINE leaves a "->name value"
// marker in the assembly that the installer turns into an absolute symbol.
#include <linux/gfp.h>
#include <linux/moduleparam.h>
#include <linux/sched.h>
#include <linux/cred.h>
#include <linux/jiffies.h>
#include <linux/timer.h>
#include <linux/version.h>

#define DEFINE(name, value) asm volatile("\n.ascii \"->" #name " %0\"" : : "i"((long)(value)))

#ifndef GAZO_KERNEL_HAS_SOURCES
#define GAZO_KERNEL_HAS_SOURCES 0
#endif

void gazo_constants(void);
void gazo_constants(void)
{
	DEFINE(IsKernelHasSources, GAZO_KERNEL_HAS_SOURCES);
	/* Live patching with transitions (and klp_transition_patch) since 4.12. */
#if IS_ENABLED(CONFIG_LIVEPATCH)
	DEFINE(LivePatchVersion, LINUX_VERSION_CODE >= KERNEL_VERSION(4, 12, 0) ? 2 : 1);
#else
	DEFINE(LivePatchVersion, 0);
#endif
	DEFINE(GfpKernel, GFP_KERNEL);
	DEFINE(GfpKernelZero, GFP_KERNEL | __GFP_ZERO);
	DEFINE(GfpNoWait, GFP_NOWAIT);
	DEFINE(GfpAtomic, GFP_ATOMIC);
	DEFINE(KernelParamArg, offsetof(struct kernel_param, arg));
	DEFINE(ThreadSize, THREAD_SIZE);
	DEFINE(NsecPerTick, TICK_NSEC);
	DEFINE(TaskStructState, offsetof(struct task_struct, __state));
	DEFINE(TaskStructPid, offsetof(struct task_struct, pid));
	DEFINE(TaskStructTgid, offsetof(struct task_struct, tgid));
#ifdef CONFIG_AUDIT
	DEFINE(TaskStructLoginUid, offsetof(struct task_struct, loginuid));
#else
	DEFINE(TaskStructLoginUid, 0x7fff0000);
#endif
	DEFINE(CredUid, offsetof(struct cred, uid));
	DEFINE(TaskIdle, TASK_IDLE);
#ifdef TASK_FREEZABLE
	DEFINE(TaskFreezable, TASK_FREEZABLE);
#else
	DEFINE(TaskFreezable, 0);
#endif
#ifdef TASK_FROZEN
	DEFINE(TaskFrozen, TASK_FROZEN);
#else
	DEFINE(TaskFrozen, 0);
#endif
	DEFINE(TaskKillable, TASK_KILLABLE);
	DEFINE(TaskNoload, TASK_NOLOAD);
	DEFINE(TimerListSize, sizeof(struct timer_list));
}
