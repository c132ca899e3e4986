// Keeps hooks working while kernel live patches replace hooked functions: the
// helper hooks the kernel's own live-patch routines and moves the managed
// hooks into a patch (the patch's function becomes the handler) and back out.
#pragma once
#include "FtraceHook.h"
#include "runtime/Types.h"

namespace hobix {

enum LivePatchHelperStateValue : u32 {
    kHelperNotSetUp = 0,
    kHelperReady = 1,
    kHelperSettingUp = 2,
    kHelperShutDown = 3,
};

enum PatchDirection : u32 {
    kPatchIncoming = 0,
    kPatchOutgoing = 1,
};

struct LivePatchHelperState {
    u32 state;
    void (*onTransition)(void* patch, u32 direction);
    void (*onPostPatch)(void* patch);
    void (*onPostUnpatch)(void* patch);
};
extern LivePatchHelperState gLivePatchHelper;

// Load sequence: sets the helper up; on failure it is left not ready, with
// none of its hooks installed.
void SetupLivePatchHelper(LivePatchHelperState* state);
// Unload sequence: the helper's hooks leave (hooks/LeaveHooks.h); their
// functions leave ftrace with the left ones at the unload's end.
void ShutdownLivePatchHelper(LivePatchHelperState* state);
// Unload sequence, before the first stop: the helper shuts down as soon as the
// last managed hook has left (OnHooksLeft), since it has nothing left to move
// then, and the hooks' ftrace operations begin leaving ftrace in the
// background (BeginReleasingLeftHooks), so that their wait for ftrace's
// callbacks overlaps the drain of those hooks and the rest of the unload.
void StopLivePatchHelperWithLastManagedHook();
// Called by StopHooks once a set of hooks left, before their drain.
void OnHooksLeft();

// Managed functions: the hooks that follow live patches, by target name.
// Returns false for a name the helper does not manage (exec hooks included).
bool AttachManagedHook(const char* name, HookHolder* holder);
// After the hook's stop (its handlers drained).
void DetachManagedHook(HookHolder* holder);

// Called with the live-patch mutex held.
bool IsFunctionLivePatched(const char* name, u64 length);
bool SetupFunctionInAllLivePatches(LivePatchHelperState* state, const char* name, u64 length, void* handler,
                                   FtraceHook* hook);
void RemoveHandlerFromAllLivePatches(LivePatchHelperState* state, void* handler, FtraceHook* hook);

enum InstallResult : u32 {
    kInstallSkipped = 0,
    kInstallDone = 1,
    kInstallNoMemory = 2,
};
u32 InstallIntoLivePatchFunc(void* func, void* handler, bool force, FtraceHook* hook);
void RemoveFromLivePatchFunc(void* func, FtraceHook* hook);

typedef bool (*LivePatchObjectFilter)(void* object);
typedef void (*LivePatchFuncVisitor)(void* patch, void* func, void* context);
void ForEachLivePatchFunc(void* patch, LivePatchObjectFilter filter, LivePatchFuncVisitor visitor, void* context);
// Only functions of the kernel image itself (objects without a name).
bool KernelImageObject(void* object);

void OnPatchTransition(void* patch, u32 direction);
void OnPatchPostPatch(void* patch);
void OnPatchPostUnpatch(void* patch);

}  // namespace hobix
