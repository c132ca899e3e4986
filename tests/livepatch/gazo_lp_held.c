/* A test live patch whose transition is held up: besides uprobe_copy_process
 * it replaces gazo_lp_hold() of the gazo_lp_holder module, inside which that
 * module's thread stays until released, so the kernel cannot switch the
 * thread and the transition stays pending. */
#include <linux/livepatch.h>
#include <linux/module.h>

static void gazo_lp_held_hold(void)
{
}

static struct klp_func gazo_lp_holder_funcs[] = {
	{
		.old_name = "gazo_lp_hold",
		.new_func = gazo_lp_held_hold,
	},
	{}
};

#define GAZO_LP_REPLACE false
#define GAZO_LP_MORE_OBJECTS { .name = "gazo_lp_holder", .funcs = gazo_lp_holder_funcs },
#include "uprobe_copy_process_patch.h"
