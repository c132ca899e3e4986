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
#include <linux/cred.h>
#include <linux/string.h>
#include <linux/sched/signal.h>
#include <linux/pid.h>

void HobixPreemptDisable(void);
void HobixPreemptEnable(void);
unsigned int HobixPreemptCount(void);
void HobixRcuReadLock(void);
void HobixRcuReadUnlock(void);
unsigned int HobixReadSeqBegin(seqlock_t *lock);
int HobixReadSeqRetry(seqlock_t *lock, unsigned int sequence);
void *HobixVMalloc(unsigned long long size);
void HobixInitTimer(struct timer_list *timer, void (*expiry)(struct timer_list *), unsigned int flags);
void HobixPutTaskStruct(struct task_struct *task);
void *HobixAllocZeroedPagesNoWait(unsigned int order);
void HobixFreePages(void *address, unsigned int order);
bool HobixTaskInExecve(struct task_struct *task);
struct pt_regs *HobixTaskPtRegs(struct task_struct *task);
struct kmem_cache *HobixKmemCacheCreate(const char *name, unsigned int size, unsigned int align);
struct file *HobixGetMmExeFile(struct mm_struct *mm);
int HobixGetTaskPwd(struct task_struct *task, struct path *pwd);
void HobixGetTaskStruct(struct task_struct *task);
void HobixFtraceSetHook(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops, struct ftrace_regs *fregs);

void HobixPreemptDisable(void)
{
	preempt_disable();
}

/* preempt_enable() reschedules through a static call, whose call sites the
 * kernel can only patch in code it knows; call the scheduler directly. */
void HobixPreemptEnable(void)
{
	barrier();
	if (unlikely(preempt_count_dec_and_test()))
		preempt_schedule();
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

/* What the callback reads of the module's hook object (framework/hooks/
 * FtraceHook.h keeps the same layout and checks it): the kernel's ftrace_ops
 * come first inside a fixed space, the redirect data follows that space, and
 * the holder's rundown protection lies immediately before the hook. */
#define GAZO_HOOK_OPS_SPACE 256
struct gazo_hook_redirect {
	void *handler;
	bool (*filter)(unsigned long argument);
	unsigned char argument_index;
};
struct gazo_rundown {
	unsigned int spin_word;
	void *task;
	unsigned int count; /* 2 x references, bit 0 = rundown active */
};

/* Every hooked call passes here. It takes one rundown reference for the
 * handler (which drops it) and sends the call to the handler; a hook being
 * removed, or a call its filter refuses, runs the original unchanged. */
void notrace HobixFtraceSetHook(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *ops,
				struct ftrace_regs *fregs)
{
	const struct gazo_hook_redirect *redirect = (const void *)((const char *)ops + GAZO_HOOK_OPS_SPACE);
	struct gazo_rundown *rundown = (void *)((char *)ops - sizeof(struct gazo_rundown));
	struct pt_regs *regs = ftrace_get_regs(fregs);
	unsigned int count;

	if (unlikely(!regs))
		return;
	if (redirect->filter && !redirect->filter(regs_get_kernel_argument(regs, redirect->argument_index)))
		return;
	count = __atomic_load_n(&rundown->count, __ATOMIC_RELAXED);
	do {
		if (count & 1)
			return;
	} while (!__atomic_compare_exchange_n(&rundown->count, &count, count + 2, true, __ATOMIC_ACQUIRE,
					      __ATOMIC_RELAXED));
	instruction_pointer_set(regs, (unsigned long)redirect->handler);
}

/* The process tracker's view of one task (dexil/process/PstTask.h,
 * PST_TASK_FACTS: the same fields in the same order; both sides check the
 * size). Read under RCU; the caller holds a reference on the task. */
struct gazo_task_facts {
	unsigned int pid, tgid, parent_tgid, session_id;
	unsigned int uid, euid, gid, egid, login_uid;
	unsigned int flags, exit_state;
	int live_threads;
	unsigned long long start_time_ns;
	void *real_parent;
	void *group_leader;
	unsigned long long mount_namespace_id;
};
_Static_assert(sizeof(struct gazo_task_facts) == 80, "PST_TASK_FACTS of the core");

void HobixTaskReadFacts(struct task_struct *task, struct gazo_task_facts *facts);
unsigned int HobixSnapshotTasks(struct task_struct *init, struct task_struct **tasks, unsigned int capacity);
unsigned int HobixSnapshotGroupThreads(struct task_struct *task, struct task_struct **threads, unsigned int capacity);

void HobixTaskReadFacts(struct task_struct *task, struct gazo_task_facts *facts)
{
	const struct cred *cred;
	struct task_struct *parent;

	memset(facts, 0, sizeof(*facts));
	rcu_read_lock();
	facts->pid = task->pid;
	facts->tgid = task->tgid;
	parent = rcu_dereference(task->real_parent);
	facts->real_parent = parent;
	facts->parent_tgid = parent ? parent->tgid : 0;
	facts->session_id = __task_pid_nr_ns(task, PIDTYPE_SID, NULL);
	cred = rcu_dereference(task->cred);
	facts->uid = __kuid_val(cred->uid);
	facts->euid = __kuid_val(cred->euid);
	facts->gid = __kgid_val(cred->gid);
	facts->egid = __kgid_val(cred->egid);
#ifdef CONFIG_AUDIT
	facts->login_uid = __kuid_val(task->loginuid);
#else
	facts->login_uid = ~0u;
#endif
	facts->flags = task->flags;
	facts->exit_state = task->exit_state;
	facts->live_threads = task->signal ? atomic_read(&task->signal->live) : -1;
	facts->start_time_ns = task->start_time;
	facts->group_leader = task->group_leader;
	/* The mount namespace's layout is private to fs/: not read here. */
	facts->mount_namespace_id = ~0ull;
	rcu_read_unlock();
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
