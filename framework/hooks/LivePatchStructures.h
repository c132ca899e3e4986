// Field access to the kernel's live-patch structures (klp_patch, klp_object,
// klp_func) through the per-kernel constants.
#pragma once
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "runtime/Types.h"

namespace hobix::klp {

template <typename T>
inline T& Field(void* object, u64 offset) {
    return *reinterpret_cast<T*>(static_cast<u8*>(object) + offset);
}

// The kernel's patch list (a list_head) and the patch's link in it.
struct ListHead {
    ListHead* next;
    ListHead* prev;
};
inline ListHead* PatchList() { return reinterpret_cast<ListHead*>(KernelImportTable[kKKlpPatches]); }
inline void* PatchFromLink(ListHead* link) { return reinterpret_cast<u8*>(link) - KCONST(KlpPatchList); }

inline void* PatchModule(void* patch) { return Field<void*>(patch, KCONST(KlpPatchMod)); }
inline bool PatchReplaces(void* patch) { return Field<bool>(patch, KCONST(KlpPatchReplace)); }
inline u8* PatchObjects(void* patch) { return Field<u8*>(patch, KCONST(KlpPatchObjects)); }

inline const char* ObjectName(void* object) { return Field<const char*>(object, KCONST(KlpObjectName)); }
inline u8* ObjectFuncs(void* object) { return Field<u8*>(object, KCONST(KlpObjectFuncs)); }

inline const char* FuncOldName(void* func) { return Field<const char*>(func, KCONST(KlpFuncOldName)); }
inline void* FuncNewFunc(void* func) {
    return __atomic_load_n(&Field<void*>(func, KCONST(KlpFuncNewFunc)), __ATOMIC_ACQUIRE);
}
// The kernel's ftrace handler reads new_func without a lock: one aligned store.
inline void SetFuncNewFunc(void* func, void* value) {
    __atomic_store_n(&Field<void*>(func, KCONST(KlpFuncNewFunc)), value, __ATOMIC_RELEASE);
}
inline bool FuncNop(void* func) { return Field<bool>(func, KCONST(KlpFuncNop)); }
inline bool FuncPatched(void* func) {
    if (KCONST(KlpFuncPatched) != kConstAbsent) return Field<bool>(func, KCONST(KlpFuncPatched));
    return Field<int>(func, KCONST(KlpFuncState)) != 0;
}
inline bool FuncInTransition(void* func) {
    return KCONST(KlpFuncTransition) != kConstAbsent && Field<bool>(func, KCONST(KlpFuncTransition));
}

// The patch in transition and its target state (second generation only).
inline void* TransitionPatch() {
    const uptr slot = KernelImportTable[kKKlpTransitionPatch];
    return slot ? *reinterpret_cast<void* volatile*>(slot) : nullptr;
}
inline int TargetState() { return *reinterpret_cast<volatile int*>(KernelImportTable[kKKlpTargetState]); }

}  // namespace hobix::klp
