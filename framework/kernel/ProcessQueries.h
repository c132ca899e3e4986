// Windows-style queries on a Linux task: its executable, image path, command
// line, current directory and environment, and termination by pid. Results
// are single MemAlloc blocks the caller frees with MemFree.
#pragma once
#include "CountedString.h"

namespace hobix {

// Each STRING result is one block: the header, then the text (no NUL).
constexpr u32 kLargestQueryText = 65534;

NTSTATUS PsReferenceProcessFilePointer(void* task, void** file);
NTSTATUS PspQueryProcessImageFileName(void* task, void* file, STRING** out);
NTSTATUS PspQueryProcessCommandLine(void* task, STRING** out);
NTSTATUS PspQueryProcessCurrentDirectory(void* task, STRING** out);
NTSTATUS PspQueryProcessEnvironmentVariables(void* task, u8** buffer, u32* length);
NTSTATUS PstTerminateProcessByPid(u32 pid);

}  // namespace hobix
