// Process files: "[vorn]" descriptors that stand for a process (its thread
// group's struct pid) and let a client read its pid or wait for its exit.
#pragma once
#include "runtime/NtStatus.h"
#include "runtime/Types.h"

namespace hobix {

struct ProcessFile {
    u32 referenceCount;  // one, held by the file
    void* pid;           // struct pid of the thread group, referenced
    s32 number;          // its number in the initial namespace
};


// Process context. *descriptor receives a close-on-exec descriptor in the
// current process. 0; 0xC0000034 the task has no thread-group pid;
// 0xC0000001 no descriptor (or no memory).
NTSTATUS CreateProcessFile(void* task, u64* descriptor);

long ProcessFileIoctl(void* file, unsigned int command, unsigned long argument);
int ProcessFileRelease(void* inode, void* file);

}  // namespace hobix
