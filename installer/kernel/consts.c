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
#include <linux/dcache.h>
#include <linux/mount.h>
#include <linux/path.h>
#include <linux/fs.h>
#include <linux/fs_struct.h>
#include <linux/mm_types.h>
#include <linux/module.h>
#include <linux/limits.h>
#include <linux/pid.h>
#include <linux/ftrace.h>
#include <linux/kallsyms.h>
#include <linux/miscdevice.h>
#if IS_ENABLED(CONFIG_LIVEPATCH)
#include <linux/livepatch.h>
#endif

#define DEFINE(name, value) asm volatile("\n.ascii \"->" #name " %0\"" : : "i"((long)(value)))

#ifndef GAZO_KERNEL_HAS_RENAMEDATA
#define GAZO_KERNEL_HAS_RENAMEDATA 0
#endif
#ifndef GAZO_KERNEL_HAS_SOURCES
#define GAZO_KERNEL_HAS_SOURCES 0
#endif
#if GAZO_KERNEL_HAS_SOURCES
/* The private mount structures: only in the kernel's source tree. */
#include <../fs/mount.h>
#endif
#define GAZO_ABSENT 0x7fff0000

#include "SymbolTextCapacity.h"
/* The core's symbol buffer must hold whatever this kernel's printer writes. */
_Static_assert(KSYM_SYMBOL_LEN <= GAZO_SYMBOL_TEXT_CAPACITY,
	       "this kernel's symbol texts are longer than the core's symbol buffer");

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
	DEFINE(KsymSymbolLen, KSYM_SYMBOL_LEN);
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 14, 0)
	DEFINE(TaskStructState, offsetof(struct task_struct, __state));
#else
	DEFINE(TaskStructState, offsetof(struct task_struct, state));
#endif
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
	DEFINE(DentryParent, offsetof(struct dentry, d_parent));
	DEFINE(DentryNameLen, offsetof(struct dentry, d_name.len));
	DEFINE(DentryNameName, offsetof(struct dentry, d_name.name));
	DEFINE(DentryInode, offsetof(struct dentry, d_inode));
	DEFINE(DentrySb, offsetof(struct dentry, d_sb));
	DEFINE(VfsmountMntRoot, offsetof(struct vfsmount, mnt_root));
	DEFINE(VfsmountMntSb, offsetof(struct vfsmount, mnt_sb));
	DEFINE(PathMnt, offsetof(struct path, mnt));
	DEFINE(PathDentry, offsetof(struct path, dentry));
	DEFINE(TaskStructFs, offsetof(struct task_struct, fs));
	DEFINE(TaskStructStack, offsetof(struct task_struct, stack));
	DEFINE(TaskStructFlags, offsetof(struct task_struct, flags));
	DEFINE(TaskStructPid, offsetof(struct task_struct, pid));
	DEFINE(TaskStructTgid, offsetof(struct task_struct, tgid));
	DEFINE(FsStructRoot, offsetof(struct fs_struct, root));
	DEFINE(FsStructPwd, offsetof(struct fs_struct, pwd));
	DEFINE(InodeUid, offsetof(struct inode, i_uid));
	DEFINE(InodeGid, offsetof(struct inode, i_gid));
	DEFINE(InodeMode, offsetof(struct inode, i_mode));
	DEFINE(InodeSb, offsetof(struct inode, i_sb));
	DEFINE(InodeIno, offsetof(struct inode, i_ino));
	DEFINE(SuperBlockMounts, offsetof(struct super_block, s_mounts));
	DEFINE(SuperBlockRoot, offsetof(struct super_block, s_root));
	DEFINE(FileFPath, offsetof(struct file, f_path));
	DEFINE(FileFCount, offsetof(struct file, f_count));
	DEFINE(InodeIDevices, offsetof(struct inode, i_devices));
	DEFINE(FileFInode, offsetof(struct file, f_inode));
	DEFINE(FileFFlags, offsetof(struct file, f_flags));
	DEFINE(FileSize, sizeof(struct file));
	DEFINE(SuperBlockMagic, offsetof(struct super_block, s_magic));
	DEFINE(SuperBlockId, offsetof(struct super_block, s_id));
	DEFINE(SuperBlockIdSize, sizeof(((struct super_block *)0)->s_id));
	/* The superblock context is kept in the MTD device pointer, which only
	 * file systems on MTD devices set (in their fill_super, so the module
	 * claims it once the file system is mounted) or test (romfs, cramfs:
	 * their superblocks are never claimed). */
	DEFINE(SuperBlockContext, offsetof(struct super_block, s_mtd));
	DEFINE(SuperBlockContextSize, sizeof(((struct super_block *)0)->s_mtd));
	/* vfs_create's arguments: 1 (dir, dentry, mode, excl); 2 with the mount's
	 * user namespace first (5.12); 3 with the idmap first (6.3). */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 3, 0)
	DEFINE(VfsCreateVersion, 3);
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(5, 12, 0)
	DEFINE(VfsCreateVersion, 2);
