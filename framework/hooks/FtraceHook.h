// Interception of kernel functions by name. A hook sends every call of its
// target to a handler of the module, either through ftrace or, while the
// target is replaced by a kernel live patch, as that patch's function.
#pragma once
#include "hooks/HookLayout.h"
#include "kernel/ListEntry.h"
#include "kernel/Rundown.h"
#include "runtime/Types.h"

namespace hobix {

enum HookType : u32 {
    kHookInvalid = 0,
    kHookFtrace = 1,
    kHookLivePatch = 2,
};
const char* HookTypeName(u32 type);

// Consulted by the ftrace callback with the argument at the hook's argument
// index; false passes the call on unchanged. Runs in any context; must not throw.
typedef bool (*HookFilterRoutine)(uptr argument);

// The kind the ftrace callback calls a filter by: one of the named
// pre-filters of hooks/HookLayout.h, or GAZO_FILTER_BY_POINTER.
u8 NamedPreFilterKind(HookFilterRoutine filter);

// The two ways into a handler. Each knows whether it was given a rundown
// reference (the ftrace callback takes one) or must take its own (a live patch
// calls the function directly), so the ownership never depends on the hook's
// type, which may change while calls run.
struct HookEntryPoints {
    void* fromFtrace;
    void* fromLivePatch;
};

// One live-patch function into which the handler is placed.
struct HookSavedData {
    LIST_ENTRY link;
    void* savedNewFunc;  // the function's new_func before the handler replaced it
    void* func;          // the kernel's klp_func
};

// Hooks removed in one change of ftrace's filter.
constexpr u32 kMaxHookBatch = 32;

struct FtraceHook {
    // First: the redirect fields the per-kernel callback reads
    // (GazoHookRedirect of hooks/HookLayout.h). The ftrace operations are
    // shared between hooks (hooks/SharedFtraceOps.h).
    void* handler;  // entry for calls redirected by ftrace
    HookFilterRoutine filter;
    u8 argumentIndex;
    u8 filterKind;  // GazoFilterKind, derived from the filter (NamedPreFilterKind)
    uptr callSite;  // where ftrace's call sits in the target: the address its callback reports
    void* livePatchHandler;  // entry placed into live patches as new_func

    void* target;
    const char* name;
    void** callOriginalSlot;
    u64 prologueSkip;
    LIST_ENTRY savedData;  // HookSavedData, oldest first
    u32 type;
    // The target is also in the live-patch gap set (SharedFtraceOps.h): while
    // the hook follows live patches, calls the kernel leaves on the unpatched
    // function still reach the handler.
    bool inGapSet;
    // While placed in live patches: the newest placement's klp_func and the
    // code beneath it (the older placement's, or the unpatched function),
    // chosen per call as the kernel chooses between them (LivePatchRoute.h).
    // Changed together with the call-original pointer, under the sequence.
    u32 routeSequence;
    void* routeFunc;
    void* routeBelow;

    // Throws GazoException(name, code) on failure.
    static void Install(FtraceHook* hook, void* target, const HookEntryPoints& entries, const char* name,
                        void** callOriginalSlot, u8 argumentIndex, HookFilterRoutine filter);
    static int Enable(FtraceHook* hook);
    static void Disable(FtraceHook* hook);
    static void Uninstall(FtraceHook* hook);
    // Removes a set of hooks together: their ftrace registrations go in one
    // change of the shared operations, so the set costs what one hook does.
    static void Uninstall(FtraceHook* const* hooks, u32 count);
    // Takes a set of hooks away without changing ftrace's filter: hooks in
    // ftrace mode only leave the shared operations' table (their targets stay
    // in the filter, hooks/SharedFtraceOps.h), the others are uninstalled.
    static void Leave(FtraceHook* const* hooks, u32 count);
    static bool SwitchType(FtraceHook* hook, u32 newType);
    static void UpdateOriginal(FtraceHook* hook);
};

// Static storage, one per hooked function; the rundown protection lies
// immediately before the hook object (the ftrace callback relies on it).
struct HookHolder {
    void* callOriginal;
    RundownRef rundown;
    FtraceHook hook;
    u8 installed;
};
static_assert(__builtin_offsetof(HookHolder, hook) == __builtin_offsetof(HookHolder, rundown) + sizeof(RundownRef),
              "the ftrace callback finds the rundown right before the hook");
static_assert(sizeof(RundownRef) == sizeof(GazoRundownLayout) &&
                  __builtin_offsetof(RundownRef, Count) == __builtin_offsetof(GazoRundownLayout, count),
              "the ftrace callback's view of the rundown");
static_assert(__builtin_offsetof(FtraceHook, handler) == __builtin_offsetof(GazoHookRedirect, handler) &&
                  __builtin_offsetof(FtraceHook, filter) == __builtin_offsetof(GazoHookRedirect, filter) &&
                  __builtin_offsetof(FtraceHook, argumentIndex) == __builtin_offsetof(GazoHookRedirect, argumentIndex) &&
                  __builtin_offsetof(FtraceHook, filterKind) == __builtin_offsetof(GazoHookRedirect, filterKind) &&
                  __builtin_offsetof(FtraceHook, callSite) == __builtin_offsetof(GazoHookRedirect, callSite) &&
                  __builtin_offsetof(FtraceHook, livePatchHandler) ==
                      __builtin_offsetof(GazoHookRedirect, livePatchHandler),
              "the ftrace callback's view of the redirect fields");

HookSavedData* HookAddSavedData(FtraceHook* hook);
void HookRemoveSavedData(HookSavedData* entry);
bool HookHasSavedData(const FtraceHook* hook);
HookSavedData* HookFindSavedData(FtraceHook* hook, void* func);
void HookCleanupSavedData(FtraceHook* hook, void* keepFunc);

// How a stop takes hooks away.
enum class HookRemoval : u32 {
    kUninstall,  // FtraceHook::Uninstall: out of ftrace's filter now
    kLeave,      // FtraceHook::Leave: the targets stay in the filter (hooks/LeaveHooks.h)
};

// Stops a hook: removes it, waits until no handler runs, clears the flag.
void StopHook(HookHolder* holder);
// Stops a set of hooks: removes them together, in batches of kMaxHookBatch,
// then waits for each one's handlers in the given order and clears its flag.
// Holders not installed are left alone. Takes the live-patch mutex itself.
void StopHooks(HookHolder* const* holders, u32 count, HookRemoval removal = HookRemoval::kUninstall);

// The kernel's live-patch mutex, around hook changes (no-ops without live patching).
void LockLivePatchMutex();
void UnlockLivePatchMutex();

struct LivePatchMutexGuard {
    LivePatchMutexGuard() { LockLivePatchMutex(); }
    ~LivePatchMutexGuard() { UnlockLivePatchMutex(); }
    LivePatchMutexGuard(const LivePatchMutexGuard&) = delete;
    LivePatchMutexGuard& operator=(const LivePatchMutexGuard&) = delete;
};

}  // namespace hobix
