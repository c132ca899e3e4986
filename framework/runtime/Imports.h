// The module links against nothing in the kernel but kfree: every other kernel
// function or variable is looked up by name at load time into two tables.
#pragma once
#include "ImageLayout.h"
#include "Types.h"

namespace hobix {

// Slots of the two tables, made of ImportList.def. A table holds one entry
// past its last row, written as 0.
enum BaseImport : int {
#define GAZO_BASE_IMPORT(slot, id, rule, prototype) id = slot,
#include "ImportList.def"
    kBaseImportCount = 0
#define GAZO_BASE_IMPORT(slot, id, rule, prototype) +1
#include "ImportList.def"
    + 1,
};

enum KernelImport : int {
#define GAZO_KERNEL_IMPORT(slot, id, rule, prototype) id = slot,
#include "ImportList.def"
    kKernelImportCount = 0
#define GAZO_KERNEL_IMPORT(slot, id, rule, prototype) +1
#include "ImportList.def"
    + 1,
    // The range of the functions decoded for the mount-structure offsets.
    kKMountDecodeFirst = kKMountDecodeMaster,
    kKMountDecodeLast = kKMountDecodeNsInumCallee,
};

extern uptr BaseImportTable[kBaseImportCount];
extern uptr KernelImportTable[kKernelImportCount];

typedef uptr (*SymbolLookupFn)(const char* name);
// kfree plus the install-time offset: the kernel's name-to-address routine.
extern SymbolLookupFn gSymbolLookup;

// Set once both tables and the dynamic stubs are complete.
extern bool gImportsResolved;

// Returns the kernel address of name or 0; never throws.
uptr LookupKernelSymbol(const char* name);
// A missing required name throws ResolveNotFound(name, -511).
uptr ResolveImport(bool required, const char* name);
// The first name's address, else the second's; neither throws for name2.
uptr ResolveEitherImport(const char* name1, const char* name2);
// The first static constructor: fills both tables and the dynamic stubs.
void ResolveImports();
// Points gSymbolLookup at the kernel's routine; needed before anything else.
void InitSymbolLookup();

template <typename Fn>
inline Fn KernelFn(KernelImport index) { return reinterpret_cast<Fn>(KernelImportTable[index]); }
template <typename Fn>
inline Fn BaseFn(BaseImport index) { return reinterpret_cast<Fn>(BaseImportTable[index]); }

// The prototype that ImportList.def gives a slot.
template <auto Slot>
struct ImportPrototype;
#define GAZO_BASE_IMPORT(slot, id, rule, prototype) \
    template <>                                     \
    struct ImportPrototype<id> {                    \
        using Type = prototype;                     \
    };
#define GAZO_KERNEL_IMPORT(slot, id, rule, prototype) \
    template <>                                       \
    struct ImportPrototype<id> {                      \
        using Type = prototype;                       \
    };
#include "ImportList.def"

// The entry of a slot with its listed prototype: Imported<kKVfree>()(block).
template <auto Slot>
inline typename ImportPrototype<Slot>::Type Imported() {
    using Type = typename ImportPrototype<Slot>::Type;
    if constexpr (__is_same(decltype(Slot), KernelImport))
        return reinterpret_cast<Type>(KernelImportTable[Slot]);
    else
        return reinterpret_cast<Type>(BaseImportTable[Slot]);
}

}  // namespace hobix

// Install-time data of the module image (layout in ImageLayout.h).
extern "C" {
extern const GazoInfo cInfo;
extern const u64 cSymAddressOffset;
extern char gDynSymTable[GAZO_DYNSYM_TABLE_SIZE];
extern const u64 cDynSymCount;
extern u32 cCurrentTask;
void kfree(const void* block);
}
