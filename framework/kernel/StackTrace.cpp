/*
 * Captures stacks as arrays of addresses, prints them with symbol names, and looks up the memory
 * ranges around a kernel or user address. Kernel differences are settled at run time: an empty
 * import slot or an offset equal to kConstAbsent selects another call or structure layout.
 * DumpCurrentStack chains capture and printing over a temporary buffer. The range lookups copy
 * plain numbers while preemption is off or the mmap lock is held, so their results are snapshots
 * that can be stale once the call returns.
 */
#include "StackTrace.h"

#include "KernelFields.h"
#include "SymbolTextCapacity.h"
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"

namespace hobix {

namespace {

// The record of the kernels without the array-based capture.
struct LegacyStackTrace {
    // The kernel's save functions fill this record through a pointer, so field order and widths
    // must match theirs. They append at numberOfEntries, which is why callers start it at 0 and
    // read the result back from it.
    u32 numberOfEntries;
    u32 maxEntries;
    u64* entries;
    u32 skip;
};

// 96 addresses take 768 bytes, a large share of a kernel stack, so DumpCurrentStack puts them on
// the heap.
constexpr u32 kDumpEntries = 96;

// All three constants are needed together, since a region's address is the module plus ModuleMem
// plus index times ModuleMemoryStructSize.
bool HasModuleMemoryTypes() {
    return KCONST(ModMemNumTypes) != kConstAbsent && KCONST(ModuleMem) != kConstAbsent &&
           KCONST(ModuleMemoryStructSize) != kConstAbsent;
}

// The per-kernel constants name offsets; absent ones read as 0.
u64 PointerAt(const void* base, u64 offset) {
    return offset == kConstAbsent ? 0 : ReadField<u64>(base, offset);
}
u32 SizeAt(const void* base, u64 offset) { return offset == kConstAbsent ? 0 : ReadField<u32>(base, offset); }

}  // namespace

// The fallback of 2 covers core and init, and also the single range reported for the kernel's own
// text.
u32 MaxAddressRanges() { return HasModuleMemoryTypes() ? static_cast<u32>(KCONST(ModMemNumTypes)) : 2; }

// AddressRanges already holds one range, so only the others are added: for 2 ranges, 40 + 1 * 32 =
// 72 bytes.
u64 AddressRangesSize() { return sizeof(AddressRanges) + (MaxAddressRanges() - 1) * sizeof(AddressRange); }

u32 SaveStackTrace(u64* entries, u32 max, u32 skip) {
    if (KernelImportTable[kKStackTraceSave]) {
        typedef unsigned int (*SaveFn)(unsigned long*, unsigned int, unsigned int);
        return KernelFn<SaveFn>(kKStackTraceSave)(reinterpret_cast<unsigned long*>(entries), max, skip);
    }
    LegacyStackTrace trace = {0, max, entries, skip};
    KernelFn<void (*)(LegacyStackTrace*)>(kKSaveStackTrace)(&trace);
    return trace.numberOfEntries;
}

u32 SaveUserStackTrace(u64* entries, u32 max) {
    if (KernelImportTable[kKStackTraceSaveUser]) {
        typedef unsigned int (*SaveFn)(unsigned long*, unsigned int);
        return KernelFn<SaveFn>(kKStackTraceSaveUser)(reinterpret_cast<unsigned long*>(entries), max);
    }
    LegacyStackTrace trace = {0, max, entries, 0};
    KernelFn<void (*)(LegacyStackTrace*)>(kKSaveStackTraceUser)(&trace);
    return trace.numberOfEntries;
}

void PrintStackTrace(const char* prefix, const u64* entries, u32 count) {
    // The printer writes up to the kernel's symbol-length limit. The installer
    // refuses a kernel whose limit exceeds the buffer; should an image meet one
    // anyway, the frames go without names rather than past the buffer.
    char symbol[GAZO_SYMBOL_TEXT_CAPACITY];
    // Zeroed because the loop prints symbol even when no name is looked up; the parentheses then
    // stay empty.
    __builtin_memset(symbol, 0, sizeof(symbol));
    LogInfo("", "%s: Stack trace:\n", prefix);
    const auto sprintSymbol = KCONST(KsymSymbolLen) <= sizeof(symbol) ? Imported<kKSprintSymbol>() : nullptr;
    for (u32 i = 0; i < count; ++i) {
        if (sprintSymbol) sprintSymbol(symbol, entries[i]);
        LogInfo("", "%s:    Frame %02llu: 0x%llx (%s)\n", prefix, static_cast<unsigned long long>(i),
                static_cast<unsigned long long>(entries[i]), symbol);
    }
}

void DumpCurrentStack(const char* prefix, u32 skip) {
    typedef void* (*KmallocFn)(unsigned long, unsigned int);
    // Straight from the kernel allocator: this may run where the framework's
    // counted allocator may not (the crash notifier).
    u64* entries = static_cast<u64*>(
        KernelFn<KmallocFn>(kKKmalloc)(kDumpEntries * sizeof(u64), static_cast<unsigned int>(KCONST(GfpNoWait))));
    if (!entries) {
        LogCritical("", "%s: Cannot alloc memory for stacktrace!\n", prefix);
        return;
    }
    const u32 count = SaveStackTrace(entries, kDumpEntries, skip);
    if (!count)
        LogError("", "%s: Cannot retrieve the stack trace for current task!\n", prefix);
    else
        PrintStackTrace(prefix, entries, count);
    // Reached after an empty capture as well, so the buffer is freed on both paths.
    kfree(entries);
}

// The caller must provide AddressRangesSize() bytes, as one entry per memory type may be written.
// When the result is false, out has not been touched.
bool GetAddressRanges(u64 address, AddressRanges* out) {
    typedef void* (*ModuleAddressFn)(unsigned long);
    bool found = false;
    // A module's memory is freed only after a grace period that waits for preemption-disabled
    // sections, so the module found here stays readable until preemption is enabled again.
    HobixPreemptDisable();
    void* module = KernelFn<ModuleAddressFn>(kKModuleAddress)(address);
    if (module) {
        if (HasModuleMemoryTypes()) {
            const u32 types = static_cast<u32>(KCONST(ModMemNumTypes));
            for (u32 i = 0; i < types; ++i) {
                const u8* memory = reinterpret_cast<const u8*>(module) + KCONST(ModuleMem) +
                                   static_cast<u64>(i) * KCONST(ModuleMemoryStructSize);
                // Ends are exclusive: base 0x1000 with size 0x200 gives 0x1000 to 0x1200. A region
                // with base and size 0 becomes an empty range but still counts, so index i remains
                // the memory type.
                const u64 start = PointerAt(memory, KCONST(ModuleMemoryBase));
                out->ranges[i].start = start;
                out->ranges[i].end = start + SizeAt(memory, KCONST(ModuleMemorySize));
            }
            out->count = types;
            found = true;
        } else if (KCONST(ModuleCoreLayout) != kConstAbsent && KCONST(ModuleInitLayout) != kConstAbsent) {
            // A layout is {void* base; unsigned int size; ...}.
            const u64 offsets[2] = {KCONST(ModuleCoreLayout), KCONST(ModuleInitLayout)};
            for (u32 i = 0; i < 2; ++i) {
                const u64 start = ReadField<u64>(module, offsets[i]);
                out->ranges[i].start = start;
                out->ranges[i].end = start + ReadField<u32>(module, offsets[i] + sizeof(void*));
            }
            out->count = 2;
            found = true;
        } else if (KCONST(ModuleModuleCore) != kConstAbsent && KCONST(ModuleCoreSize) != kConstAbsent &&
                   KCONST(ModuleModuleInit) != kConstAbsent && KCONST(ModuleInitSize) != kConstAbsent) {
            // In this layout the bases and sizes are four separate fields of the module itself, so
            // each needs its own offset.
            const u64 core = ReadField<u64>(module, KCONST(ModuleModuleCore));
            const u64 init = ReadField<u64>(module, KCONST(ModuleModuleInit));
            out->ranges[0].start = core;
            out->ranges[0].end = core + ReadField<u32>(module, KCONST(ModuleCoreSize));
            out->ranges[1].start = init;
            out->ranges[1].end = init + ReadField<u32>(module, KCONST(ModuleInitSize));
            out->count = 2;
            found = true;
        }
    } else {
        // No module owns the address, so only the kernel's text remains. If both symbols are 0,
        // the test below cannot succeed and the result is false.
        const u64 textStart = KernelImportTable[kKTextStart];
        const u64 textEnd = KernelImportTable[kKTextEnd];
        if (address >= textStart && address < textEnd) {
            out->ranges[0].start = textStart;
            out->ranges[0].end = textEnd;
            out->count = 1;
            found = true;
        }
    }
    HobixPreemptEnable();
    return found;
}

bool QueryVma(void* mm, u64 address, VmaInfo* out) {
    typedef void* (*FindVmaFn)(void*, unsigned long);
    typedef void (*RwsemFn)(void*);
    if (!mm || !out) return false;
    void* lock = FieldAddress<u8>(mm, KCONST(MmStructMmapLock));
    // Held for reading so that the area can be neither changed nor freed while its fields are
    // copied. Taking it can sleep, so callers must be in a context that allows that.
    KernelFn<RwsemFn>(kKMmapReadLock)(lock);
    void* vma = KernelFn<FindVmaFn>(kKFindVma)(mm, address);
    if (vma) {
        out->start = ReadField<u64>(vma, KCONST(VmAreaStructVmStart));
        out->end = ReadField<u64>(vma, KCONST(VmAreaStructVmEnd));
        out->flags = ReadField<u64>(vma, KCONST(VmAreaStructVmFlags));
        // Only the presence of a file is recorded; no reference is taken and no file pointer
        // leaves the lock.
        out->hasFile = ReadField<void*>(vma, KCONST(VmAreaStructVmFile)) != nullptr;
    }
    KernelFn<RwsemFn>(kKMmapReadUnlock)(lock);
    // After the unlock vma may already be gone, so it is only compared with null here, not read
    // through.
    return vma != nullptr;
}

}  // namespace hobix
