/*
 * Puts threads to sleep until a given process exits, using an AVL table keyed by pid whose entries
 * list the sleepers. WaitForProcessExit links a block on its own stack into the entry and sleeps;
 * NotifyExit marks and wakes the blocks and deletes the entry. One spin lock covers the table, the
 * lists and the signalled flags, and it is never held across the sleep.
 */
#include "ProcessExitWaitMap.h"

#include "ChannelWaits.h"
#include "kernel/Scheduler.h"
#include "runtime/CpuState.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Memory.h"

namespace hobix {

// The pid must stay the first member: lookups pass a bare s32 and ComparePids reads both sides as
// one.
struct ProcessExitWaitMap::ExitEntry {
    s32 pid;
    bool exited;
    LIST_ENTRY waiters;  // WaiterBlock
};

namespace {

struct WaiterBlock {
    LIST_ENTRY link;
    void* task;
    bool signalled = false;
};

RTL_GENERIC_COMPARE_RESULTS ComparePids(RTL_AVL_TABLE*, const void* first, const void* second) {
    const s32 a = *static_cast<const s32*>(first);
    const s32 b = *static_cast<const s32*>(second);
    return a < b ? GenericLessThan : (a > b ? GenericGreaterThan : GenericEqual);
}

// Entries are made under the spin lock: never sleeping.
void* AllocateNode(RTL_AVL_TABLE*, u32 size) { return MemAllocNoWait(size); }
void FreeNode(RTL_AVL_TABLE*, void* block) { MemFree(block); }

}  // namespace

__attribute__((init_priority(110))) ProcessExitWaitMap gProcessExitWaitMap;

ProcessExitWaitMap::ProcessExitWaitMap() {
    RtlInitializeGenericTableAvl(&table_, ComparePids, AllocateNode, FreeNode, nullptr);
}

ProcessExitWaitMap::~ProcessExitWaitMap() {
    // No waiter outlives the module (its files keep it loaded); exits that
    // nobody waited for leave no entry.
    SpinWordGuard guard(&lock_);
    while (void* element = RtlEnumerateGenericTableAvl(&table_, true))
        RemoveLocked(static_cast<ExitEntry*>(element));
}

ProcessExitWaitMap::ExitEntry* ProcessExitWaitMap::FindLocked(s32 pid) {
    return static_cast<ExitEntry*>(RtlLookupElementGenericTableAvl(&table_, &pid));
}

void ProcessExitWaitMap::RemoveLocked(ExitEntry* entry) {
    // The key is a copy, so it does not lie in the node being freed.
    const s32 pid = entry->pid;
    RtlDeleteElementGenericTableAvl(&table_, &pid);
}

void ProcessExitWaitMap::NotifyExit(ProcessExitWaitMap* map, const s32* pid) {
    SpinWordGuard guard(&map->lock_);
    ExitEntry* entry = map->FindLocked(*pid);
    if (!entry) return;
    entry->exited = true;
    while (!IsListEmpty(&entry->waiters)) {
        WaiterBlock* w = CONTAINING_RECORD(RemoveHeadList(&entry->waiters), WaiterBlock, link);
        w->signalled = true;
        WakeUpTask(w->task);
    }
    map->RemoveLocked(entry);
}

long ProcessExitWaitMap::WaitForProcessExit(ProcessExitWaitMap* map, const s32* pid, void* task, long ticks) {
    WaiterBlock block;
    block.task = CurrentTask();
    {
        SpinWordGuard guard(&map->lock_);
        // Tested under the lock so that no exit is missed: NotifyExit runs after the process
        // counts as exited, so either this test sees the exit or NotifyExit gets the lock later
        // and finds the block queued below.
        if (HobixTaskProcessExited(task)) return 0;
        ExitEntry* entry = map->FindLocked(*pid);
        if (entry && entry->exited) return 0;
        if (!entry) {
            const ExitEntry fresh = {*pid, false, {}};
            bool inserted = false;
            entry = static_cast<ExitEntry*>(RtlInsertElementGenericTableAvl(&map->table_, &fresh, sizeof(fresh), &inserted));
            if (!entry) return -12;
            // Done in the table's own copy, because an empty list head points at itself.
            InitializeListHead(&entry->waiters);
        }
        InsertTailList(&entry->waiters, &block.link);
        // Set before the lock is released: a wake-up that comes before ScheduleTimeout makes the
        // task runnable again, and the sleep ends at once instead of being lost.
        SetCurrentTaskState(KillableSleepState());
    }
    for (;;) {
        ticks = ScheduleTimeout(ticks);
        SpinWordGuard guard(&map->lock_);
        // Checked first, so an exit wins over a timeout or signal that came with it. Taking the
        // lock also keeps the stack block alive until NotifyExit has finished with it.
        if (block.signalled) return 0;
        if (ticks != 0 && !HobixFatalSignalPending(CurrentTask())) {
            // A stray wake-up: sleep on for the time left.
            SetCurrentTaskState(KillableSleepState());
            continue;
        }
        // This waiter leaves; the entry goes with the last of its waiters.
        ExitEntry* entry = map->FindLocked(*pid);
        // RemoveEntryList reports whether the list became empty, and must run even without an
        // entry. With two waiters on one pid, the first to time out leaves the entry and the
        // second deletes it.
        if (RemoveEntryList(&block.link) && entry) map->RemoveLocked(entry);
        return ticks == 0 ? -62 : -4;
    }
}

u32 ProcessExitWaitMap::EntryCount() {
    SpinWordGuard guard(&lock_);
    return RtlNumberGenericTableElementsAvl(&table_);
}

}  // namespace hobix
