// Bodies of the per-kernel wrappers, compiled against the target's headers.
// Every kernel function they call is reached through the module's dynamic
// symbol stubs (the installer rewrites the references), so the module image
// still links against nothing but kfree.
#include <linux/preempt.h>
#include <linux/rcupdate.h>
#include <linux/seqlock.h>
#include <linux/vmalloc.h>
#include <linux/timer.h>
#include <linux/sched.h>
#include <linux/sched/task.h>
#include <linux/sched/task_stack.h>
#include <linux/ptrace.h>
#include <linux/gfp.h>
#include <linux/slab.h>
#include <linux/fs_struct.h>
#include <linux/sched/mm.h>
#include <linux/path.h>
#include <linux/ftrace.h>
#include <linux/module.h>
#include <linux/sched/signal.h>
#include <linux/fs.h>
#include <linux/stat.h>
#include <linux/cred.h>
#include <linux/version.h>
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 11, 0)
#include <linux/trace_recursion.h>
#endif
#include <linux/string.h>
#include <linux/pid.h>

#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 11, 0)
/* Before 5.11 the ftrace callback receives the saved registers themselves. */
#define GAZO_FTRACE_REGS_TYPE struct pt_regs
#define gazo_ftrace_regs(regs) (regs)
#elif defined(CONFIG_HAVE_DYNAMIC_FTRACE_WITH_ARGS)
/* The operations ask for no full register save (consts.c): ftrace's plain
 * caller saves the argument registers, the frame and the instruction pointer
 * in pt_regs layout and returns to whatever instruction pointer the callbacks
 * left there, which is all a pre-filter and a redirect read or write. */
#ifdef arch_ftrace_regs
#define gazo_ftrace_regs(fregs) (&arch_ftrace_regs(fregs)->regs)
#else
#define gazo_ftrace_regs(fregs) (&(fregs)->regs)
#endif
#else
#define gazo_ftrace_regs(fregs) ftrace_get_regs(fregs)
#endif

#include "runtime/KernelWrappers.h"
#include "hooks/HookLayout.h"

void HobixPreemptDisable(void)
{
	preempt_disable();
}

/* preempt_enable() reschedules through a static call, whose call sites the
 * kernel can only patch in code it knows; call the scheduler directly. A
 * kernel without preemption has nothing to reschedule here. */
void HobixPreemptEnable(void)
{
#ifdef CONFIG_PREEMPTION
	barrier();
	if (unlikely(preempt_count_dec_and_test()))
		preempt_schedule();
#else
	preempt_enable();
#endif
}

unsigned int HobixPreemptCount(void)
{
	return preempt_count();
}

void HobixRcuReadLock(void)
{
	rcu_read_lock();
}

void HobixRcuReadUnlock(void)
{
	rcu_read_unlock();
}

unsigned int HobixReadSeqBegin(seqlock_t *lock)
{
	return read_seqbegin(lock);
}

int HobixReadSeqRetry(seqlock_t *lock, unsigned int sequence)
{
	return read_seqretry(lock, sequence);
}

void HobixReadSeqLockExcl(seqlock_t *lock)
{
	read_seqlock_excl(lock);
}

void HobixReadSeqUnlockExcl(seqlock_t *lock)
{
	read_sequnlock_excl(lock);
}

void *HobixVMalloc(unsigned long long size)
{
	return vmalloc(size);
}

void HobixInitTimer(struct timer_list *timer, void (*expiry)(struct timer_list *), unsigned int flags)
{
	timer_setup(timer, expiry, flags);
}

void HobixPutTaskStruct(struct task_struct *task)
{
	put_task_struct(task);
}

/* Naturally aligned blocks of 2^order pages, usable with interrupts off;
 * failures are reported by the caller. */
void *HobixAllocZeroedPagesNoWait(unsigned int order)
{
	return (void *)__get_free_pages(GFP_NOWAIT | __GFP_ZERO | __GFP_NOWARN, order);
}

void HobixFreePages(void *address, unsigned int order)
{
	free_pages((unsigned long)address, order);
}

bool HobixTaskInExecve(struct task_struct *task)
{
	return task->in_execve;
}

struct pt_regs *HobixTaskPtRegs(struct task_struct *task)
{
	return task_pt_regs(task);
}

/* The creation routine's form differs between kernels (6.12 takes an argument
 * record); the header's macro picks the right one. */
