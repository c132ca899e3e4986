// Kernel and user stacks of the current task, printed with symbol names; the
// memory ranges an address belongs to; the memory area at an address.
#pragma once
#include "runtime/Types.h"

namespace hobix {

struct AddressRange {
    u64 start;
    u64 end;
    u8 reserved[16];  // not written here
};

struct AddressRanges {
    u32 count;
    AddressRange ranges[1];  // the caller provides room for MaxAddressRanges()
};

struct VmaInfo {
    u64 start;
    u64 end;
    u64 flags;
    u8 hasFile;
};

// Regions of one module on this kernel: one per memory type, or core and init.
u32 MaxAddressRanges();
// Bytes an AddressRanges needs for MaxAddressRanges() regions.
u64 AddressRangesSize();

u32 SaveStackTrace(u64* entries, u32 max, u32 skip);
u32 SaveUserStackTrace(u64* entries, u32 max);
void PrintStackTrace(const char* prefix, const u64* entries, u32 count);
void DumpCurrentStack(const char* prefix, u32 skip);
bool GetAddressRanges(u64 address, AddressRanges* out);
bool QueryVma(void* mm, u64 address, VmaInfo* out);

}  // namespace hobix
