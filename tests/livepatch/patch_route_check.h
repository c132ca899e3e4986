/* What every test live patch's replacement checks first: that the kernel
 * would have sent the call here, i.e. only once its function is patched in
 * and, during the patch's transition, only for tasks already switched to it.
 * Calls that break this (made through a hook placed into the patch) are
 * counted in the module's "misrouted" parameter and reported once. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/livepatch.h>
#include <linux/sched.h>

#ifdef KLP_TRANSITION_UNPATCHED
#define GAZO_LP_UNPATCHED KLP_TRANSITION_UNPATCHED
#else
#define GAZO_LP_UNPATCHED KLP_UNPATCHED
#endif

static int misrouted;
module_param(misrouted, int, 0400);
MODULE_PARM_DESC(misrouted, "calls made for tasks the kernel keeps on the older code");

static void gazo_lp_check_route(const struct klp_func *func)
{
	if (!READ_ONCE(func->patched) ||
	    (READ_ONCE(func->transition) && READ_ONCE(current->patch_state) == GAZO_LP_UNPATCHED)) {
		__atomic_add_fetch(&misrouted, 1, __ATOMIC_RELAXED);
		pr_err_once("%s: replacement ran for a task the kernel keeps on the older code\n", THIS_MODULE->name);
	}
}
