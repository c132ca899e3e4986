// Windows-style queries on a Linux task: its executable, image path, command
// line, current directory and environment, and termination by pid. Results
// are single MemAlloc blocks the caller frees with MemFree.
#pragma once
#include "CountedString.h"
#include "TextSink.h"

namespace hobix {

// Each STRING result is one block: the header, then the text (no NUL).
constexpr u32 kLargestQueryText = 65534;

NTSTATUS PsReferenceProcessFilePointer(void* task, void** file);
NTSTATUS PspQueryProcessImageFileName(void* task, void* file, STRING** out);
NTSTATUS PspQueryProcessCommandLine(void* task, STRING** out);
NTSTATUS PspQueryProcessCurrentDirectory(void* task, STRING** out);
// The same three queries written into the caller's sink (its object is the
// only allocation a short text costs); statuses as above, without the
// already-set check. Process context; the sink's room is kept only on success.
NTSTATUS PspQueryProcessImageFileNameInto(void* task, void* file, TextSink* out);
NTSTATUS PspQueryProcessCommandLineInto(void* task, TextSink* out);
NTSTATUS PspQueryProcessCurrentDirectoryInto(void* task, TextSink* out);
// The environment block into the sink (its committed length is the size).
NTSTATUS PspQueryProcessEnvironmentVariablesInto(void* task, TextSink* out);
// The command line and the environment block from one read of the process's
// memory, where the environment follows the arguments as exec lays them out:
// the same texts the two queries above give. STATUS_NOT_SUPPORTED (nothing
// committed) where one read cannot give them, the layout differs, or the
// read comes up short: the caller then asks the two queries. The
// environment's room is the size of both areas. Process context.
// currentMemory: the task's memory is the current task's, its own or a new
// child's copy before the child first runs (a fork's); it is then read as
// the current task reads its own, without a walk of another map.
NTSTATUS PspQueryProcessCommandLineAndEnvironmentInto(void* task, TextSink* commandLine, TextSink* environment,
                                                      bool currentMemory = false);
// Image path and current directory of a settled task (the current task, or
// a new child before it first runs: nobody else changes its map or its
// fs_struct), read without taking references; the same texts and statuses
// as the queries above, which answer wherever this short way cannot.
NTSTATUS PspQuerySettledTaskImageFileNameInto(void* task, TextSink* out);
NTSTATUS PspQuerySettledTaskCurrentDirectoryInto(void* task, TextSink* out);
NTSTATUS PspQueryProcessEnvironmentVariables(void* task, u8** buffer, u32* length);
NTSTATUS PstTerminateProcessByPid(u32 pid);

}  // namespace hobix
