// What the process tracker asks of the kernel about tasks: their ids, times,
// credentials and state, references on them, the walk over existing tasks,
// the clocks and the process queries. The host tests link a fake of this
// seam (tests/unit/dexil/FakeTasks.cpp); the module links PstTask.cpp.
#pragma once
#include "../ZrReferences.h"
#include "kernel/CountedString.h"
#include "runtime/KernelConstants.h"
#include "runtime/KernelWrappers.h"

// A task's facts at one moment: the record the installer's wrapper fills.
typedef GazoTaskFacts PST_TASK_FACTS;

// The task flag of kernel threads, as this kernel defines it.
inline u32 PstTaskKthreadFlag() { return static_cast<u32>(KCONST(TaskKthreadFlag)); }

// Any context; does not sleep.
void PstpReadTaskFacts(void* task, PST_TASK_FACTS* facts);
// The same without the session id (left 0), which costs a pid look-up.
void PstpReadTaskIds(void* task, PST_TASK_FACTS* facts);
void PstpReferenceTask(void* task);
// May free the task; interrupts may be off (the kernel defers through RCU).
void PstpDereferenceTask(void* task);
// The task of a pid (thread id) in the initial namespace, referenced, or NULL.
void* PstpReferenceTaskByPid(u32 pid);
// The kernel's thread-creating daemon (kthreadd), not referenced.
void* PstpKthreadParent();
void* PstpCurrentTask();

// 100-nanosecond units since 1601.
u64 PstpCurrentTime();
u64 PstpStartTimeToRealTime(u64 startNs);
// 100-nanosecond units since boot in tick resolution (the grace period).
u64 PstpTickStamp();
// A clock that advances with interrupts disabled, in nanoseconds.
u64 PstpClockNs();

bool PstpTaskInExec(void* task);
// Sends SIGKILL with privilege; any context.
void PstpKillTask(void* task);

// Referenced tasks of the whole task list after the init task, at most
// capacity; returns how many there are (may exceed capacity). Sleeps not.
u32 PstpSnapshotTasks(void** tasks, u32 capacity);
// Referenced threads of the task's group, the task first, at most capacity.
u32 PstpSnapshotGroupThreads(void* task, void** threads, u32 capacity);

// Process queries; the results are single MemAlloc blocks freed with MemFree.
NTSTATUS PstpQueryImagePath(void* task, STRING** out);
NTSTATUS PstpQueryCommandLine(void* task, STRING** out);
NTSTATUS PstpQueryCurrentDirectory(void* task, STRING** out);
NTSTATUS PstpQueryEnvironment(void* task, u8** block, u32* length);
// The same three queries straight into a new (paged) string reference, its
// text's only allocation; *out is set on success only.
NTSTATUS PstpQueryImagePathRef(void* task, ZR_STRING_REF** out);
NTSTATUS PstpQueryCommandLineRef(void* task, ZR_STRING_REF** out);
NTSTATUS PstpQueryCurrentDirectoryRef(void* task, ZR_STRING_REF** out);
// The environment block inside a new (paged) buffer reference of its own.
NTSTATUS PstpQueryEnvironmentRef(void* task, ZR_BUFFER_REF** out);
// Both from one read of the process's memory where the layout allows it;
// STATUS_NOT_SUPPORTED (nothing set) when the two queries above are to be
// asked instead. Both are set on success only.
NTSTATUS PstpQueryCommandLineAndEnvironmentRef(void* task, ZR_STRING_REF** commandLine, ZR_BUFFER_REF** environment);
// The same for the task of a creation the hooks report: the current task
// after its exec, or a fork's child before it first runs (its memory the
// current task's or a copy of it). Nobody else changes its map or its
// fs_struct, so they are read without references and without a walk of
// another map where that can be done; the texts are the same.
NTSTATUS PstpQueryNewTaskImagePathRef(void* task, ZR_STRING_REF** out);
NTSTATUS PstpQueryNewTaskCurrentDirectoryRef(void* task, ZR_STRING_REF** out);
NTSTATUS PstpQueryNewTaskCommandLineAndEnvironmentRef(void* task, ZR_STRING_REF** commandLine,
                                                      ZR_BUFFER_REF** environment);
// The task's executable file with its count raised.
NTSTATUS PstpReferenceExeFile(void* task, void** file);
void PstpReferenceFile(void* file);
void PstpReleaseFile(void* file);
u64 PstpFileInodeNumber(void* file);

