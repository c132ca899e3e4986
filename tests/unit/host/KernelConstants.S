/* The per-kernel constants the tested code reads, as the installer would set
 * them: absolute symbols whose address is the value. A test executable picks
 * the live-patch generation with -DHOST_LIVE_PATCH_VERSION=N. */
#ifndef HOST_LIVE_PATCH_VERSION
#define HOST_LIVE_PATCH_VERSION 0
#endif

#define KCONST_ABS(name, value) .globl __doc##name##Const; .set __doc##name##Const, value

KCONST_ABS(LivePatchVersion, HOST_LIVE_PATCH_VERSION)
/* Distinct flag values, so a test can tell which allocation kind was asked for. */
KCONST_ABS(GfpKernel, 0xcc0)
KCONST_ABS(GfpKernelZero, 0xdc0)
KCONST_ABS(GfpNoWait, 0x800)
KCONST_ABS(GfpAtomic, 0xa20)
/* Not the kernel's real offset on purpose: the tests must follow the constant. */
KCONST_ABS(KernelParamArg, 0x20)
/* The fake task_struct of host/HostScheduler.cpp and the kernel's state bits. */
KCONST_ABS(TaskStructState, 0x40)
KCONST_ABS(TaskStructPid, 0x48)
KCONST_ABS(TaskIdle, 0x402)
KCONST_ABS(TaskFreezable, 0x2000)
KCONST_ABS(TaskFrozen, 0x8000)
KCONST_ABS(TaskKillable, 0x102)
KCONST_ABS(TaskNoload, 0x400)
KCONST_ABS(TimerListSize, 40)
KCONST_ABS(TaskStructTgid, 0x4c)
KCONST_ABS(TaskStructLoginUid, 0x50)
KCONST_ABS(CredUid, 0x4)

	.section .note.GNU-stack, "", @progbits
