/* What the per-kernel ftrace callback (HobixFtraceSetHook, installer/kernel/
 * wrappers.c) reads of the core's hook objects. Hooks share ftrace
 * operations (hooks/SharedFtraceOps.h): behind the kernel's ftrace_ops, in a
 * fixed space, lies the table that finds a hook from the address of the
 * call site ftrace reports; a hook starts with its redirect fields, and the
 * holder's rundown protection lies immediately before the hook. The core's
 * FtraceHook, HookHolder and RundownRef are checked against these records
 * (hooks/FtraceHook.h). C and C++. */
#pragma once

/* Room for the kernel's ftrace_ops at the start of the shared operations; the
 * installer's sizes are checked against it. 184 bytes on Debian's kernels;
 * lock debugging (the mutex inside) takes it past 400. */
#define GAZO_HOOK_OPS_SPACE 512

/* At the hook's start. */
struct GazoHookRedirect {
	void* handler;                          /* entry for calls redirected by ftrace */
	bool (*filter)(unsigned long argument); /* NULL: every call */
	unsigned char argumentIndex;            /* which argument the filter is given */
	unsigned long callSite;                 /* the address ftrace reports for the target */
	void* livePatchHandler;                 /* entry that takes its own reference (the live-patch gap set) */
};

/* At GAZO_HOOK_OPS_SPACE bytes from the shared operations' start: open
 * addressing from the call site's slot onwards; an empty slot ends the
 * search, a removed hook leaves GAZO_HOOK_SLOT_REMOVED. */
#define GAZO_HOOK_TABLE_SLOTS 128
#define GAZO_HOOK_SLOT_REMOVED ((void*)1)
struct GazoHookTable {
	void* hooks[GAZO_HOOK_TABLE_SLOTS];
};

static inline unsigned int GazoHookSlot(unsigned long callSite)
{
	return (unsigned int)((callSite * 0x9E3779B97F4A7C15ull) >> 57) & (GAZO_HOOK_TABLE_SLOTS - 1);
}

/* Immediately before the hook. */
struct GazoRundownLayout {
	unsigned int spinWord;
	void* task;
	unsigned int count; /* 2 x references, bit 0 = rundown active */
};