struct kmem_cache *HobixKmemCacheCreate(const char *name, unsigned int size, unsigned int align)
{
	return kmem_cache_create(name, size, align, SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, NULL);
}

/* The kernel's own getter: it takes the reference only while the file is
 * still alive and still the map's executable. */
struct file *HobixGetMmExeFile(struct mm_struct *mm)
{
	return get_mm_exe_file(mm);
}

/* A referenced copy of another task's working directory; its fs_struct goes
 * away under task_lock when the task exits. 0: no fs_struct any more. */
int HobixGetTaskPwd(struct task_struct *task, struct path *pwd)
{
	int found = 0;

	task_lock(task);
	if (task->fs) {
		get_fs_pwd(task->fs, pwd);
		found = 1;
	}
	task_unlock(task);
	return found;
}

void HobixGetTaskStruct(struct task_struct *task)
{
	get_task_struct(task);
}

/* The hook whose target ftrace reports at ip, or NULL (a hook already
 * removed, while its call was on the way). */
static __always_inline const struct GazoHookRedirect *GazoFindHook(const struct ftrace_ops *ops, unsigned long ip)
{
	const struct GazoHookTable *table = (const void *)((const char *)ops + GAZO_HOOK_OPS_SPACE);
	unsigned int slot = GazoHookSlot(ip);
	unsigned int probes;

	for (probes = 0; probes < GAZO_HOOK_TABLE_SLOTS; ++probes) {
		const struct GazoHookRedirect *hook = __atomic_load_n(&table->hooks[slot], __ATOMIC_ACQUIRE);

		if (!hook)
			return NULL;
		if (hook != GAZO_HOOK_SLOT_REMOVED && READ_ONCE(hook->callSite) == ip)
			return hook;
		slot = (slot + 1) & (GAZO_HOOK_TABLE_SLOTS - 1);
	}
	return NULL;
}

/* The hot pre-filters by name, a direct call (hooks/HookLayout.h); the
 * others through the hook's pointer. */
static __always_inline bool GazoCallFilter(const struct GazoHookRedirect *redirect, unsigned long argument)
{
	switch (redirect->filterKind) {
	case GAZO_FILTER_OPENING_FILE:
		return GazoPreFilterOpeningFile(argument);
	case GAZO_FILTER_CREATING_OPEN:
		return GazoPreFilterCreatingOpen(argument);
	case GAZO_FILTER_REGULAR_FILE:
		return GazoPreFilterRegularFile(argument);
	default:
		return redirect->filter(argument);
	}
}

/* The hook's pre-filter is module code that may reach a hooked function
 * whose filter reaches it again: a nested call in the same context passes on
 * unhooked. From 5.11 the kernel's recursion test is a header inline and is
 * taken here (the hooks then share one set of operations without the
 * kernel's protection, installer/kernel/consts.c); before, the filtered
 * hooks' operations carry the kernel's protection. */
static __always_inline bool GazoFilterPasses(const struct GazoHookRedirect *redirect, struct pt_regs *regs,
					     unsigned long ip, unsigned long parent_ip)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 11, 0)
	bool passes;
	int bit = ftrace_test_recursion_trylock(ip, parent_ip);

	if (bit < 0)
		return false;
	passes = GazoCallFilter(redirect, regs_get_kernel_argument(regs, redirect->argumentIndex));
	/* ftrace_test_recursion_unlock() reschedules through a static call
	 * (see HobixPreemptEnable); call the scheduler directly. */
#ifdef CONFIG_PREEMPTION
	barrier();
	if (unlikely(__preempt_count_dec_and_test()))
		preempt_schedule_notrace();
#else
	preempt_enable_notrace();
#endif
	barrier();
	trace_recursion_clear(bit);
	return passes;
#else
	return GazoCallFilter(redirect, regs_get_kernel_argument(regs, redirect->argumentIndex));
#endif
}

/* Every hooked call passes here. It takes one rundown reference for the
 * handler (which drops it) and sends the call to the handler; a hook being
 * removed, or a call its filter refuses, runs the original unchanged. It finds
 * the hook from the shared operations and the rundown before the hook as
 * hooks/HookLayout.h says. */
