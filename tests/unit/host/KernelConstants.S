/* The per-kernel constants the tested code reads, as the installer would set
 * them: absolute symbols whose address is the value. A test executable picks
 * the live-patch generation with -DHOST_LIVE_PATCH_VERSION=N. */
#ifndef HOST_LIVE_PATCH_VERSION
#define HOST_LIVE_PATCH_VERSION 0
#endif

#ifndef HOST_SB_HOLE_SIZE
#define HOST_SB_HOLE_SIZE 8
#endif

#define KCONST_ABS(name, value) .globl __doc##name##Const; .set __doc##name##Const, value

KCONST_ABS(LivePatchVersion, HOST_LIVE_PATCH_VERSION)
/* Distinct flag values, so a test can tell which allocation kind was asked for. */
KCONST_ABS(GfpKernel, 0xcc0)
KCONST_ABS(GfpKernelZero, 0xdc0)
KCONST_ABS(GfpNoWait, 0x800)
KCONST_ABS(GfpAtomic, 0xa20)
/* The symbol printer's limit on Debian's kernels. */
KCONST_ABS(KsymSymbolLen, 666)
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
/* The fake task's live-patch transition side (0: not yet switched). */
KCONST_ABS(TaskStructPatchState, 0x58)
KCONST_ABS(TaskKthreadFlag, 0x00200000)
	.section .note.GNU-stack, "", @progbits

/* Hook engine: a small stand-in for ftrace_ops and the live-patch layouts of
 * the fake structures in hook_engine_test.cpp. */
	.globl __docFtraceOpsSizeConst; .set __docFtraceOpsSizeConst, 64
	.globl __docFtraceOpsFuncOffsetConst; .set __docFtraceOpsFuncOffsetConst, 0
	.globl __docFtraceOpsFlagsOffsetConst; .set __docFtraceOpsFlagsOffsetConst, 8
	.globl __docFtraceOpsFlagsConst; .set __docFtraceOpsFlagsConst, 0x0086
	.globl __docFtraceOpsFlagsFilteredConst; .set __docFtraceOpsFlagsFilteredConst, 0x4086
	.globl __docFtraceOpsFlagsLivePatchGapConst; .set __docFtraceOpsFlagsLivePatchGapConst, 0x0004
	.globl __docKlpPatchListConst; .set __docKlpPatchListConst, 0
	.globl __docKlpPatchModConst; .set __docKlpPatchModConst, 16
	.globl __docKlpPatchReplaceConst; .set __docKlpPatchReplaceConst, 24
	.globl __docKlpPatchObjectsConst; .set __docKlpPatchObjectsConst, 32
	.globl __docKlpObjectSizeConst; .set __docKlpObjectSizeConst, 16
	.globl __docKlpObjectNameConst; .set __docKlpObjectNameConst, 0
	.globl __docKlpObjectFuncsConst; .set __docKlpObjectFuncsConst, 8
	.globl __docKlpFuncSizeConst; .set __docKlpFuncSizeConst, 24
	.globl __docKlpFuncOldNameConst; .set __docKlpFuncOldNameConst, 0
	.globl __docKlpFuncNewFuncConst; .set __docKlpFuncNewFuncConst, 8
	.globl __docKlpFuncNopConst; .set __docKlpFuncNopConst, 16
	.globl __docKlpFuncPatchedConst; .set __docKlpFuncPatchedConst, 17
	.globl __docKlpFuncTransitionConst; .set __docKlpFuncTransitionConst, 18
	.globl __docKlpFuncStateConst; .set __docKlpFuncStateConst, 0x7fff0000
	.globl __docKlpPatchedConst; .set __docKlpPatchedConst, 1
	.globl __docKlpUnpatchedConst; .set __docKlpUnpatchedConst, 0
/* The fake inode, file and super_block of tests/unit/fltmgr/FakeVfs.h. */
KCONST_ABS(InodeMode, 0x0)
KCONST_ABS(InodeSb, 0x8)
KCONST_ABS(InodeIDevices, 0x10)
KCONST_ABS(FileFInode, 0x0)
KCONST_ABS(FileFFlags, 0x8)
KCONST_ABS(FileFPath, 0x10)
KCONST_ABS(PathMnt, 0x0)
KCONST_ABS(PathDentry, 0x8)
KCONST_ABS(VfsmountMntSb, 0x0)
KCONST_ABS(FileSize, 0x40)
KCONST_ABS(SuperBlockMagic, 0x0)
KCONST_ABS(SuperBlockId, 0x8)
KCONST_ABS(SuperBlockIdSize, 32)
KCONST_ABS(SuperBlockContext, 0x28)
KCONST_ABS(SuperBlockContextSize, HOST_SB_HOLE_SIZE)
	.section .note.GNU-stack, "", @progbits
