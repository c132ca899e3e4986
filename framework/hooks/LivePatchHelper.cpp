// The live-patch helper: hooks on the kernel's live-patch routines, and the
// moves of the managed hooks into and out of patches as patches come and go.
#include "LivePatchHelper.h"

#include <exception>

#include "HookBoundary.h"
#include "HookHandler.h"
#include "LeaveHooks.h"
#include "LivePatchStructures.h"
#include "runtime/Exceptions.h"
#include "runtime/FaultInjection.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "runtime/Log.h"

namespace hobix {

LivePatchHelperState gLivePatchHelper;

namespace {

HookHolder gCompleteTransitionHolder;
HookHolder gDisablePatchHolder;
HookHolder gEnablePatchHolder;

constexpr const char kCompleteTransitionName[] = "klp_complete_transition";
constexpr const char kDisablePatchName[] = "__klp_disable_patch";
constexpr const char kEnablePatchName[] = "klp_enable_patch";

struct ManagedFunction {
    const char* name;
    HookHolder* holder;
};

// The hooks that follow live patches. Their owners attach their holders.
ManagedFunction gManaged[] = {
    {"security_sb_alloc", nullptr},
    {"security_sb_free", nullptr},
    {"security_sb_kern_mount", nullptr},
    {"security_sb_umount", nullptr},
    {"__destroy_inode", nullptr},
    // The filter manager's superblock teardown runs here: a patch of it must
    // carry the hook as the other superblock functions' patches do (an ftrace
    // hook left on it would make the kernel refuse the patch).
    {"generic_shutdown_super", nullptr},
    {"uprobe_copy_process", nullptr},
    {"cgroup_exit", nullptr},
    {kEnablePatchName, &gEnablePatchHolder},
    {kDisablePatchName, &gDisablePatchHolder},
    {kCompleteTransitionName, &gCompleteTransitionHolder},
};

bool Equal(const char* a, const char* b) {
    if (!a || !b) return false;
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// The holder of a managed function whose hook is installed and active, else
// NULL. A stop makes its hooks Invalid under the live-patch mutex and keeps
// them installed until their handlers are drained: a patch coming or going
// meanwhile must not place such a hook into the patch, nor send it back to
// ftrace from there, behind the stop that is about to forget it.
// Exec entry points and any other name are left alone.
HookHolder* InstalledManagedHolder(const char* name) {
    for (ManagedFunction& managed : gManaged) {
        if (!Equal(managed.name, name)) continue;
        HookHolder* holder = managed.holder;
        return holder && holder->installed && holder->hook.type != kHookInvalid ? holder : nullptr;
    }
    return nullptr;
}

void HookingVisitor(void*, void* func, void*) {
    if (klp::FuncNop(func)) return;
    const char* name = klp::FuncOldName(func);
    HookHolder* holder = InstalledManagedHolder(name);
    if (!holder) return;
    FtraceHook* hook = &holder->hook;
    LogInfo("livepatch: ", "Begin hooking of function <%s>\n", name);
    const u32 previous = hook->type;
    if (previous == kHookFtrace && !FtraceHook::SwitchType(hook, kHookLivePatch)) {
        LogError("livepatch: ", "Can't switch ftrace hook to livepatch for <%s>\n", name);
        return;
    }
    if (InstallIntoLivePatchFunc(func, hook->livePatchHandler, true, hook) != kInstallDone) {
        // Without a placement the function would be intercepted nowhere:
        // keep it in ftrace when it came from there.
        LogError("livepatch: ", "Can't place hook <%s> into livepatch, restoring <%s> mode\n", name,
                 HookTypeName(previous));
        if (previous == kHookFtrace && !HookHasSavedData(hook) && !FtraceHook::SwitchType(hook, kHookFtrace))
            LogError("livepatch: ", "Hook <%s> is lost\n", name);
        return;
    }
    LogInfo("livepatch: ", "Function <%s> has been hooked\n", name);
}

void UnhookingVisitor(void*, void* func, void*) {
    if (klp::FuncPatched(func)) return;
    const char* name = klp::FuncOldName(func);
    HookHolder* holder = InstalledManagedHolder(name);
    if (!holder) return;
    FtraceHook* hook = &holder->hook;
    LogInfo("livepatch: ", "Begin un-hooking of function <%s>\n", name);
    RemoveFromLivePatchFunc(func, hook);
    if (hook->type == kHookLivePatch && !HookHasSavedData(hook)) FtraceHook::SwitchType(hook, kHookFtrace);
}

void PostPatchVisitor(void* patch, void* func, void*) {
    HookHolder* holder = InstalledManagedHolder(klp::FuncOldName(func));
    if (!holder) return;
    FtraceHook* hook = &holder->hook;
    if (hook->type != kHookLivePatch || !HookHasSavedData(hook)) return;
    if (klp::PatchReplaces(patch)) HookCleanupSavedData(hook, func);
    FtraceHook::UpdateOriginal(hook);
}

struct FunctionSearch {
    const char* name;
    bool found;
};

void CarriesVisitor(void*, void* func, void* context) {
    auto* search = static_cast<FunctionSearch*>(context);
    if (!klp::FuncNop(func) && Equal(klp::FuncOldName(func), search->name)) search->found = true;
}

// Whether the patch replaces the named function itself.
bool PatchCarries(void* patch, const char* name) {
    FunctionSearch search{name, false};
    ForEachLivePatchFunc(patch, KernelImageObject, CarriesVisitor, &search);
    return search.found;
}

// An atomic replace that does not carry a hooked function has the kernel
// return it to the unpatched code, and the replaced patches are freed once
// the transition ends: their placements of the hook are undone now, while
// they still exist, and the hook goes back to ftrace (the kernel's own
// operations for the function are gone by then).
void DropReplacedPlacements(void* patch) {
    for (ManagedFunction& managed : gManaged) {
        HookHolder* holder = InstalledManagedHolder(managed.name);
        if (!holder) continue;
        FtraceHook* hook = &holder->hook;
        if (hook->type != kHookLivePatch || !HookHasSavedData(hook) || PatchCarries(patch, managed.name)) continue;
        HookCleanupSavedData(hook, nullptr);
        if (!FtraceHook::SwitchType(hook, kHookFtrace))
            LogError("livepatch: ", "Can't switch <%s> back to ftrace after replace\n", managed.name);
    }
}

// --- the helper's own hooks -------------------------------------------------

int EnablePatchBody(void* patch) noexcept {
    return HookBoundary<int>(gEnablePatchHolder, [&](auto& original) {
        LogInfo("livepatch: ", "Before call klp_enable_patch for 0x%px...\n", patch);
        {
            LivePatchMutexGuard guard;
            gLivePatchHelper.onTransition(patch, kPatchIncoming);
        }
        const int result = original(patch);
        LogInfo("livepatch: ", "klp_enable_patch call has been finished with code 0x%lx\n", static_cast<long>(result));
        if (result != 0) {
            LivePatchMutexGuard guard;
            gLivePatchHelper.onTransition(patch, kPatchOutgoing);
        }
        return result;
    }, patch);
}

int DisablePatchBody(void* patch) noexcept {
    return HookBoundary<int>(gDisablePatchHolder, [&](auto& original) {
        const int result = original(patch);
        if (KCONST(LivePatchVersion) == 1) {
            LogInfo("livepatch: ", "__klp_disable_patch call has been finished with code 0x%lx\n",
                    static_cast<long>(result));
            // The kernel holds the live-patch mutex here.
            if (result == 0) gLivePatchHelper.onTransition(patch, kPatchOutgoing);
        }
        return result;
    }, patch);
}

void CompleteTransitionBody() noexcept {
    HookBoundary<void>(gCompleteTransitionHolder, [&](auto& original) {
        void* patch = KCONST(LivePatchVersion) == 2 ? klp::TransitionPatch() : nullptr;
        if (!patch) {
            LogError("livepatch: ", "Complete transition invalid internal state %px %px\n",
                     reinterpret_cast<void*>(KernelImportTable[kKKlpTransitionPatch]),
                     reinterpret_cast<void*>(KernelImportTable[kKKlpTargetState]));
            original();
            return;
        }
        const int target = klp::TargetState();
        const char* targetName = target == static_cast<int>(KCONST(KlpPatched))     ? "patched"
                                 : target == static_cast<int>(KCONST(KlpUnpatched)) ? "unpatched"
                                                                                    : "invalid";
        LogInfo("livepatch: ", "Completed transition to %s(%d) for patch %px\n", targetName, target, patch);
        // The kernel unpatches the functions and ends the transition inside.
        original();
        if (target == static_cast<int>(KCONST(KlpUnpatched))) gLivePatchHelper.onPostUnpatch(patch);
        else if (target == static_cast<int>(KCONST(KlpPatched))) gLivePatchHelper.onPostPatch(patch);
    });
}

using EnablePatchHandler = HookHandler<gEnablePatchHolder, EnablePatchBody>;
using DisablePatchHandler = HookHandler<gDisablePatchHolder, DisablePatchBody>;
using CompleteTransitionHandler = HookHandler<gCompleteTransitionHolder, CompleteTransitionBody>;

void InstallHelperHook(HookHolder* holder, uptr target, const HookEntryPoints& entries, const char* name) {
    FtraceHook::Install(&holder->hook, reinterpret_cast<void*>(target), entries, name, &holder->callOriginal, 0,
                        nullptr);
    holder->installed = 1;
}

HookHolder* const kHelperHoldersInOrder[] = {&gCompleteTransitionHolder, &gDisablePatchHolder, &gEnablePatchHolder};

void StopHelperHooks(HookRemoval removal) {
    StopHooks(kHelperHoldersInOrder, sizeof(kHelperHoldersInOrder) / sizeof(kHelperHoldersInOrder[0]), removal);
}

bool IsHelperHolder(const HookHolder* holder) {
    for (const HookHolder* own : kHelperHoldersInOrder)
        if (holder == own) return true;
    return false;
}

// A managed hook that still intercepts calls: in ftrace's table or placed in
// a live patch. One that left (hooks/LeaveHooks.h) is Invalid until drained.
bool AnyManagedHookActive() {
    for (const ManagedFunction& managed : gManaged) {
        const HookHolder* holder = managed.holder;
        if (holder && !IsHelperHolder(holder) && holder->installed && holder->hook.type != kHookInvalid) return true;
    }
    return false;
}

// Set by the unload sequence: the helper stops with the last managed hook.
bool gStopWithLastManagedHook;

}  // namespace

bool AttachManagedHook(const char* name, HookHolder* holder) {
    for (ManagedFunction& managed : gManaged) {
        if (!Equal(managed.name, name)) continue;
        if (managed.holder && managed.holder != holder) return false;
        managed.holder = holder;
        return true;
    }
    return false;
}

void DetachManagedHook(HookHolder* holder) {
    for (ManagedFunction& managed : gManaged)
        if (managed.holder == holder && !IsHelperHolder(holder)) managed.holder = nullptr;
}

void OnHooksLeft() {
    if (!gStopWithLastManagedHook || AnyManagedHookActive()) return;
    // Nothing left to move: the helper's hooks leave as its shutdown has them
    // leave, and the operations may begin leaving ftrace now, while the hooks
    // that just left are drained.
    gStopWithLastManagedHook = false;
    ShutdownLivePatchHelper(&gLivePatchHelper);
    BeginReleasingLeftHooks();
}

void StopLivePatchHelperWithLastManagedHook() { gStopWithLastManagedHook = true; }

void OnPatchTransition(void* patch, u32 direction) {
    const bool incoming = direction == kPatchIncoming;
    LogInfo("livepatch: ", "Processing %s patch 0x%px...\n", incoming ? "incoming" : "outgoing", patch);
    if (!klp::PatchModule(patch)) {
        LogError("livepatch: ", "Patch 0x%px has invalid module!\n", patch);
        return;
    }
    if (incoming && klp::PatchReplaces(patch))
        LogInfo("livepatch: ", "Patch 0x%px for module 0x%px will replace all other patches!\n", patch,
                klp::PatchModule(patch));
    ForEachLivePatchFunc(patch, KernelImageObject, incoming ? HookingVisitor : UnhookingVisitor, nullptr);
}

void OnPatchPostUnpatch(void* patch) {
    LogInfo("livepatch: ", "Processing patch 0x%px post unpatch...\n", patch);
    ForEachLivePatchFunc(patch, KernelImageObject, UnhookingVisitor, nullptr);
    LogInfo("livepatch: ", "patch 0x%px post unpatch has been processed\n", patch);
}

void OnPatchPostPatch(void* patch) {
    LogInfo("livepatch: ", "Processing patch 0x%px post patch...\n", patch);
    ForEachLivePatchFunc(patch, KernelImageObject, PostPatchVisitor, nullptr);
    if (klp::PatchReplaces(patch)) DropReplacedPlacements(patch);
}

void SetupLivePatchHelper(LivePatchHelperState* state) {
    if (state->state != kHelperNotSetUp) return;
    state->onPostPatch = OnPatchPostPatch;
    state->onPostUnpatch = OnPatchPostUnpatch;
    state->state = kHelperSettingUp;
    const char* current = kCompleteTransitionName;
    try {
        uptr target = LookupKernelSymbol(kCompleteTransitionName);
        state->onTransition = OnPatchTransition;
        if (target) {
            if (KCONST(KlpPatched) == kConstAbsent || KCONST(KlpUnpatched) == kConstAbsent) {
                LogError("livepatch: ", "const invalid %d %d\n", static_cast<int>(KCONST(KlpPatched)),
                         static_cast<int>(KCONST(KlpUnpatched)));
                throw GazoException(kCompleteTransitionName, kErrHookInvalid);
            }
            InstallHelperHook(&gCompleteTransitionHolder, target, CompleteTransitionHandler::Entries(),
                              kCompleteTransitionName);
        }
        current = kDisablePatchName;
        target = LookupKernelSymbol(kDisablePatchName);
        if (target) InstallHelperHook(&gDisablePatchHolder, target, DisablePatchHandler::Entries(), kDisablePatchName);
        current = kEnablePatchName;
        // The test artefact can pretend this kernel lacks the routine.
        target = FaultSelected(Fault::kMissingKlpEnablePatch) ? 0 : LookupKernelSymbol(kEnablePatchName);
        if (!target) throw ResolveNotFound(kEnablePatchName, kErrImportNotFound);
        InstallHelperHook(&gEnablePatchHolder, target, EnablePatchHandler::Entries(), kEnablePatchName);
        state->state = kHelperReady;
        return;
    } catch (const GazoException& e) {
        LogError("livepatch: ", "Can't setup hook for <%s> with error code %d!\n", e.what(), e.code());
    } catch (const std::exception&) {
        LogError("livepatch: ", "Can't setup hook for <%s>!\n", current);
    }
    StopHelperHooks(HookRemoval::kUninstall);
    state->state = kHelperShutDown;
}

// Their functions leave ftrace with the other hooks' left ones
// (hooks/LeaveHooks.h): the helper's are the shared operations' last hooks.
void ShutdownLivePatchHelper(LivePatchHelperState* state) {
    if (state->state != kHelperReady) return;
    StopHelperHooks(HookRemoval::kLeave);
    state->state = kHelperShutDown;
}

}  // namespace hobix
