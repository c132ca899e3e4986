// Start-up and teardown of the process tracker (the library's Pstp step).
// Load and unload thread only; they take the tracker push lock.
#pragma once
#include "PstObjects.h"

NTSTATUS PstpInitialize();
// Hooks off, registrations drained, every object out of the tables.
void PstpUninitializeFirstPhase();
// Tables, environment set, work-queue handle and caches freed.
void PstpUninitialize();

// With the tracker push lock held exclusively.
NTSTATUS PstpEnumerateExistingProcesses();
NTSTATUS PstpCreateProcessForExistingTask(u32 creatorPid, u32 tgid, PST_PROCESS** out);
NTSTATUS PstpRegisterThreadOnStart(PST_PROCESS* process, u32 tid, u64 callerValue, const u64* startTime);
// The process object of kthreadd, whose threads are the kernel threads.
NTSTATUS PstpCreateKernelThreadParentProcess();
