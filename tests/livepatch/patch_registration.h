/* The registration every test live patch shares: the vmlinux object with the
 * patch's gazo_lp_funcs, enabled at load and left to the kernel at unload.
 * Included after gazo_lp_funcs is defined. GAZO_LP_REPLACE makes the patch
 * an atomic replace of all earlier patches, GAZO_LP_PRE_PATCH names a
 * pre-patch callback of the vmlinux object and GAZO_LP_MORE_OBJECTS adds
 * objects. */
#include <linux/module.h>
#include <linux/livepatch.h>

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
