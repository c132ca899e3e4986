#include "ModuleEntry.h"

#include <new>

#include "AtExit.h"
#include "Exceptions.h"
#include "FaultInjection.h"
#include "Imports.h"
#include "KernelConstants.h"
#include "Log.h"
#include "ModuleParam.h"
#include "TestSuites.h"
#include "cxxrt/CxxRuntime.h"
#include "kernel/MountOffsets.h"
#include "kernel/TeardownPriority.h"
#include "hooks/LeaveHooks.h"
#include "hooks/LivePatchHelper.h"
#include "dexil/DexilInitialize.h"
#include "dexil/ZrObjectCache.h"

typedef void (*StaticConstructor)();
extern "C" const StaticConstructor __gazo_ctors_start[];
extern "C" const StaticConstructor __gazo_ctors_end[];

namespace hobix {

namespace {
const char* VersionText() { return cInfo.versionText; }

// The unload's cache destructions, done at the latest when the unload
// sequence is left (an exception included).
class CollectedCacheDestructions {
public:
    CollectedCacheDestructions() { ZrCollectCacheDestructions(); }
    ~CollectedCacheDestructions() { DestroyNow(); }
    void DestroyNow() {
        if (done_) return;
        done_ = true;
        ZrDestroyCollectedCaches();
    }
    CollectedCacheDestructions(const CollectedCacheDestructions&) = delete;
    CollectedCacheDestructions& operator=(const CollectedCacheDestructions&) = delete;

private:
    bool done_ = false;
};
}  // namespace

void RunStaticConstructors() {
    for (const StaticConstructor* ctor = __gazo_ctors_start; ctor != __gazo_ctors_end; ++ctor) {
        if (*ctor) (*ctor)();
    }
    InjectConstructorFaults();
}

int ModuleLoad() {
    LogInfo("", "Begin loading...\n");
    LogInfo("", "Param <enable_fs_contexts>: %d\n", enable_fs_contexts);
    if (KCONST(LivePatchVersion) == 0) {
        LogInfo("", "live patch not supported\n");
    } else {
        SetupLivePatchHelper(&gLivePatchHelper);
        if (gLivePatchHelper.state != kHelperReady) {
            LogError("", "Can't init livepatch helper!");
            return kErrLivePatchHelper;
        }
    }
    // From here on every exec, fork and exit is tracked. A failed step
    // throws; the unload sequence then undoes the steps begun.
    if (!SelectedTestSuitesRunWithoutLibrary()) DexilInitialize();
    InjectLoadFaults();
    StartSelectedTestSuites();
    LogInfo("", "Loaded\n");
    return 0;
}

void ModuleUnload() {
    LogInfo("", "Begin unloading...\n");
    // The stops below let their hooks leave without changing ftrace. Once the
    // last hook the helper manages has left, the helper stops too and the
    // hooks' functions leave ftrace in a kernel thread, whose wait for ftrace's
    // callbacks overlaps the rest of the unload.
    StopLivePatchHelperWithLastManagedHook();
    // The object caches go once every hook has left (see ZrObjectCache.h).
    CollectedCacheDestructions caches;
    StopSelectedTestSuites();
    DexilUninitialize();
    if (KCONST(LivePatchVersion) != 0) ShutdownLivePatchHelper(&gLivePatchHelper);
    caches.DestroyNow();
    // Waits for that thread; whatever is still left (no managed hook was
    // installed, a step that never started) goes now.
    ReleaseLeftHooks();
    LogInfo("", "Unloaded\n");
}

int ModuleEnter() {
    bool constructorsDone = false;
    bool runExit = true;
    int result;
    // ModuleExit runs after the handler has ended, once the exception object
    // is gone: the leak check at its end must not count it.
    try {
        RunStaticConstructors();
        constructorsDone = true;
        LogNoLevel("[gazo] Base module <%s> is loaded\n", VersionText());
        // Without the kernel's sources at install time the private mount
        // layout is found in kernel code; nothing is started when it fails.
        // That failure and a live-patch helper that could not be set up (-501)
        // are returned, not thrown, and end like every failed load: what the
        // constructors registered is released and the leak check runs.
        if (KCONST(IsKernelHasSources) == 0 && !InitNosrcOffsets()) result = kErrMountOffsets;
        else result = ModuleLoad();
        if (result == 0) return 0;
    } catch (const InitFuncError& e) {
        LogNoLevel("Init function failed: %s (error code %d)\n", e.what(), e.code());
        runExit = constructorsDone;
        result = e.code();
    } catch (const ResolveNotFound& e) {
        LogNoLevel("Import \"%s\" not found (error code %d)\n", e.what(), e.code());
        runExit = constructorsDone;
        result = e.code();
    } catch (const GazoException& e) {
        LogNoLevel("GAZO exception during \"ModuleEnter\": %s (error code %d)\n", e.what(), e.code());
        result = e.code();
    } catch (const std::bad_alloc& e) {
        LogNoLevel("Memory allocation failed during \"ModuleEnter\": %s\n", e.what());
        result = -12;
    } catch (const std::exception& e) {
        LogNoLevel("Unknown exception during \"ModuleEnter\": %s\n", e.what());
        result = kErrUnknownException;
    }
    if (runExit) ModuleExit();
    return result;
}

void ModuleExit() {
    // Until the destructors are done; the module loader's own wait after the
    // exit runs at the task's normal priority again.
    TeardownPriority raised;
    try {
        ModuleUnload();
    } catch (const std::exception& e) {
        LogNoLevel("Unknown exception during \"ModuleExit\": %s\n", e.what());
        // Hooks that already left must not stay on ftrace behind the module.
        ReleaseLeftHooks();
        return;
    }
    LogNoLevel("[gazo] Unloading base module <%s>\n", VersionText());
    RunAtExitHandlers();
}

}  // namespace hobix

extern "C" int init_module(void) {
    int result = hobix::CxxRuntimeStart();
    if (result) return result;
    {
        hobix::CxxEntryScope scope;
        try {
            result = hobix::ModuleEnter();
        } catch (...) {
            // Nothing may unwind into the kernel's frames.
            result = hobix::kErrUnknownException;
        }
    }
    return result;
}

extern "C" void cleanup_module(void) {
    hobix::CxxEntryScope scope;
    try {
        hobix::ModuleExit();
    } catch (...) {
        // A failed stop is only logged (by ModuleExit); nothing may escape.
    }
}
