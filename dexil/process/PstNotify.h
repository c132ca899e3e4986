// The tracker's notification entry points, called by the life-cycle hooks in
// the task that execs, forks or exits (process context, may sleep).
#pragma once
#include "PstObjects.h"

struct WQ_ITEM;

struct PST_DELAYED_TERMINATE_PROCESS_CONTEXT {
    void* Task;  // usage count raised
    u32 Status;
};

// A negative status only when a registration refused the process; a process
// the tracker could not record (no memory) is not refused.
NTSTATUS PstCreateProcessNotifyCb(u32 creatorPid, void* task, bool fork);
// The same, then the task's thread filed in the process just recorded
// (PstCreateThreadNotifyCb(task, task) without the look-up of its process).
NTSTATUS PstCreateProcessAndThreadNotifyCb(u32 creatorPid, void* task, bool fork);
void PstExitProcessNotify(u32 pid);
void PstCreateThreadNotifyCb(void* processTask, void* threadTask);
void PstExitThreadNotify(u32 tid);
// PstExitThreadNotify(tid), then PstExitProcessNotify(pid): the process that
// ends with this thread (an exec's old image, a group's last thread).
void PstExitThreadAndProcessNotify(u32 tid, u32 pid);
NTSTATUS PstpRegisterNewThread(u32 pid, void* processTask, void* threadTask, PST_THREAD** out);
NTSTATUS PstpCreateProcessOnFirstThread(u32 pid, PST_PROCESS** out);
void PstpTerminateProcessDelayed(WQ_ITEM* item, PST_DELAYED_TERMINATE_PROCESS_CONTEXT* context);

// The exit of a group's last thread: the process exit, then whoever waits for
// that pid (the process files of the filter-manager emulation register here).
typedef void (*ProcessExitObserver)(u32 tgid);
void PstSetProcessExitObserver(ProcessExitObserver observer);
// The last thread's own exit with it: PstExitThreadAndProcessNotify(tid,
// tgid), then the observer.
void PstExitLastThreadNotify(u32 tid, u32 tgid);