#else
	DEFINE(VfsCreateVersion, 1);
#endif
	/* The last close of a file passes ima_file_free from __fput until 6.9;
	 * since then IMA is a security module reached only through
	 * security_file_release, and only when it is active, so the release
	 * hook sits on locks_remove_file, which every last close passes. */
	DEFINE(FileReleaseOnLocksRemoveFile, LINUX_VERSION_CODE >= KERNEL_VERSION(6, 9, 0));
	/* do_file_open_root(dentry, mnt, name, op) became (root, name, op) in
	 * 5.12: the open flags' argument, 0-based. */
	DEFINE(DoFileOpenRootFlagsArgument, LINUX_VERSION_CODE >= KERNEL_VERSION(5, 12, 0) ? 2 : 3);
	/* vfs_rename's arguments: 0 (old dir, old dentry, new dir, new dentry,
	 * delegated inode); 1 with the flags sixth (3.17); 2 one renamedata
	 * (5.12, and stable kernels before it that carry the change, such as
	 * bullseye's 5.10: the installer's probe decides, and the prototype is
	 * checked here so that a wrong answer stops the build). */
#if GAZO_KERNEL_HAS_RENAMEDATA
	_Static_assert(__builtin_types_compatible_p(typeof(vfs_rename), int(struct renamedata *)),
		       "vfs_rename takes separate arguments");
	DEFINE(VfsRenameVersion, 2);
	DEFINE(RenameDataOldDir, offsetof(struct renamedata, old_dir));
	DEFINE(RenameDataOldDentry, offsetof(struct renamedata, old_dentry));
	DEFINE(RenameDataNewDir, offsetof(struct renamedata, new_dir));
	DEFINE(RenameDataNewDentry, offsetof(struct renamedata, new_dentry));
	DEFINE(RenameDataFlags, offsetof(struct renamedata, flags));
#else
	_Static_assert(__builtin_types_compatible_p(typeof(vfs_rename),
						    int(struct inode *, struct dentry *, struct inode *,
							struct dentry *, struct inode **, unsigned int)),
		       "vfs_rename takes one renamedata");
	DEFINE(VfsRenameVersion, 1);
	DEFINE(RenameDataOldDir, GAZO_ABSENT);
	DEFINE(RenameDataOldDentry, GAZO_ABSENT);
	DEFINE(RenameDataNewDir, GAZO_ABSENT);
	DEFINE(RenameDataNewDentry, GAZO_ABSENT);
	DEFINE(RenameDataFlags, GAZO_ABSENT);
#endif
	DEFINE(RenameNoReplace, RENAME_NOREPLACE);
	DEFINE(RenameExchange, RENAME_EXCHANGE);
	DEFINE(InodeGeneration, offsetof(struct inode, i_generation));
	DEFINE(SuperBlockUuid, offsetof(struct super_block, s_uuid));
	DEFINE(SuperBlockUuidSize, sizeof(((struct super_block *)0)->s_uuid));
	DEFINE(MmStructExeFile, offsetof(struct mm_struct, exe_file));
	DEFINE(MmStructArgStart, offsetof(struct mm_struct, arg_start));
	DEFINE(MmStructArgEnd, offsetof(struct mm_struct, arg_end));
	DEFINE(MmStructEnvStart, offsetof(struct mm_struct, env_start));
	DEFINE(MmStructEnvEnd, offsetof(struct mm_struct, env_end));
	DEFINE(MmStructMmapLock, offsetof(struct mm_struct, mmap_lock));
	DEFINE(ArgMax, ARG_MAX);
	DEFINE(pid_type_Tgid, PIDTYPE_TGID);
	DEFINE(VmAreaStructVmStart, offsetof(struct vm_area_struct, vm_start));
	DEFINE(VmAreaStructVmEnd, offsetof(struct vm_area_struct, vm_end));
	DEFINE(VmAreaStructVmFlags, offsetof(struct vm_area_struct, vm_flags));
	DEFINE(VmAreaStructVmFile, offsetof(struct vm_area_struct, vm_file));
	/* Module memory: one region per type since 6.4, core and init layouts
	 * before; the flat members of the oldest kernels are gone on both. */
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
	DEFINE(ModMemNumTypes, MOD_MEM_NUM_TYPES);
	DEFINE(ModuleMem, offsetof(struct module, mem));
	DEFINE(ModuleMemoryStructSize, sizeof(struct module_memory));
	DEFINE(ModuleMemoryBase, offsetof(struct module_memory, base));
	DEFINE(ModuleMemorySize, offsetof(struct module_memory, size));
	DEFINE(ModuleCoreLayout, GAZO_ABSENT);
	DEFINE(ModuleInitLayout, GAZO_ABSENT);