void notrace HobixFtraceSetHook(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops,
				GAZO_FTRACE_REGS_TYPE *fregs)
{
	const struct GazoHookRedirect *redirect = GazoFindHook(ops, ip);
	struct GazoRundownLayout *rundown;
	struct pt_regs *regs = gazo_ftrace_regs(fregs);
	unsigned int count;

	if (unlikely(!regs || !redirect))
		return;
	rundown = (void *)((char *)redirect - sizeof(struct GazoRundownLayout));
	if (redirect->filter && !GazoFilterPasses(redirect, regs, ip, parent_ip))
		return;
	count = __atomic_load_n(&rundown->count, __ATOMIC_RELAXED);
	do {
		if (count & 1)
			return;
	} while (!__atomic_compare_exchange_n(&rundown->count, &count, count + 2, true, __ATOMIC_ACQUIRE,
					      __ATOMIC_RELAXED));
	instruction_pointer_set(regs, (unsigned long)redirect->handler);
}

/* The callback of the live-patch gap set (hooks/SharedFtraceOps.h): a hook
 * that follows kernel live patches keeps its target here, beside the kernel's
 * own live-patch operations, so that the calls the kernel leaves on the
 * unpatched function (before its operations are in place, for tasks not yet
 * switched in a transition, after they are gone) reach the handler too. A
 * call someone already redirected (the kernel to the patch's function, which
 * is the handler; the hook's own IP-modifying callback, which holds a
 * reference for it) is left alone: the instruction pointer then no longer
 * holds the return address of ftrace's call, which ftrace saved there (the
 * reported ip plus MCOUNT_INSN_SIZE). The order in which ftrace calls the
 * operations of one function does not matter: no reference is taken here;
 * the entry sent to takes its own and runs the original the kernel would
 * run for the task (hooks/LivePatchRoute.h). */
void notrace HobixFtraceLivePatchGap(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops,
				     GAZO_FTRACE_REGS_TYPE *fregs)
{
	const struct GazoHookRedirect *redirect = GazoFindHook(ops, ip);
	struct pt_regs *regs = gazo_ftrace_regs(fregs);

	if (unlikely(!regs || !redirect))
		return;
	if (instruction_pointer(regs) != ip + MCOUNT_INSN_SIZE)
		return;
	instruction_pointer_set(regs, (unsigned long)READ_ONCE(redirect->livePatchHandler));
}

/* The owner of the module's file operations: open files keep it loaded.
 * This object is not compiled as part of a module (no MODULE define, so
 * THIS_MODULE would be NULL); the record modpost makes is named directly. */
extern struct module __this_module;
void *HobixThisModule(void)
{
	return &__this_module;
}

/* The credentials of the running task itself never change under it. */
unsigned int HobixTaskEuid(struct task_struct *task)
{
	return __kuid_val(rcu_dereference_protected(task->cred, 1)->euid);
}

int HobixCurrentNormalNice(void)
{
	return current->policy == SCHED_NORMAL ? task_nice(current) : GAZO_NOT_NORMAL_POLICY;
}

bool HobixFatalSignalPending(struct task_struct *task)
{
	return fatal_signal_pending(task);
}

/* The whole thread group is gone once its last thread dropped the live
 * count (the exit path decrements it before reporting the exit). The
 * leader's own exit state says nothing: a leader that exits first stays a
 * zombie while the other threads run. The caller holds a task reference,
 * which keeps the signal structure. */
bool HobixTaskProcessExited(struct task_struct *task)
{
	return atomic_read(&task->signal->live) == 0;
}

int HobixFileStat(struct file *file, GazoFileStat *out)
{
	struct kstat stat;
	int error = vfs_getattr(&file->f_path, &stat, STATX_BASIC_STATS | STATX_BTIME, 0);

	if (error)
		return error;
	out->atimeSec = stat.atime.tv_sec;
	out->atimeNsec = stat.atime.tv_nsec;
	out->mtimeSec = stat.mtime.tv_sec;
	out->mtimeNsec = stat.mtime.tv_nsec;
	out->ctimeSec = stat.ctime.tv_sec;
	out->ctimeNsec = stat.ctime.tv_nsec;
	out->hasBtime = (stat.result_mask & STATX_BTIME) != 0;
	out->btimeSec = out->hasBtime ? stat.btime.tv_sec : 0;
	out->btimeNsec = out->hasBtime ? stat.btime.tv_nsec : 0;
	out->size = stat.size;
	out->mode = stat.mode;
	out->attributes = (unsigned int)stat.attributes;
	out->links = stat.nlink;
	return 0;
}

