// Minimal module for checking the VM harness itself: it proves that an
// out-of-tree module builds against the target headers, loads, logs and
// unloads, and (with warn=1) that a kernel warning fails the run.
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/printk.h>
#include <linux/bug.h>

static bool warn;
module_param(warn, bool, 0444);
MODULE_PARM_DESC(warn, "Trigger a WARN_ON at load, to check the harness catches it");

static int __init gazo_hello_init(void)
{
	pr_info("gazo_selftest: hello from the test VM\n");
	WARN_ON(warn);
	return 0;
}

static void __exit gazo_hello_exit(void)
{
	pr_info("gazo_selftest: goodbye\n");
}

module_init(gazo_hello_init);
module_exit(gazo_hello_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("VM harness self-test module");
