/* Not a live patch: a module whose kernel thread stays inside gazo_lp_hold()
 * until "release" is set, so that a patch replacing that function (gazo_lp_held)
 * cannot finish its transition: the thread stays on the unpatched side. Asked
 * through "spawn", the thread creates that many short-lived kernel threads from
 * inside the function, so forks are made by a task the kernel keeps on the
 * older code. */
#include <linux/kprobes.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/sched/task.h>
#include <linux/version.h>

static int spawn;
module_param(spawn, int, 0600);
MODULE_PARM_DESC(spawn, "kernel threads still to create from inside gazo_lp_hold");
static int spawned;
module_param(spawned, int, 0400);
MODULE_PARM_DESC(spawned, "kernel threads created so far");
static bool release;
module_param(release, bool, 0600);
MODULE_PARM_DESC(release, "lets the thread leave gazo_lp_hold");

static typeof(&kernel_thread) gazo_lp_kernel_thread;
static struct task_struct *gazo_lp_thread;

static int gazo_lp_child(void *unused)
{
#if LINUX_VERSION_CODE < KERNEL_VERSION(5, 17, 0)
	complete_and_exit(NULL, 0);
#else
	kthread_complete_and_exit(NULL, 0);
#endif
}

/* kernel_thread is not exported; a probe finds it. */
static unsigned long gazo_lp_lookup(const char *name)
{
	struct kprobe kp = { .symbol_name = name };
	unsigned long addr;

	if (register_kprobe(&kp) < 0)
		return 0;
	addr = (unsigned long)kp.addr;
	unregister_kprobe(&kp);
	return addr;
}

void gazo_lp_hold(void);
noinline void gazo_lp_hold(void)
{
	while (!READ_ONCE(release) && !kthread_should_stop()) {
		while (READ_ONCE(spawn) > 0) {
			const unsigned long flags = CLONE_FS | CLONE_FILES | SIGCHLD;
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 4, 0)
			const pid_t pid = gazo_lp_kernel_thread(gazo_lp_child, NULL, "gazo_lp_child", flags);
#else
			const pid_t pid = gazo_lp_kernel_thread(gazo_lp_child, NULL, flags);
#endif
			if (pid > 0)
				WRITE_ONCE(spawned, spawned + 1);
			WRITE_ONCE(spawn, spawn - 1);
		}
		schedule_timeout_interruptible(HZ / 50);
	}
}

static int gazo_lp_holder_main(void *unused)
{
	gazo_lp_hold();
	while (!kthread_should_stop())
		schedule_timeout_interruptible(HZ / 10);
	return 0;
}

static int __init gazo_lp_holder_init(void)
{
	gazo_lp_kernel_thread = (typeof(&kernel_thread))gazo_lp_lookup("kernel_thread");
	if (!gazo_lp_kernel_thread)
		return -ENOENT;
	gazo_lp_thread = kthread_run(gazo_lp_holder_main, NULL, "gazo_lp_holder");
	if (IS_ERR(gazo_lp_thread))
		return PTR_ERR(gazo_lp_thread);
	return 0;
}

static void __exit gazo_lp_holder_exit(void)
{
	kthread_stop(gazo_lp_thread);
}

module_init(gazo_lp_holder_init);
module_exit(gazo_lp_holder_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("test module: a kernel thread that holds a live-patch transition");
