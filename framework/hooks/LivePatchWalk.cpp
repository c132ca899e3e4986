// Walks over the kernel's live patches, and the placement of a hook's handler
// into a patch's function and its removal. Callers hold the live-patch mutex.
#include "FtraceHook.h"
#include "LivePatchHelper.h"
#include "LivePatchStructures.h"
#include "runtime/KernelConstants.h"
#include "runtime/Log.h"

namespace hobix {

namespace {

bool SameName(const char* oldName, const char* name, u64 length) {
    if (!oldName) return false;
    u64 i = 0;
    for (; i < length; ++i)
        if (oldName[i] != name[i]) return false;
    return oldName[i] == 0;
}

template <typename Visit>
void ForEachPatch(Visit visit) {
    klp::ListHead* head = klp::PatchList();
    for (klp::ListHead* link = head->next; link != head;) {
        klp::ListHead* next = link->next;
        visit(klp::PatchFromLink(link));
        link = next;
    }
}

template <typename Visit>
void ForEachKernelFunc(void* patch, Visit visit) {
    for (u8* object = klp::PatchObjects(patch); object && klp::ObjectFuncs(object); object += KCONST(KlpObjectSize)) {
        if (!KernelImageObject(object)) continue;
        for (u8* func = klp::ObjectFuncs(object); klp::FuncOldName(func); func += KCONST(KlpFuncSize))
            if (klp::FuncNewFunc(func)) visit(func);
    }
}

}  // namespace

bool KernelImageObject(void* object) { return klp::ObjectName(object) == nullptr; }

void ForEachLivePatchFunc(void* patch, LivePatchObjectFilter filter, LivePatchFuncVisitor visitor, void* context) {
    for (u8* object = klp::PatchObjects(patch); object && klp::ObjectFuncs(object); object += KCONST(KlpObjectSize)) {
        if (filter && !filter(object)) continue;
        for (u8* func = klp::ObjectFuncs(object); klp::FuncOldName(func); func += KCONST(KlpFuncSize))
            if (klp::FuncNewFunc(func)) visitor(patch, func, context);
    }
}

bool IsFunctionLivePatched(const char* name, u64 length) {
    bool patched = false;
    ForEachPatch([&](void* patch) {
        ForEachKernelFunc(patch, [&](void* func) {
            if (SameName(klp::FuncOldName(func), name, length) && klp::FuncPatched(func)) patched = true;
        });
    });
    return patched;
}

u32 InstallIntoLivePatchFunc(void* func, void* handler, bool force, FtraceHook* hook) {
    if (!force && !klp::FuncPatched(func)) return kInstallSkipped;
    if (klp::FuncNop(func)) return kInstallSkipped;
    // Placed once per function: a second placement would save the handler
    // itself as the code to call.
    if (HookFindSavedData(hook, func)) return kInstallDone;
    HookSavedData* entry = HookAddSavedData(hook);
    if (!entry) {
        LogError("livepatch: ", "Can't alloc saved data\n");
        return kInstallNoMemory;
    }
    entry->savedNewFunc = klp::FuncNewFunc(func);
    entry->func = func;
    hook->type = kHookLivePatch;
    // The route to the patch's code is published before the handler becomes
    // reachable through the patch, so no call runs the unpatched body; it takes
    // effect for a task only once the kernel sends that task to the patch.
    FtraceHook::UpdateOriginal(hook);
    klp::SetFuncNewFunc(func, handler);
    return kInstallDone;
}

void RemoveFromLivePatchFunc(void* func, FtraceHook* hook) {
    HookSavedData* entry = HookFindSavedData(hook, func);
    if (!entry) return;
    klp::SetFuncNewFunc(func, entry->savedNewFunc);
    HookRemoveSavedData(entry);
    FtraceHook::UpdateOriginal(hook);
}

bool SetupFunctionInAllLivePatches(LivePatchHelperState* state, const char* name, u64 length, void* handler,
                                   FtraceHook* hook) {
    if (state->state != kHelperReady) return false;
    LogInfo("livepatch: ", "Begin setuping function <%s> for all livepatches...\n", name);
    bool placed = false;
    bool failed = false;
    ForEachPatch([&](void* patch) {
        ForEachKernelFunc(patch, [&](void* func) {
            if (failed || !SameName(klp::FuncOldName(func), name, length) || !klp::FuncPatched(func)) return;
            const u32 result = InstallIntoLivePatchFunc(func, handler, false, hook);
            if (result == kInstallDone) placed = true;
            if (result == kInstallNoMemory) failed = true;
        });
    });
    LogInfo("livepatch: ", "Function <%s> %s been setup in all livepatches\n", name,
            placed && !failed ? "has" : "hasn't");
    if (failed) {
        LogError("livepatch: ", "Install failed. Cleanup Function <%s>\n", name);
        RemoveHandlerFromAllLivePatches(state, handler, hook);
        return false;
    }
    return placed;
}

void RemoveHandlerFromAllLivePatches(LivePatchHelperState* state, void* handler, FtraceHook* hook) {
    if (state->state != kHelperReady) return;
    if (!HookHasSavedData(hook)) {
        LogInfo("livepatch: ", "No one livepatch is hooked by handler 0x%px\n", handler);
        return;
    }
    LogInfo("livepatch: ", "Begin removing handler from all livepatches...\n");
    ForEachPatch([&](void* patch) { ForEachKernelFunc(patch, [&](void* func) { RemoveFromLivePatchFunc(func, hook); }); });
    LogInfo("livepatch: ", "Handler 0x%px %s been removed from all livepatches\n", handler,
            HookHasSavedData(hook) ? "hasn't" : "has");
}

}  // namespace hobix
