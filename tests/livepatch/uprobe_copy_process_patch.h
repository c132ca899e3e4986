/* A test live patch of uprobe_copy_process(): the replacement does what the
 * original does while no uprobes are in use (the new task starts without
 * uprobe state) and counts its calls in the module's "calls" parameter.
 * Each gazo_lp_*.c file names one patch with the settings of
 * patch_registration.h; the replacement checks its route first
 * (patch_route_check.h: "misrouted"). */
#include "patch_route_check.h"

static int calls;
module_param(calls, int, 0400);
MODULE_PARM_DESC(calls, "calls of the replacement uprobe_copy_process");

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
	gazo_lp_check_route(&gazo_lp_funcs[0]);
	/* With uprobes in use the original would also copy return instances;
	 * the tests never set a uprobe. */
	WARN_ON_ONCE(current->utask);
	t->utask = NULL;
}

#include "patch_registration.h"
MODULE_DESCRIPTION("test live patch of uprobe_copy_process");