#else
	DEFINE(ModMemNumTypes, GAZO_ABSENT);
	DEFINE(ModuleMem, GAZO_ABSENT);
	DEFINE(ModuleMemoryStructSize, GAZO_ABSENT);
	DEFINE(ModuleMemoryBase, GAZO_ABSENT);
	DEFINE(ModuleMemorySize, GAZO_ABSENT);
	DEFINE(ModuleCoreLayout, offsetof(struct module, core_layout));
	DEFINE(ModuleInitLayout, offsetof(struct module, init_layout));
#endif
	DEFINE(ModuleModuleCore, GAZO_ABSENT);
	DEFINE(ModuleCoreSize, GAZO_ABSENT);
	DEFINE(ModuleModuleInit, GAZO_ABSENT);
	DEFINE(ModuleInitSize, GAZO_ABSENT);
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

	/* Hook operations: embedded in the module's hook objects. The callback
	 * redirects the instruction pointer, so it needs the saved registers.
	 *
	 * Recursion: the kernel's own protection (FTRACE_OPS_FL_RECURSION: the
	 * per-context recursion bits, with preemption off, around every call of
	 * the callback) is kept only for hooks with a pre-filter. A hook without
	 * one has a callback that reaches no traceable code: it is notrace, reads
	 * the saved registers through inline helpers, takes the rundown
	 * reference with plain atomics and changes the instruction pointer; the
	 * handler runs after the callback has returned, outside ftrace, so the
	 * hooked calls a handler makes are ordinary nested calls that the
	 * protection would not see anyway. A pre-filter is module code that may
	 * call kernel functions, and a kernel function it reaches that is hooked
	 * with a filter reaching it again would recurse without end; there the
	 * kernel's protection passes the nested call on unhooked. The test
	 * artefact's hookrecursion suite is that recursion.
	 *
	 * Where the kernel's recursion test is a header inline (5.11 on), the
	 * callback takes it itself around the pre-filter alone (wrappers.c),
	 * so both kinds of hook share one set of operations and an unload
	 * unregisters, and waits for ftrace's trampoline, once; the filtered
	 * flags are then the plain ones. */
	DEFINE(FtraceOpsSize, sizeof(struct ftrace_ops));
	DEFINE(FtraceOpsFuncOffset, offsetof(struct ftrace_ops, func));
	DEFINE(FtraceOpsFlagsOffset, offsetof(struct ftrace_ops, flags));
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 11, 0) && defined(CONFIG_HAVE_DYNAMIC_FTRACE_WITH_ARGS)
	/* Where ftrace's plain caller hands its saved argument registers to the
	 * callbacks and returns to the instruction pointer they leave (as the
	 * kernel's own live patches rely on), the callbacks need no full
	 * register save, which every hooked call would pay for. */
	DEFINE(FtraceOpsFlags, FTRACE_OPS_FL_IPMODIFY);
	DEFINE(FtraceOpsFlagsFiltered, FTRACE_OPS_FL_IPMODIFY);
	DEFINE(FtraceOpsFlagsLivePatchGap, 0);
#elif LINUX_VERSION_CODE >= KERNEL_VERSION(5, 11, 0)
	DEFINE(FtraceOpsFlags, FTRACE_OPS_FL_SAVE_REGS | FTRACE_OPS_FL_IPMODIFY);
	DEFINE(FtraceOpsFlagsFiltered, FTRACE_OPS_FL_SAVE_REGS | FTRACE_OPS_FL_IPMODIFY);
	DEFINE(FtraceOpsFlagsLivePatchGap, FTRACE_OPS_FL_SAVE_REGS);
#else
	/* Before 5.11 ftrace guards every callback against recursion unless it
	 * is marked recursion-safe. */
	DEFINE(FtraceOpsFlags, FTRACE_OPS_FL_SAVE_REGS | FTRACE_OPS_FL_IPMODIFY | FTRACE_OPS_FL_RECURSION_SAFE);
	DEFINE(FtraceOpsFlagsFiltered, FTRACE_OPS_FL_SAVE_REGS | FTRACE_OPS_FL_IPMODIFY);
	DEFINE(FtraceOpsFlagsLivePatchGap, FTRACE_OPS_FL_SAVE_REGS | FTRACE_OPS_FL_RECURSION_SAFE);
