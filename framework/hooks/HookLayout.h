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
	unsigned char filterKind;               /* enum GazoFilterKind: how the filter is called */
	unsigned long callSite;                 /* the address ftrace reports for the target */
	void* livePatchHandler;                 /* entry that takes its own reference (the live-patch gap set) */
};

/* The hot pre-filters are called by name, not through the filter pointer:
 * an indirect call is a retpoline on every hooked call (and, under an
 * emulator, a look-up of the target's translated code). The file hooks'
 * core defines them; a core without those hooks links the weak copies of
 * hooks/NamedPreFilters.cpp, which no hook selects. Every other filter goes
 * through the pointer. Any context; never throw. */
enum GazoFilterKind {
	GAZO_FILTER_BY_POINTER = 0,
	GAZO_FILTER_OPENING_FILE = 1,  /* do_dentry_open's file */
	GAZO_FILTER_CREATING_OPEN = 2, /* the open walk's open_flags */
	GAZO_FILTER_REGULAR_FILE = 3,  /* a written or released file */
};
#ifdef __cplusplus
extern "C" {
#endif
bool GazoPreFilterOpeningFile(unsigned long file);
bool GazoPreFilterCreatingOpen(unsigned long openFlags);
bool GazoPreFilterRegularFile(unsigned long file);
#ifdef __cplusplus
}
#endif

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
