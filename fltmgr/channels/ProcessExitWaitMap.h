// Threads waiting for processes to exit, by pid. The process tracker's exit
// hook reports the exit of a process's last thread here (NotifyExit); process
// files wait here (WaitForProcessExit).
#pragma once
#include "kernel/AvlTable.h"
#include "kernel/ListEntry.h"
#include "runtime/Types.h"

namespace hobix {

class ProcessExitWaitMap {
public:
    ProcessExitWaitMap();
    ~ProcessExitWaitMap();
    ProcessExitWaitMap(const ProcessExitWaitMap&) = delete;
    ProcessExitWaitMap& operator=(const ProcessExitWaitMap&) = delete;

    // The exit hook's entry, called in the exiting task for the last thread of
    // the process *pid, after the thread group's live count reached zero. Any
    // context; never sleeps; takes the map's spin lock with interrupts off.
    static void NotifyExit(ProcessExitWaitMap* map, const s32* pid);

    // Waits up to ticks (kWaitForever: no limit) for the process *pid, whose
    // referenced task is given, to exit. Process context, may sleep. 0 exited
    // (also at once when it already had); -62 timed out; -4 a fatal signal;
    // -12 no memory for the entry.
    static long WaitForProcessExit(ProcessExitWaitMap* map, const s32* pid, void* task, long ticks);

    // Entries alive (for the tests' leak checks).
    u32 EntryCount();

private:
    struct ExitEntry;
    ExitEntry* FindLocked(s32 pid);
    void RemoveLocked(ExitEntry* entry);

    RTL_AVL_TABLE table_;
    u32 lock_ = 0;
};

// The module's one map.
extern ProcessExitWaitMap gProcessExitWaitMap;

}  // namespace hobix
