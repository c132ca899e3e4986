// The ftrace operations the hooks share. Ftrace waits for every task to
// leave the operations' trampoline each time one set of operations is
// unregistered; with operations of their own, hooks removed one after another
// would wait once each. Shared, only the last hook's removal unregisters
// them, and the others only take their target out of the filter.
//
// Two sets: with the kernel's recursion protection (hooks with a pre-filter)
// and without (installer/kernel/consts.c says why). Where the callback guards
// the pre-filter itself (5.11 on) the two sets' flags are the same and every
// hook is in the first. The per-kernel callback finds the hook from the
// address of the call site (hooks/HookLayout.h).
//
// Called under the live-patch mutex (FtraceHook's install, removal and type
// switches); the module's load and unload paths otherwise run one at a time.
#pragma once
#include "hooks/FtraceHook.h"

namespace hobix {

// Puts the hook's target under ftrace: 0, or the error number of the step that
// failed (logged), with nothing left of the attempt. -16 when another hook of
// the same kind already has the target.
int AttachToSharedOps(FtraceHook* hook);

// Takes the targets of hooks (all in ftrace mode) out of ftrace together and
// sets each removed hook's type to Invalid. The last hooks of a set unregister
// it first: that waits until no callback runs and none can start. A failure
// is logged for each hook concerned, whose type then stays as it was.
void DetachFromSharedOps(FtraceHook* const* hooks, u32 count);

// The live-patch gap set: operations that are not IP-modifying, so that a
// hook's target can stay in ftrace beside the kernel's live-patch operations
// (ftrace lets one IP-modifying user hold a function). While the hook follows
// live patches, its target is here, from before the hook leaves its own set
// until after it is back: the callback sends each call that nobody else
// redirected to the hook's live-patch entry (which takes its own rundown
// reference and runs the original the kernel would run for the task), so
// calls the kernel leaves on the unpatched function are heard. No reference
// is taken in the callback: with both sets on one function a call is
// redirected once, whichever runs first.
// 0 (also when already there) or the error number (logged); fault point
// kLivePatchGapAttach.
int AttachToLivePatchGapOps(FtraceHook* hook);
// Takes the targets of the hooks in the gap set out of it together; the
// set's last ones unregister it, which waits until no callback runs and no
// task is left on its trampoline (the tasks it redirected have entered the
// handler by then). Hooks not in it are skipped; the types do not change.
void DetachFromLivePatchGapOps(FtraceHook* const* hooks, u32 count);

// Takes hooks (all in ftrace mode) out of the callback's table only and sets
// their type to Invalid: from now on their calls pass on unchanged, but their
// targets stay in the filter, so no code is modified now. They leave ftrace
// with the set's last hooks (DetachFromSharedOps) or at ReleaseLeftTargets;
// until then the operations keep their claim on those functions (a live
// patch of one of them is refused meanwhile). A hook installed on a left
// target takes its filter entry over.
void LeaveSharedOps(FtraceHook* const* hooks, u32 count);

// Takes every left target out of ftrace; a set with nothing else attached is
// unregistered first (the one wait for its callbacks). Nothing left: nothing done.
void ReleaseLeftTargets();
// Whether targets are left and no hook is in any set's table any more: then
// ReleaseLeftTargets unregisters every set it touches, and no callback
// redirects a call meanwhile.
bool OnlyLeftTargetsRemain();

// The kernel's ftrace_ops that carry the hook, and the gap set's (for tests).
void* SharedFtraceOpsOf(const FtraceHook* hook);
void* LivePatchGapOps();

}  // namespace hobix