#endif
	/* The live-patch gap set (hooks/SharedFtraceOps.h) shares its functions
	 * with the kernel's live-patch operations, which are IP-modifying: ftrace
	 * lets only one such user hold a function, and refuses none that is not.
	 * Without ftrace's argument registers the full saved registers are
	 * needed, and x86-64's regs caller (and a trampoline copied from it for
	 * a single such set) returns to whatever instruction pointer the
	 * callbacks left. Its callback calls nothing. */
#if IS_ENABLED(CONFIG_LIVEPATCH)
	DEFINE(KlpPatchList, offsetof(struct klp_patch, list));
	DEFINE(KlpPatchMod, offsetof(struct klp_patch, mod));
	DEFINE(KlpPatchReplace, offsetof(struct klp_patch, replace));
	DEFINE(KlpPatchObjects, offsetof(struct klp_patch, objs));
	DEFINE(KlpObjectSize, sizeof(struct klp_object));
	DEFINE(KlpObjectName, offsetof(struct klp_object, name));
	DEFINE(KlpObjectFuncs, offsetof(struct klp_object, funcs));
	DEFINE(KlpFuncSize, sizeof(struct klp_func));
	DEFINE(KlpFuncOldName, offsetof(struct klp_func, old_name));
	DEFINE(KlpFuncNewFunc, offsetof(struct klp_func, new_func));
	DEFINE(KlpFuncPatched, offsetof(struct klp_func, patched));
	DEFINE(KlpFuncState, 0x7fff0000);
	DEFINE(KlpFuncTransition, offsetof(struct klp_func, transition));
	DEFINE(KlpFuncNop, offsetof(struct klp_func, nop));
	/* Which side of a transition the task is on (klp_ftrace_handler's view). */
	DEFINE(TaskStructPatchState, offsetof(struct task_struct, patch_state));
#ifdef KLP_TRANSITION_PATCHED
	DEFINE(KlpPatched, KLP_TRANSITION_PATCHED);
	DEFINE(KlpUnpatched, KLP_TRANSITION_UNPATCHED);
#else
	DEFINE(KlpPatched, KLP_PATCHED);
	DEFINE(KlpUnpatched, KLP_UNPATCHED);
#endif
#else
	DEFINE(KlpPatchList, 0x7fff0000);
	DEFINE(KlpPatchMod, 0x7fff0000);
	DEFINE(KlpPatchReplace, 0x7fff0000);
	DEFINE(KlpPatchObjects, 0x7fff0000);
	DEFINE(KlpObjectSize, 0x7fff0000);
	DEFINE(KlpObjectName, 0x7fff0000);
	DEFINE(KlpObjectFuncs, 0x7fff0000);
	DEFINE(KlpFuncSize, 0x7fff0000);
	DEFINE(KlpFuncOldName, 0x7fff0000);
	DEFINE(KlpFuncNewFunc, 0x7fff0000);
	DEFINE(KlpFuncPatched, 0x7fff0000);
	DEFINE(KlpFuncState, 0x7fff0000);
	DEFINE(KlpFuncTransition, 0x7fff0000);
	DEFINE(KlpFuncNop, 0x7fff0000);
	DEFINE(TaskStructPatchState, 0x7fff0000);
	DEFINE(KlpPatched, 0x7fff0000);
	DEFINE(KlpUnpatched, 0x7fff0000);
#endif

	/* User-space channels. */
	DEFINE(FileOperationsSize, sizeof(struct file_operations));
	DEFINE(FileOperationsOwner, offsetof(struct file_operations, owner));
	DEFINE(FileOperationsLlseek, offsetof(struct file_operations, llseek));
	DEFINE(FileOperationsRead, offsetof(struct file_operations, read));
	DEFINE(FileOperationsUnlockedIoctl, offsetof(struct file_operations, unlocked_ioctl));
	DEFINE(FileOperationsOpen, offsetof(struct file_operations, open));
	DEFINE(FileOperationsRelease, offsetof(struct file_operations, release));
	DEFINE(MiscdeviceSize, sizeof(struct miscdevice));
	DEFINE(MiscdeviceMinor, offsetof(struct miscdevice, minor));
	DEFINE(MiscdeviceName, offsetof(struct miscdevice, name));
	DEFINE(MiscdeviceFops, offsetof(struct miscdevice, fops));
	DEFINE(FileFMode, offsetof(struct file, f_mode));
	DEFINE(FilePrivateData, offsetof(struct file, private_data));
	DEFINE(FileFOp, offsetof(struct file, f_op));
	DEFINE(FileInode, offsetof(struct file, f_inode));
	DEFINE(FileFPos, offsetof(struct file, f_pos));
	DEFINE(InodeSize, offsetof(struct inode, i_size));
	/* The open-flag form of the no-notify bit (its value moved in 6.12). */
	DEFINE(FileFmodeNonotify, FMODE_NONOTIFY);
	DEFINE(TaskKthreadFlag, PF_KTHREAD);
}
