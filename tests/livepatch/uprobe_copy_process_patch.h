/* A test live patch of uprobe_copy_process(): the replacement does what the
 * original does while no uprobes are in use (the new task starts without
 * uprobe state) and counts its calls in the module's "calls" parameter.
 * Each gazo_lp_*.c file names one patch; GAZO_LP_REPLACE makes it an atomic
 * replace of all earlier patches, GAZO_LP_PRE_PATCH names a pre-patch
 * callback of the vmlinux object and GAZO_LP_MORE_OBJECTS adds objects.
 *
 * The replacement also checks that the kernel would have sent the call here:
 * only once its function is patched in and, during the patch's transition,
 * only for tasks already switched to it. Calls that break this (made through
 * a hook placed into the patch) are counted in "misrouted" and reported. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/livepatch.h>
#include <linux/sched.h>

#ifdef KLP_TRANSITION_UNPATCHED
#define GAZO_LP_UNPATCHED KLP_TRANSITION_UNPATCHED
#else
#define GAZO_LP_UNPATCHED KLP_UNPATCHED
#endif

static int calls;
module_param(calls, int, 0400);
MODULE_PARM_DESC(calls, "calls of the replacement uprobe_copy_process");
static int misrouted;
module_param(misrouted, int, 0400);
MODULE_PARM_DESC(misrouted, "calls made for tasks the kernel keeps on the older code");

static void gazo_lp_uprobe_copy_process(struct task_struct *t, unsigned long flags);

static struct klp_func gazo_lp_funcs[] = {
	{
		.old_name = "uprobe_copy_process",
		.new_func = gazo_lp_uprobe_copy_process,
	},
	{}
};


static void gazo_lp_uprobe_copy_process(struct task_struct *t, unsigned long flags)
{
	__atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED);
	if (!READ_ONCE(gazo_lp_funcs[0].patched) ||
	    (READ_ONCE(gazo_lp_funcs[0].transition) && READ_ONCE(current->patch_state) == GAZO_LP_UNPATCHED)) {
		__atomic_add_fetch(&misrouted, 1, __ATOMIC_RELAXED);
		pr_err_once("%s: replacement ran for a task the kernel keeps on the older code\n", THIS_MODULE->name);
	}
	/* With uprobes in use the original would also copy return instances;
	 * the tests never set a uprobe. */
	WARN_ON_ONCE(current->utask);
	t->utask = NULL;
}

static struct klp_object gazo_lp_objs[] = {
	{
		/* name NULL: vmlinux */
		.funcs = gazo_lp_funcs,
#ifdef GAZO_LP_PRE_PATCH
		.callbacks = { .pre_patch = GAZO_LP_PRE_PATCH },
#endif
	},
#ifdef GAZO_LP_MORE_OBJECTS
	GAZO_LP_MORE_OBJECTS
#endif
	{}
};

static struct klp_patch gazo_lp_patch = {
	.mod = THIS_MODULE,
	.objs = gazo_lp_objs,
	.replace = GAZO_LP_REPLACE,
};

static int __init gazo_lp_init(void)
{
	return klp_enable_patch(&gazo_lp_patch);
}

static void __exit gazo_lp_exit(void)
{
}

module_init(gazo_lp_init);
module_exit(gazo_lp_exit);
MODULE_LICENSE("GPL");
MODULE_INFO(livepatch, "Y");
MODULE_DESCRIPTION("test live patch of uprobe_copy_process");
