// Per-kernel constants, evaluated by the compiler against the target's
// headers in the manner of asm-offsets: each DEFINE leaves a "->name value"
// marker in the assembly that the installer turns into an absolute symbol.
#include <linux/gfp.h>
#include <linux/moduleparam.h>
#include <linux/sched.h>
#include <linux/jiffies.h>
#include <linux/version.h>

#define DEFINE(name, value) asm volatile("\n.ascii \"->" #name " %0\"" : : "i"((long)(value)))

#ifndef GAZO_KERNEL_HAS_SOURCES
#define GAZO_KERNEL_HAS_SOURCES 0
#endif
#if GAZO_KERNEL_HAS_SOURCES
/* The private mount structures: only in the kernel's source tree. */
#include <../fs/mount.h>
#endif
#define GAZO_ABSENT 0x7fff0000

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
#if GAZO_KERNEL_HAS_SOURCES
	DEFINE(MountMntMaster, offsetof(struct mount, mnt_master));
	DEFINE(MountMntParent, offsetof(struct mount, mnt_parent));
	DEFINE(MountMntMountpoint, offsetof(struct mount, mnt_mountpoint));
	DEFINE(MountMnt, offsetof(struct mount, mnt));
	DEFINE(MountMntNs, offsetof(struct mount, mnt_ns));
	DEFINE(MountMntInstance, offsetof(struct mount, mnt_instance));
	DEFINE(MntNamespaceInum, offsetof(struct mnt_namespace, ns.inum));
#else
	/* Found at load time by decoding kernel code. */
	DEFINE(MountMntMaster, GAZO_ABSENT);
	DEFINE(MountMntParent, GAZO_ABSENT);
	DEFINE(MountMntMountpoint, GAZO_ABSENT);
	DEFINE(MountMnt, GAZO_ABSENT);
	DEFINE(MountMntNs, GAZO_ABSENT);
	DEFINE(MountMntInstance, GAZO_ABSENT);
	DEFINE(MntNamespaceInum, GAZO_ABSENT);
#endif
}
