/* A test live patch whose enabling takes its time before the kernel patches
 * the function in: the vmlinux object's pre-patch callback sleeps delay_ms
 * and then accepts, or refuses with -EBUSY when refuse is set (insmod then
 * fails and the patch never takes effect). */
#include <linux/delay.h>
#include <linux/livepatch.h>
#include <linux/module.h>

static int delay_ms = 500;
module_param(delay_ms, int, 0400);
MODULE_PARM_DESC(delay_ms, "time the pre-patch callback takes");
static bool refuse;
module_param(refuse, bool, 0400);
MODULE_PARM_DESC(refuse, "the pre-patch callback refuses the patch");

static int gazo_lp_slow_pre_patch(struct klp_object *obj)
{
	msleep(delay_ms);
	return refuse ? -EBUSY : 0;
}

#define GAZO_LP_REPLACE false
#define GAZO_LP_PRE_PATCH gazo_lp_slow_pre_patch
#include "uprobe_copy_process_patch.h"
