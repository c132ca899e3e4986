// Per-kernel constants, evaluated by the compiler against the target's
// headers in the manner of asm-offsets: each DEFINE leaves a "->name value"
// marker in the assembly that the installer turns into an absolute symbol.
#include <linux/gfp.h>
#include <linux/moduleparam.h>
#include <linux/sched.h>
#include <linux/jiffies.h>
#include <linux/version.h>
#include <linux/ftrace.h>
#if IS_ENABLED(CONFIG_LIVEPATCH)
#include <linux/livepatch.h>
#endif

#define DEFINE(name, value) asm volatile("\n.ascii \"->" #name " %0\"" : : "i"((long)(value)))

#ifndef GAZO_KERNEL_HAS_SOURCES
#define GAZO_KERNEL_HAS_SOURCES 0
#endif

void gazo_constants(void);
void gazo_constants(void)
{
	DEFINE(IsKernelHasSources, GAZO_KERNEL_HAS_SOURCES);
	/* Live patching with transitions (and klp_transition_patch) since 4.12. */
#if IS_ENABLED(CONFIG_LIVEPATCH)
	DEFINE(LivePatchVersion, LINUX_VERSION_CODE >= KERNEL_VERSION(4, 12, 0) ? 2 : 1);
#else
	DEFINE(LivePatchVersion, 0);
#endif
	DEFINE(GfpKernel, GFP_KERNEL);
	DEFINE(GfpKernelZero, GFP_KERNEL | __GFP_ZERO);
	DEFINE(GfpNoWait, GFP_NOWAIT);
	DEFINE(GfpAtomic, GFP_ATOMIC);
	DEFINE(KernelParamArg, offsetof(struct kernel_param, arg));
	DEFINE(ThreadSize, THREAD_SIZE);
	DEFINE(NsecPerTick, TICK_NSEC);

	/* Hook operations: embedded in the module's hook objects. The callback
	 * redirects the instruction pointer, so it needs the saved registers. */
	DEFINE(FtraceOpsSize, sizeof(struct ftrace_ops));
	DEFINE(FtraceOpsFuncOffset, offsetof(struct ftrace_ops, func));
	DEFINE(FtraceOpsFlagsOffset, offsetof(struct ftrace_ops, flags));
	DEFINE(FtraceOpsFlags, FTRACE_OPS_FL_SAVE_REGS | FTRACE_OPS_FL_IPMODIFY | FTRACE_OPS_FL_RECURSION);
#if IS_ENABLED(CONFIG_LIVEPATCH)
	DEFINE(KlpPatchList, offsetof(struct klp_patch, list));
	DEFINE(KlpPatchMod, offsetof(struct klp_patch, mod));
	DEFINE(KlpPatchReplace, offsetof(struct klp_patch, replace));
	DEFINE(KlpPatchObjects, offsetof(struct klp_patch, objs));
	DEFINE(KlpObjectSize, sizeof(struct klp_object));
	DEFINE(KlpObjectName, offsetof(struct klp_object, name));
	DEFINE(KlpObjectFuncs, offsetof(struct klp_object, funcs));
	DEFINE(KlpFuncSize, sizeof(struct klp_func));
	DEFINE(KlpFuncOldName, offsetof(struct klp_func, old_name));
	DEFINE(KlpFuncNewFunc, offsetof(struct klp_func, new_func));
	DEFINE(KlpFuncPatched, offsetof(struct klp_func, patched));
	DEFINE(KlpFuncState, 0x7fff0000);
	DEFINE(KlpFuncTransition, offsetof(struct klp_func, transition));
	DEFINE(KlpFuncNop, offsetof(struct klp_func, nop));
#ifdef KLP_TRANSITION_PATCHED
	DEFINE(KlpPatched, KLP_TRANSITION_PATCHED);
	DEFINE(KlpUnpatched, KLP_TRANSITION_UNPATCHED);
#else
	DEFINE(KlpPatched, KLP_PATCHED);
	DEFINE(KlpUnpatched, KLP_UNPATCHED);
#endif
#else
	DEFINE(KlpPatchList, 0x7fff0000);
	DEFINE(KlpPatchMod, 0x7fff0000);
	DEFINE(KlpPatchReplace, 0x7fff0000);
	DEFINE(KlpPatchObjects, 0x7fff0000);
	DEFINE(KlpObjectSize, 0x7fff0000);
	DEFINE(KlpObjectName, 0x7fff0000);
	DEFINE(KlpObjectFuncs, 0x7fff0000);
	DEFINE(KlpFuncSize, 0x7fff0000);
	DEFINE(KlpFuncOldName, 0x7fff0000);
	DEFINE(KlpFuncNewFunc, 0x7fff0000);
	DEFINE(KlpFuncPatched, 0x7fff0000);
	DEFINE(KlpFuncState, 0x7fff0000);
	DEFINE(KlpFuncTransition, 0x7fff0000);
	DEFINE(KlpFuncNop, 0x7fff0000);
	DEFINE(KlpPatched, 0x7fff0000);
	DEFINE(KlpUnpatched, 0x7fff0000);
#endif
}
