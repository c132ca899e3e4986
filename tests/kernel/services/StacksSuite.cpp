// Stack capture and printing, the memory ranges of the module and of the
// kernel text, and memory-area lookups in the loading process.
#include "KernelTest.h"
#include "kernel/StackTrace.h"
#include "runtime/CpuState.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "runtime/Memory.h"

namespace {

constexpr u64 kVmExec = 0x4;

// Ranges are half-open: an address equal to end lies outside.
bool InRanges(const hobix::AddressRanges& r, u64 address) {
    for (u32 i = 0; i < r.count; ++i)
        if (address >= r.ranges[i].start && address < r.ranges[i].end) return true;
    return false;
}

void CheckStacks(ktest::Report& report) {
    u64 entries[32] = {};
    const u32 count = hobix::SaveStackTrace(entries, 32, 0);
    report.Check(count > 0 && count <= 32, "kernel_stack_captured", "%u entries", count);
    const u32 skipped = hobix::SaveStackTrace(entries, 32, 2);
    // Skipping two entries must shorten the trace by exactly two, for example 12 and then 10. If
    // the first capture filled all 32 slots the real depth is unknown, so the second only has to
    // fit the buffer.
    report.Check(skipped + 2 == count || (count == 32 && skipped <= 32), "kernel_stack_skip", "%u then %u", count,
                 skipped);
    hobix::DumpCurrentStack("ktest-stack", 0);
    u64 user[16] = {};
    const u32 userCount = hobix::SaveUserStackTrace(user, 16);
    // User addresses must lie below 2^47, the lower half of the x86-64 address space with
    // four-level page tables.
    report.Check(userCount >= 1 && user[0] && user[0] < (1ull << 47), "user_stack_captured", "%u entries, first 0x%llx",
                 userCount, user[0]);
    hobix::PrintStackTrace("ktest-user", user, userCount);

    // The module's own code lies in its ranges: per memory type on kernels
    // with module memory types, core and init layouts before them.
    u8 storage[sizeof(hobix::AddressRanges) + 16 * sizeof(hobix::AddressRange)];
    // The storage holds the header and 16 ranges behind it, the same bound the next check sets for
    // MaxAddressRanges().
    auto& ranges = *reinterpret_cast<hobix::AddressRanges*>(storage);
    const u32 expected = hobix::MaxAddressRanges();
    const bool hasTypes = KCONST(ModMemNumTypes) != hobix::kConstAbsent;
    report.Check(expected == (hasTypes ? KCONST(ModMemNumTypes) : 2) && expected <= 16, "range_count_for_layout",
                 "%u ranges", expected);
    // This function's own address serves as a known point in the module's code.
    const u64 own = reinterpret_cast<u64>(&CheckStacks);
    bool found = hobix::GetAddressRanges(own, &ranges);
    report.Check(found && ranges.count == expected && InRanges(ranges, own) && own >= ranges.ranges[0].start &&
                     own < ranges.ranges[0].end,
                 "module_text_in_first_range", "found %d, %u ranges, [0] 0x%llx-0x%llx", found, ranges.count,
                 ranges.ranges[0].start, ranges.ranges[0].end);
    // Static storage places the variable in the module's image. A local would live on the stack,
    // which the onStack check expects in no range.
    static u64 moduleData = 1;
    found = hobix::GetAddressRanges(reinterpret_cast<u64>(&moduleData), &ranges);
    report.Check(found && InRanges(ranges, reinterpret_cast<u64>(&moduleData)), "module_data_in_ranges",
                 "found %d", found);

    // panic is a known point in the kernel's own code, for which the answer is a single range from
    // text start to text end.
    const u64 kernelCode = hobix::KernelImportTable[hobix::kKPanic];
    found = hobix::GetAddressRanges(kernelCode, &ranges);
    report.Check(found && ranges.count == 1 && ranges.ranges[0].start == hobix::KernelImportTable[hobix::kKTextStart] &&
                     ranges.ranges[0].end == hobix::KernelImportTable[hobix::kKTextEnd],
                 "kernel_text_range", "found %d, %u ranges", found, ranges.count);
    u64 onStack = 0;
    found = hobix::GetAddressRanges(reinterpret_cast<u64>(&onStack), &ranges);
    report.Check(!found, "stack_address_in_no_range", "stack address reported in %u ranges", ranges.count);

    // The loading process's own memory map.
    typedef void* (*GetMmFn)(void*);
    // Takes a reference on the memory map, given back by the mmput at the end; no return may come
    // in between.
    void* mm = hobix::KernelFn<GetMmFn>(hobix::kKGetTaskMm)(hobix::CurrentTask());
    if (!report.Check(mm != nullptr, "loader_has_mm")) return;
    hobix::VmaInfo vma = {};
    // Without a captured user stack there is no address to look up, so found stays false and the
    // check fails.
    found = userCount && hobix::QueryVma(mm, user[0], &vma);
    report.Check(found && vma.start <= user[0] && user[0] < vma.end && (vma.flags & kVmExec) && vma.hasFile,
                 "user_code_area", "found %d 0x%llx-0x%llx flags 0x%llx file %u", found, vma.start, vma.end, vma.flags,
                 vma.hasFile);
    // Address 0 lies in the gap below every area: the following area comes back.
    hobix::VmaInfo next = {};
    found = hobix::QueryVma(mm, 0, &next);
    report.Check(found && next.start > 0 && next.end > next.start, "gap_gives_following_area",
                 "found %d 0x%llx-0x%llx", found, next.start, next.end);
    hobix::VmaInfo none = {};
    // The shift gives 0xffff000000000000. Unlike address 0, it has no area after it to fall back
    // on.
    found = hobix::QueryVma(mm, ~0ull << 48, &none);
    report.Check(!found, "no_area_above_user_space");
    hobix::KernelFn<void (*)(void*)>(hobix::kKMmput)(mm);
}

}  // namespace

GAZO_KTEST_SUITE("stacks", CheckStacks, nullptr);
