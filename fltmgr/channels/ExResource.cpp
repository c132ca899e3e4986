/*
 * Implements a recursive reader-writer lock on top of a short spin word. Acquire tries to take the
 * resource and otherwise links a record on its own stack and sleeps. ExReleaseResourceLite hands
 * ownership over itself: it updates the counts for a waiter before waking it, so a woken thread
 * does not compete again. All fields, the waiter records included, are read and changed under the
 * spin word.
 */
#include "ExResource.h"

#include "kernel/Scheduler.h"
#include "runtime/CpuState.h"

namespace {

struct ResourceWaiter {
    LIST_ENTRY link;
    void* task;
    bool exclusive;
    bool granted;
};

// A zeroed resource has null links, so the list head is set up on first use. Both users call this
// with the lock held, before they touch the list.
void EnsureListLocked(ERESOURCE* r) {
    if (!r->waiters.Flink) InitializeListHead(&r->waiters);
}

// An owner that takes the resource twice, in either mode, has recursion 2 and activeCount 2. A
// thread that holds it shared is refused exclusive access like any other, so it must release
// before it waits for that.
bool TryGrantLocked(ERESOURCE* r, bool exclusive, void* task) {
    if (exclusive) {
        if (r->activeCount == 0) {
            r->owner = task;
            r->recursion = 1;
            r->activeCount = 1;
            return true;
        }
        if (r->owner == task) {
            ++r->recursion;
            ++r->activeCount;
            return true;
        }
        return false;
    }
    if (!r->owner) {
        ++r->activeCount;
        return true;
    }
    if (r->owner == task) {
        ++r->recursion;
        ++r->activeCount;
        return true;
    }
    return false;
}

bool Acquire(ERESOURCE* r, bool exclusive, bool wait) {
    void* task = hobix::CurrentTask();
    ResourceWaiter waiter = {{}, task, exclusive, false};
    {
        hobix::SpinWordGuard guard(&r->lock);
        EnsureListLocked(r);
        if (TryGrantLocked(r, exclusive, task)) return true;
        if (!wait) return false;
        // Linked under the same hold of the lock as the failed try, so a release cannot slip in
        // between and miss this waiter.
        InsertTailList(&r->waiters, &waiter.link);
    }
    for (;;) {
        {
            hobix::SpinWordGuard guard(&r->lock);
            if (waiter.granted) break;
            // Set before the lock is dropped: a grant that comes before the sleep makes the task
            // runnable again and the wait ends at once.
            hobix::SetCurrentTaskState(hobix::PrepareSleepState(hobix::IdleSleepState()));
        }
        hobix::ScheduleTimeout(0x7FFFFFFFFFFFFFFFL);
    }
    hobix::SetCurrentTaskState(0);
    return true;
}

}  // namespace

bool ExAcquireResourceSharedLite(ERESOURCE* resource, bool wait) { return Acquire(resource, false, wait); }

bool ExAcquireResourceExclusiveLite(ERESOURCE* resource, bool wait) { return Acquire(resource, true, wait); }

void ExReleaseResourceLite(ERESOURCE* r) {
    hobix::SpinWordGuard guard(&r->lock);
    EnsureListLocked(r);
    if (r->activeCount == 0) return;
    --r->activeCount;
    // Recursion falls only for the owner: from 2 and 2, one release leaves 1 and 1, the next
    // clears the owner and goes on to the grants.
    if (r->owner && r->owner == hobix::CurrentTask() && --r->recursion == 0) r->owner = nullptr;
    if (r->activeCount != 0) return;
    // Grant in list order: exclusive waiters only while nothing is held,
    // shared ones while no exclusive owner is set.
    LIST_ENTRY* entry = r->waiters.Flink;
    // With shared, shared, exclusive, shared queued, the three shared waiters are granted and the
    // exclusive one stays. With the exclusive one first, it alone is granted.
    while (entry != &r->waiters) {
        LIST_ENTRY* next = entry->Flink;
        auto* w = CONTAINING_RECORD(entry, ResourceWaiter, link);
        bool grant;
        if (w->exclusive) {
            grant = r->activeCount == 0;
            if (grant) {
                r->owner = w->task;
                r->recursion = 1;
                r->activeCount = 1;
            }
        } else {
            grant = r->owner == nullptr;
            if (grant) ++r->activeCount;
        }
        if (grant) {
            RemoveEntryList(entry);
            // The record lives on the waiter's stack, but the waiter needs this lock to see the
            // flag, so the record outlasts the wake-up below.
            w->granted = true;
            hobix::WakeUpTask(w->task);
        }
        entry = next;
    }
}

NTSTATUS ExDeleteResourceLite(ERESOURCE*) { return 0; }
