/* What the per-kernel ftrace callback (HobixFtraceSetHook, installer/kernel/
 * wrappers.c) reads of the core's hook objects: the kernel's ftrace_ops come
 * first inside a fixed space of the hook, the redirect fields follow that
 * space, and the holder's rundown protection lies immediately before the
 * hook. The core's FtraceHook, HookHolder and RundownRef are checked against
 * these records (hooks/FtraceHook.h). C and C++. */
#pragma once

/* Room for the kernel's ftrace_ops at the start of a hook; the installer's
 * sizes are checked against it. 184 bytes on Debian's kernels; lock debugging
 * (the mutex inside) takes it past 400. */
#define GAZO_HOOK_OPS_SPACE 512

/* At GAZO_HOOK_OPS_SPACE bytes from the hook's start. */
struct GazoHookRedirect {
	void* handler;                          /* entry for calls redirected by ftrace */
	bool (*filter)(unsigned long argument); /* NULL: every call */
	unsigned char argumentIndex;            /* which argument the filter is given */
};

/* Immediately before the hook. */
struct GazoRundownLayout {
	unsigned int spinWord;
	void* task;
	unsigned int count; /* 2 x references, bit 0 = rundown active */
};
