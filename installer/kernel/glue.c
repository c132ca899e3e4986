// The module's kbuild glue: license, description and the one parameter's
// kernel record, which points at the C++ set and get routines.
#include <linux/module.h>
#include <linux/moduleparam.h>

#include "runtime/Version.h"

extern unsigned char enable_fs_contexts;
int ParamSetBool(const char *value, const struct kernel_param *record);
int ParamGetBool(char *buffer, const struct kernel_param *record);

/* NOARG: the kernel refuses a valueless parameter unless its ops allow it,
 * and "gazo.enable_fs_contexts" alone must switch it on. */
static const struct kernel_param_ops gazo_bool_ops = {
	.flags = KERNEL_PARAM_OPS_FL_NOARG,
	.set = ParamSetBool,
	.get = ParamGetBool,
};

module_param_cb(enable_fs_contexts, &gazo_bool_ops, &enable_fs_contexts, 0400);
MODULE_PARM_DESC(enable_fs_contexts, "Intercept file-system operations (default off)");

#ifdef GAZO_FAULT_INJECTION
/* Test artefact only: selects one fault point of the load path. */
int gazo_test_fault;
module_param_named(fault, gazo_test_fault, int, 0400);
/* Test artefact only: comma-separated in-kernel test suites to run. */
char *gazo_selftest;
module_param_named(selftest, gazo_selftest, charp, 0400);
/* Test artefact only: inputs of the selected suites ("name:kind:arg:arg,..."). */
char *gazo_selftest_args;
module_param_named(selftest_args, gazo_selftest_args, charp, 0400);
/* Test artefact only: call counts of the test hooks (tests/kernel/hooks). */
extern int gazo_test_hook_calls_umount;
extern int gazo_test_hook_calls_fork;
module_param_named(hook_umount_calls, gazo_test_hook_calls_umount, int, 0400);
module_param_named(hook_fork_calls, gazo_test_hook_calls_fork, int, 0400);
/* Test artefact only: the umount hook's holder (a thread group id, written by
 * the VM test), its release, the calls it held, whether a held call saw the
 * hook stopping, and how the unload stops it (tests/kernel/hooks). */
extern int gazo_test_hook_umount_holder;
extern int gazo_test_hook_umount_release;
extern int gazo_test_hook_umount_held;
extern int gazo_test_hook_umount_stop_seen;
extern int gazo_test_hook_umount_leaves;
module_param_named(hook_umount_holder, gazo_test_hook_umount_holder, int, 0600);
module_param_named(hook_umount_release, gazo_test_hook_umount_release, int, 0600);
module_param_named(hook_umount_held, gazo_test_hook_umount_held, int, 0400);
module_param_named(hook_umount_stop_seen, gazo_test_hook_umount_stop_seen, int, 0400);
module_param_named(hook_umount_leaves, gazo_test_hook_umount_leaves, int, 0600);
/* Test artefact only: the throwing hook bodies' sleeper (a thread group id,
 * written by the VM test) and what became of its sleeps. */
extern int gazo_test_hook_throw_sleeper;
extern int gazo_test_hook_throw_slept;
extern int gazo_test_hook_throw_killed;
module_param_named(hook_throw_sleeper, gazo_test_hook_throw_sleeper, int, 0600);
module_param_named(hook_throw_slept, gazo_test_hook_throw_slept, int, 0400);
module_param_named(hook_throw_killed, gazo_test_hook_throw_killed, int, 0400);
#endif

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("gazo file-system and process activity monitor");
MODULE_VERSION(GAZO_VERSION);
