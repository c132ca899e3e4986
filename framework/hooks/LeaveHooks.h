// Hooks that leave at unload without touching ftrace's code: they stop
// calling their handlers at once, and their functions leave ftrace together
// with the last hooks of the shared operations (hooks/SharedFtraceOps.h), in
// the one unregistration that waits for ftrace's callbacks. Every filter
// change is a modification of kernel code and a pass over the kernel's whole
// function table, so an unload that stops its hooks set by set this way makes
// none until the end.
//
// Called from the module's load and unload paths (one at a time); takes the
// kernel's live-patch mutex itself.
#pragma once
#include "hooks/FtraceHook.h"

namespace hobix {

// Stops a set of hooks as StopHooks does (the handlers still running are
// waited for, in the given order, and the installed flags cleared), but hooks
// in ftrace mode only leave the shared operations' table: their targets stay
// in ftrace's filter, and so claimed against other ip-modifying users (a
// kernel live patch of one of them is refused), until ReleaseLeftHooks or the
// removal of the shared operations' last hooks. Hooks placed in live patches
// are removed from them as by StopHooks. Holders not installed are left alone.
inline void LeaveHooks(HookHolder* const* holders, u32 count) { StopHooks(holders, count, HookRemoval::kLeave); }

// Begins ReleaseLeftHooks' work in a kernel thread when targets are left and
// no hook is in the shared operations' tables any more: the unregistration's
// wait for ftrace's callbacks then overlaps whatever the unload does next.
// Does nothing while a hook is still there (its removal, or ReleaseLeftHooks,
// takes the left targets along), nor when the thread cannot start. Until
// a begun release is reaped by ReleaseLeftHooks, no hook may be installed.
void BeginReleasingLeftHooks();

// Takes the targets of every hook that left out of ftrace (unregistering the
// shared operations when nothing else is attached), after waiting for the
// thread of BeginReleasingLeftHooks and for its task to have left the module's
// code. Nothing left: nothing done. The unload sequence calls it last, so that
// nothing of the module stays on ftrace whatever stopped before.
void ReleaseLeftHooks();

}  // namespace hobix