static void GazoReadTaskFacts(struct task_struct *task, GazoTaskFacts *facts, bool session)
{
	const struct cred *cred;
	struct task_struct *parent;

	memset(facts, 0, sizeof(*facts));
	rcu_read_lock();
	facts->Pid = task->pid;
	facts->Tgid = task->tgid;
	parent = rcu_dereference(task->real_parent);
	facts->RealParent = parent;
	facts->ParentTgid = parent ? parent->tgid : 0;
	if (session)
		facts->SessionId = __task_pid_nr_ns(task, PIDTYPE_SID, NULL);
	cred = rcu_dereference(task->cred);
	facts->Uid = __kuid_val(cred->uid);
	facts->Euid = __kuid_val(cred->euid);
	facts->Gid = __kgid_val(cred->gid);
	facts->Egid = __kgid_val(cred->egid);
#ifdef CONFIG_AUDIT
	facts->LoginUid = __kuid_val(task->loginuid);
#else
	facts->LoginUid = ~0u;
#endif
	facts->Flags = task->flags;
	facts->ExitState = task->exit_state;
	facts->LiveThreads = task->signal ? atomic_read(&task->signal->live) : -1;
	facts->StartTimeNs = task->start_time;
	facts->GroupLeader = task->group_leader;
	/* The mount namespace's layout is private to fs/: not read here. */
	facts->MountNamespaceId = ~0ull;
	rcu_read_unlock();
}

void HobixTaskReadFacts(struct task_struct *task, GazoTaskFacts *facts)
{
	GazoReadTaskFacts(task, facts, true);
}

void HobixTaskReadIds(struct task_struct *task, GazoTaskFacts *facts)
{
	GazoReadTaskFacts(task, facts, false);
}

/* Referenced tasks of the task list after init, at most capacity; the
 * count of all of them. */
unsigned int HobixSnapshotTasks(struct task_struct *init, struct task_struct **tasks, unsigned int capacity)
{
	struct task_struct *p = init;
	unsigned int n = 0;

	rcu_read_lock();
	while ((p = next_task(p)) != init) {
		if (n < capacity) {
			get_task_struct(p);
			tasks[n] = p;
		}
		n++;
	}
	rcu_read_unlock();
	return n;
}

/* Referenced threads of the task's group, the task first. */
unsigned int HobixSnapshotGroupThreads(struct task_struct *task, struct task_struct **threads, unsigned int capacity)
{
	struct task_struct *t;
	unsigned int n = 0;

	rcu_read_lock();
	if (capacity) {
		get_task_struct(task);
		threads[0] = task;
	}
	n = 1;
	if (task->signal) {
		__for_each_thread(task->signal, t) {
			if (t == task)
				continue;
			if (n < capacity) {
				get_task_struct(t);
				threads[n] = t;
			}
			n++;
		}
	}
	rcu_read_unlock();
	return n;
}

const void *HobixCurrentCred(void)
{
	return current_cred();
}

/* notify_change(dentry, attr, delegated) until 5.12, then with the mount's
 * user namespace (an idmap since 6.3) first. */
void *HobixNotifyChangeGetDentry(void *a1, void *a2, void *a3, void *a4)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(5, 12, 0)
	return a2;
#else
	return a1;
#endif
}

/* The current task, or a new child before it first runs: nobody else
 * replaces its map or its fs_struct. */
struct mm_struct *HobixSettledTaskMm(struct task_struct *task)
{
	return READ_ONCE(task->mm);
}

/* As getcwd reads its own: the fs_struct stays (the task holds it), a
 * chdir of a task sharing it is seen through its sequence count, and the
 * dentry and mount of the old directory outlive the caller's RCU section. */
int HobixSettledTaskPwdRcu(struct task_struct *task, struct path *pwd)
{
	struct fs_struct *fs = READ_ONCE(task->fs);
	unsigned int seq;

	if (!fs)
		return 0;
	do {
		seq = read_seqcount_begin(&fs->seq);
		*pwd = fs->pwd;
	} while (read_seqcount_retry(&fs->seq, seq));
	return 1;
}

/* The file holds its path while it is the map's executable: read the path,
 * then check that it still is (a file freed meanwhile may be reused). */
int HobixMmExePathRcu(struct mm_struct *mm, struct path *path)
{
	struct file *exe = rcu_dereference(mm->exe_file);

	if (!exe)
		return 0;
	*path = exe->f_path;
	smp_rmb();
	return rcu_dereference(mm->exe_file) == exe;
}
