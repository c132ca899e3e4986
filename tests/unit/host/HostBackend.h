// User-space stand-ins for what the runtime gets from the kernel and from the
// module image, so that its pure logic can run under the sanitizers.
#pragma once
#include <string>
#include <vector>

#include "runtime/Types.h"

namespace host {

// Thrown by the fake hobix::BugCheck: a test can assert the stop and its code
// where the kernel would have panicked.
struct BugCheckRaised {
    u32 code;
    u64 arg1;
    u64 arg2;
};

// Memory imports: malloc-backed kmalloc/vfree/is_vmalloc_addr in the kernel
// table, marked resolved so Memory.cpp uses them. Also resets the records below.
void InstallMemoryImports();
// Makes the nth kmalloc from now on return NULL (1 = the next one); 0 = never.
void FailKmallocCall(unsigned nth);
// The GFP flags of every kmalloc since InstallMemoryImports.
const std::vector<u32>& KmallocFlags();
// Blocks handed out by kmalloc/HobixVMalloc and not yet given back.
size_t OutstandingBlocks();

// A printk stand-in that appends its formatted output to CapturedLog().
int CapturePrintk(const char* format, ...);
std::string& CapturedLog();
// Points BaseImportTable[kBaseLogPrint] at CapturePrintk and clears the log.
void InstallLogCapture();

// cDynSymCount is const to the runtime; the image stores it in writable data.
void SetDynSymCount(u64 count);

}  // namespace host
