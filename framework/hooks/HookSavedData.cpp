// The list of live-patch functions into which a hook's handler is placed,
// with each function's replacement code from before the placement.
#include "FtraceHook.h"
#include "LivePatchStructures.h"
#include "runtime/FaultInjection.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"

namespace hobix {

// Records each placement of a hook's handler in a live-patch function, so that it can be undone
// later. Entries join at the tail, which keeps the list oldest first, and cleanup writes the saved
// code back before freeing them. Nothing here takes a lock itself.
HookSavedData* HookAddSavedData(FtraceHook* hook) {
    if (FaultSelected(Fault::kHookSavedDataNoMemory)) return nullptr;
    HookSavedData* entry = static_cast<HookSavedData*>(MemAlloc(sizeof(HookSavedData)));
    if (!entry) return nullptr;
    // The caller fills in both fields; a blank entry matches only a null func.
    entry->savedNewFunc = nullptr;
    entry->func = nullptr;
    InsertTailList(&hook->savedData, &entry->link);
    return entry;
}

// Doesn't restore new_func, so HookCleanupSavedData does that first, while savedNewFunc is still
// readable.
void HookRemoveSavedData(HookSavedData* entry) {
    RemoveEntryList(&entry->link);
    MemFree(entry);
}

bool HookHasSavedData(const FtraceHook* hook) { return !IsListEmpty(&hook->savedData); }

HookSavedData* HookFindSavedData(FtraceHook* hook, void* func) {
    for (LIST_ENTRY* e = hook->savedData.Flink; e != &hook->savedData; e = e->Flink) {
        HookSavedData* entry = CONTAINING_RECORD(e, HookSavedData, link);
        if (entry->func == func) return entry;
    }
    return nullptr;
}

// With entries A, B, C and keepFunc C, A and B are restored and freed. A null keepFunc undoes all
// filled entries. The functions must still exist, since their new_func is written.
void HookCleanupSavedData(FtraceHook* hook, void* keepFunc) {
    const char* keepName = keepFunc ? klp::FuncOldName(keepFunc) : hook->name;
    for (LIST_ENTRY* e = hook->savedData.Flink; e != &hook->savedData;) {
        HookSavedData* entry = CONTAINING_RECORD(e, HookSavedData, link);
        // Advance first: removing the entry frees the link.
        e = e->Flink;
        if (entry->func == keepFunc) continue;
        LogInfo("livepatch: ", "Cleaning up saved data for %s : 0x%px\n", keepName, entry->func);
        klp::SetFuncNewFunc(entry->func, entry->savedNewFunc);
        HookRemoveSavedData(entry);
    }
}

}  // namespace hobix
