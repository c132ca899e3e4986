#include "Imports.h"

#include "Exceptions.h"
#include "FaultInjection.h"
#include "KernelConstants.h"
#include "Log.h"
#include "SymbolScrambling.h"

namespace hobix {

uptr BaseImportTable[kBaseImportCount];
uptr KernelImportTable[kKernelImportCount];
SymbolLookupFn gSymbolLookup;
bool gImportsResolved;

namespace {

enum class Rule : u8 {
    kRequired,
    kOptional,
    kEither,            // name, else alternative; required
    kOptionalEither,    // name, else alternative; may be missing
    kRequiredIfMissing, // required only when entry `other` of the same table is 0
    kRequiredIfFound,   // required only when entry `other` was found
    kRequiredIfBothMissing,  // required only when entries other and other2 are 0
    kRequiredIfLivePatch,    // required when the kernel has live patching
    kRequiredIfLivePatch2,   // required with the second live-patch generation
};

struct ImportRule {
    Rule rule;
    const u8* name;
    const u8* alternative;
    s16 other;
    s16 other2;
};

#define REQ(n) {Rule::kRequired, GAZO_SYM(n), nullptr, -1, -1}
#define OPT(n) {Rule::kOptional, GAZO_SYM(n), nullptr, -1, -1}
#define EITHER(n, m) {Rule::kEither, GAZO_SYM(n), GAZO_SYM(m), -1, -1}
#define OPT_EITHER(n, m) {Rule::kOptionalEither, GAZO_SYM(n), GAZO_SYM(m), -1, -1}
#define REQ_IF_MISSING(n, o) {Rule::kRequiredIfMissing, GAZO_SYM(n), nullptr, o, -1}
#define REQ_IF_FOUND(n, o) {Rule::kRequiredIfFound, GAZO_SYM(n), nullptr, o, -1}
#define REQ_IF_BOTH_MISSING(n, o, p) {Rule::kRequiredIfBothMissing, GAZO_SYM(n), nullptr, o, p}
#define REQ_IF_LP(n) {Rule::kRequiredIfLivePatch, GAZO_SYM(n), nullptr, -1, -1}
#define REQ_IF_LP2(n) {Rule::kRequiredIfLivePatch2, GAZO_SYM(n), nullptr, -1, -1}

const ImportRule kBaseRules[] = {
#define GAZO_BASE_IMPORT(slot, id, rule, prototype) rule,
#include "ImportList.def"
};

const ImportRule kKernelRules[] = {
#define GAZO_KERNEL_IMPORT(slot, id, rule, prototype) rule,
#include "ImportList.def"
};

// Every table's rows run from slot 0 upwards without a gap, so a rule is
// never resolved into another entry's slot and none is left out.
constexpr int kBaseSlots[] = {
#define GAZO_BASE_IMPORT(slot, id, rule, prototype) slot,
#include "ImportList.def"
};
constexpr int kKernelSlots[] = {
#define GAZO_KERNEL_IMPORT(slot, id, rule, prototype) slot,
#include "ImportList.def"
};

template <int N>
constexpr bool SlotsInOrder(const int (&slots)[N]) {
    for (int i = 0; i < N; ++i)
        if (slots[i] != i) return false;
    return true;
}

static_assert(SlotsInOrder(kBaseSlots), "ImportList.def: base rows must have slots 0, 1, 2, ... in order");
static_assert(SlotsInOrder(kKernelSlots), "ImportList.def: kernel rows must have slots 0, 1, 2, ... in order");

#undef REQ
#undef OPT
#undef EITHER
#undef OPT_EITHER
#undef REQ_IF_MISSING
#undef REQ_IF_FOUND
#undef REQ_IF_BOTH_MISSING
#undef REQ_IF_LP
#undef REQ_IF_LP2

// Two alternating scratch buffers so that an either-of-two lookup has both
// plain names at hand; sized for the longest stored name (255 bytes).
constexpr u64 kScratchSize = 256;
char gNameScratch[2][kScratchSize];
u32 gNextScratch;

char* NextScratch() {
    char* buffer = gNameScratch[gNextScratch];
    gNextScratch ^= 1;
    return buffer;
}

void ResolveTable(const ImportRule* rules, uptr* table, u32 count) {
    const u64 livePatch = KCONST(LivePatchVersion);
    for (u32 i = 0; i < count; ++i) {
        const ImportRule& r = rules[i];
        const char* name = DescrambleSymbolName(r.name, NextScratch());
        switch (r.rule) {
        case Rule::kRequired:
            table[i] = ResolveImport(true, name);
            break;
        case Rule::kOptional:
            table[i] = ResolveImport(false, name);
            break;
        case Rule::kEither:
            table[i] = ResolveEitherImport(name, DescrambleSymbolName(r.alternative, NextScratch()));
            break;
        case Rule::kOptionalEither: {
            uptr address = ResolveImport(false, name);
            if (!address) address = ResolveImport(false, DescrambleSymbolName(r.alternative, NextScratch()));
            table[i] = address;
            break;
        }
        case Rule::kRequiredIfMissing:
            table[i] = ResolveImport(table[r.other] == 0, name);
            break;
        case Rule::kRequiredIfFound:
            table[i] = ResolveImport(table[r.other] != 0, name);
            break;
        case Rule::kRequiredIfBothMissing:
            table[i] = ResolveImport(table[r.other] == 0 && table[r.other2] == 0, name);
            break;
        case Rule::kRequiredIfLivePatch:
            table[i] = ResolveImport(livePatch != 0, name);
            break;
        case Rule::kRequiredIfLivePatch2:
            table[i] = ResolveImport(livePatch == 2, name);
            break;
        }
    }
}

template <KernelImport Which>
int SetMemory(uptr page) { return Imported<Which>()(page, 1); }

// Rewrites the NUL-separated names of the dynamic-symbol table into 5-byte
// jumps to the resolved addresses, entry i at byte 5 * i (the installer's
// generated table points each redirected call there).
void WriteDynamicStubs() {
    const uptr page = reinterpret_cast<uptr>(gDynSymTable) & ~uptr(4095);
    // Never writable and executable at once: drop execute first.
    SetMemory<kKSetMemoryNx>(page);
    const int error = SetMemory<kKSetMemoryRw>(page);
    if (error) {
        LogNoLevel("[gazo] set_memory_rw (0x%lx) failed with error %d\n", page, error);
        SetMemory<kKSetMemoryRo>(page);
        SetMemory<kKSetMemoryX>(page);
        throw InitFuncError("set_memory_rw failed", kErrSetMemory);
    }
    struct RestoreProtection {
        uptr page;
        ~RestoreProtection() {
            SetMemory<kKSetMemoryRo>(page);
            SetMemory<kKSetMemoryX>(page);
        }
    } restore{page};

    u64 cursor = 0;
    for (u64 i = 0; i < cDynSymCount; ++i) {
        // The name is read completely before its stub overwrites the table;
        // every name is longer than four bytes, so stubs never reach unread names.
        char* name = NextScratch();
        u64 length = 0;
        while (cursor < sizeof(gDynSymTable) && gDynSymTable[cursor] != '\0' && length + 1 < kScratchSize)
            name[length++] = gDynSymTable[cursor++];
        name[length] = '\0';
        ++cursor;
        const uptr target = ResolveImport(true, name);
        u8* stub = reinterpret_cast<u8*>(gDynSymTable) + GAZO_DYNSYM_STUB_SIZE * i;
        const s64 distance =
            static_cast<s64>(target) - static_cast<s64>(reinterpret_cast<uptr>(stub) + GAZO_DYNSYM_STUB_SIZE);
        const s32 rel = static_cast<s32>(distance);
        static_assert(GAZO_DYNSYM_STUB_SIZE == 1 + sizeof(rel), "a stub is one jmp rel32");
        stub[0] = 0xE9;
        __builtin_memcpy(stub + 1, &rel, sizeof(rel));
    }
}

}  // namespace

void InitSymbolLookup() {
    gSymbolLookup = reinterpret_cast<SymbolLookupFn>(reinterpret_cast<uptr>(&kfree) + cSymAddressOffset);
}

uptr LookupKernelSymbol(const char* name) { return gSymbolLookup ? gSymbolLookup(name) : 0; }

uptr ResolveImport(bool required, const char* name) {
    const uptr address = LookupKernelSymbol(name);
    if (!address && required) throw ResolveNotFound(name, kErrImportNotFound);
    return address;
}

uptr ResolveEitherImport(const char* name1, const char* name2) {
    const uptr address = LookupKernelSymbol(name1);
    if (address) return address;
    return ResolveImport(true, name2);
}

void ResolveImports() {
    // The runtime start computed it already; tests install their own.
    if (!gSymbolLookup) InitSymbolLookup();
    struct WipeScratch {
        ~WipeScratch() { __builtin_memset(gNameScratch, 0x7F, sizeof(gNameScratch)); }
    } wipe;
    ResolveTable(kBaseRules, BaseImportTable, kBaseImportCount - 1);
    BaseImportTable[kBaseImportCount - 1] = 0;
    // Test artefact only: a required import that no kernel exports.
    if (FaultSelected(Fault::kMissingImport)) ResolveImport(true, "gazo_test_missing_import");
    ResolveTable(kKernelRules, KernelImportTable, kKernelImportCount - 1);
    KernelImportTable[kKernelImportCount - 1] = 0;
    WriteDynamicStubs();
    gImportsResolved = true;
}

}  // namespace hobix
