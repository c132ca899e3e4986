/*
 * Implements the slow paths of a sleeping reader-writer lock whose whole state is one 64-bit word:
 * four flag bits below a count of shares. Acquirers change the word by compare-exchange, or queue
 * a wait block from their own stack and wait. The last releaser with waiters sets the waking and
 * list-locked bits, grants ownership to queued blocks while walking the list, and only then wakes
 * them. A woken waiter therefore already owns the lock and must not acquire it again.
 */
#include "PushLock.h"

#include "../runtime/BugCheck.h"
#include "../runtime/CpuState.h"
#include "../runtime/SleepCheck.h"
#include "Scheduler.h"

namespace {

using hobix::BugCheck;
using namespace hobix::bug_codes;
using hobix::CpuRelax;

constexpr u32 kSpinRounds = 1024;
// The upper bits count shares in steps of 0x10: 0x31 is locked with three shares, 0x01 is held
// exclusively.
constexpr u64 kShareMask = ~static_cast<u64>(0xF);

u64 Load(const u64* value) { return __atomic_load_n(value, __ATOMIC_ACQUIRE); }
// On failure the expected value is replaced by the current one, so retry loops need no fresh load.
bool Exchange(u64* value, u64& expected, u64 desired) {
    return __atomic_compare_exchange_n(value, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

void CheckAfterWait(PushLockWaitBlock* block) {
    if (block->Magic != kPushLockWaitBlockMagic)
        BugCheck(kBugPushLockWaitBlockMagic, reinterpret_cast<u64>(block), 0);
    // The waker must have unlinked the block before this frame goes away, leaving it self-linked
    // or poisoned.
    const bool selfLinked = block->Link.Flink == &block->Link && block->Link.Blink == &block->Link;
    if (!selfLinked && !IsListEntryPoisoned(&block->Link)) BugCheck(kBugListNotEmpty, reinterpret_cast<u64>(block), 0);
    block->Magic = 0;
}

// Queues the caller behind the current owner and sleeps until a releaser has
// handed the lock over. Returns false when the lock turned out to be free,
// and the caller then tries to take it again.
bool QueueAndWait(PushLock* lock, u64 flags) {
    u64 value = Load(&lock->Value);
    for (;;) {
        if ((value & (kPushLockLocked | kPushLockWaking)) == 0) return false;
        if ((flags & kWaitBlockExclusive) == 0 && (value & kPushLockLocked) && (value & kShareMask))
            return false;  // held shared now: a shared acquirer joins instead
        if (value & kPushLockListLocked) {
            CpuRelax();
            value = Load(&lock->Value);
            continue;
        }
        // Both bits go in with one exchange: the releaser learns of a waiter and is held off the
        // list until the block is in it.
        if (Exchange(&lock->Value, value, value | kPushLockWaiters | kPushLockListLocked)) break;
    }
    // The list lock is ours. The exchange succeeded against a held lock, but
    // check again: a waiter that queued on a lock that has meanwhile become
    // free would sleep with nobody left to wake it.
    value = Load(&lock->Value);
    if ((value & (kPushLockLocked | kPushLockWaking)) == 0) {
        // The waiters bit is dropped only when nobody else is queued; otherwise those waiters
        // would be forgotten.
        u64 clear = kPushLockListLocked | (IsListEmpty(&lock->Waiters) ? kPushLockWaiters : 0);
        __atomic_fetch_and(&lock->Value, ~clear, __ATOMIC_RELEASE);
        return false;
    }

    PushLockWaitBlock block;
    block.Magic = kPushLockWaitBlockMagic;
    block.Task = hobix::CurrentTask();
    block.SpinWord = 0;
    block.Flags = kWaitBlockSpinning | flags;
    InsertTailList(&lock->Waiters, &block.Link);
    // Publishes the finished block. Until the wait below ends, this stack frame must stay alive.
    __atomic_fetch_and(&lock->Value, ~kPushLockListLocked, __ATOMIC_RELEASE);

    PushLockWaitForWake(&block);
    CheckAfterWait(&block);
    return true;
}

}  // namespace

void PushLockInitialize(PushLock* lock) {
    lock->Magic = kPushLockMagic;
    InitializeListHead(&lock->Waiters);
    lock->Value = 0;
}

// The lock owns no memory, so there is nothing to release.
void PushLockDelete(PushLock*) {}

bool PushLockAcquireExclusive(PushLock* lock, bool wait) {
    if (wait) hobix::AssertMaySleep(hobix::SleepSite::kPushLockExclusive);
    for (;;) {
        u64 value = Load(&lock->Value);
        // Waiters alone do not keep a newcomer out; their bits are carried over into the new
        // value.
        while ((value & (kPushLockLocked | kPushLockWaking)) == 0) {
            if (Exchange(&lock->Value, value, value | kPushLockLocked)) return true;
        }
        if (!wait) return false;
        // True means that ownership was handed over; false means trying again from the start.
        if (QueueAndWait(lock, kWaitBlockExclusive)) return true;
    }
}

bool PushLockAcquireSharedSlow(PushLock* lock, bool wait) {
    for (;;) {
        u64 value = Load(&lock->Value);
        for (;;) {
            // 0x03 is an exclusive owner with waiters, while 0x13 is one share with waiters and
            // can be joined.
            const bool heldExclusive = value <= 0xF && (value & kPushLockLocked);
            if (heldExclusive) break;
            if ((value & (kPushLockLocked | kPushLockWaking)) == kPushLockWaking) {
                // Free while a waker walks the queue: wait for its grants.
                CpuRelax();
                value = Load(&lock->Value);
                continue;
            }
            // A free 0x00 becomes 0x11, and 0x11 becomes 0x21.
            if (Exchange(&lock->Value, value, (value + kPushLockShareUnit) | kPushLockLocked)) return true;
        }
        if (!wait) return false;
        if (QueueAndWait(lock, 0)) return true;
    }
}

void PushLockReleaseSlow(PushLock* lock) {
    u64 value = Load(&lock->Value);
    for (;;) {
        // Other shares remain, so only the count drops, as from 0x21 to 0x11, and nobody is woken.
        if ((value & kShareMask) > kPushLockShareUnit) {
            if (Exchange(&lock->Value, value, value - kPushLockShareUnit)) return;
            continue;
        }
        u64 next = value & (kPushLockWaiters | kPushLockWaking | kPushLockListLocked);
        // If a waker is already at work, the plain exchange below suffices and leaves its bits in
        // place.
        if ((value & (kPushLockWaiters | kPushLockWaking)) == kPushLockWaiters) {
            if (value & kPushLockListLocked) {
                CpuRelax();
                value = Load(&lock->Value);
                continue;
            }
            // 0x13 becomes 0x0E: free, but the waking bit keeps newcomers out while grants are
            // made.
            next |= kPushLockWaking | kPushLockListLocked;
            if (Exchange(&lock->Value, value, next)) {
                PushLockWakeWaiters(lock, next);
                return;
            }
            continue;
        }
        if (Exchange(&lock->Value, value, next)) return;
    }
}

void PushLockWakeWaiters(PushLock* lock, u64 value) {
    if (lock->Magic != kPushLockMagic) BugCheck(kBugPushLockMagic, reinterpret_cast<u64>(lock), lock->Magic);
    LIST_ENTRY wakeList;
    InitializeListHead(&wakeList);
    bool sharesGranted = false;

    LIST_ENTRY* entry = lock->Waiters.Flink;
    while (entry != &lock->Waiters) {
        if (lock->Magic != kPushLockMagic) BugCheck(kBugPushLockWalkMagic, reinterpret_cast<u64>(lock), lock->Magic);
        LIST_ENTRY* next = entry->Flink;
        PushLockWaitBlock* block = CONTAINING_RECORD(entry, PushLockWaitBlock, Link);
        const bool exclusive = (__atomic_load_n(&block->Flags, __ATOMIC_RELAXED) & kWaitBlockExclusive) != 0;
        // Reloaded for each entry, since new readers can join once the first share has been
        // granted.
        value = Load(&lock->Value);
        if (exclusive && (sharesGranted || (value & kShareMask))) {
            entry = next;  // stays queued behind the shares of this walk
            continue;
        }
        // The last entry leaving the queue must take the waiters bit with it.
        const bool onlyWaiter = next == &lock->Waiters && entry->Blink == &lock->Waiters;
        for (;;) {
            if ((value & kPushLockLocked) && (value & kShareMask) == 0)
                BugCheck(exclusive ? kBugPushLockExclusiveHeldExclusive : kBugPushLockExclusiveHeldShared,
                         reinterpret_cast<u64>(lock), value);
            u64 granted;
            // From 0x0E, a sole exclusive waiter gives 0x09 and a sole shared one 0x1D; clearing
            // the remaining walk bits below leaves 0x01 and 0x11.
            if (exclusive)
                granted = (value & ~(kShareMask | kPushLockWaking)) | kPushLockLocked;
            else
                granted = (value + kPushLockShareUnit) | kPushLockLocked;
            if (onlyWaiter) granted &= ~kPushLockWaiters;
            if (Exchange(&lock->Value, value, granted)) break;
        }
        RemoveEntryList(entry);
        // Wakes are put off to a private list, so that they happen after the lock's list has been
        // released.
        InsertTailList(&wakeList, entry);
        if (exclusive) break;
        sharesGranted = true;
        entry = next;
    }
    if (lock->Magic != kPushLockMagic) BugCheck(kBugPushLockEndMagic, reinterpret_cast<u64>(lock), lock->Magic);
    __atomic_fetch_and(&lock->Value, ~(kPushLockWaking | kPushLockListLocked), __ATOMIC_RELEASE);

    while (!IsListEmpty(&wakeList)) {
        LIST_ENTRY* woken = RemoveHeadList(&wakeList);
        PushLockWakeWaitBlock(CONTAINING_RECORD(woken, PushLockWaitBlock, Link));
    }
}

void PushLockWaitForWake(PushLockWaitBlock* block) {
    for (u32 i = 0; i < kSpinRounds && (__atomic_load_n(&block->Flags, __ATOMIC_ACQUIRE) & kWaitBlockSpinning); ++i)
        CpuRelax();
    // Waiter and waker both clear the spinning bit, and the first to do so decides. If the waker
    // was first, the grant has arrived and no sleep is needed.
    if (!(__atomic_fetch_and(&block->Flags, ~kWaitBlockSpinning, __ATOMIC_ACQ_REL) & kWaitBlockSpinning)) return;

    unsigned long flags = hobix::SpinWordAcquire(&block->SpinWord);
    __atomic_fetch_or(&block->Flags, kWaitBlockSleeping, __ATOMIC_ACQ_REL);
    while (!(__atomic_load_n(&block->Flags, __ATOMIC_ACQUIRE) & kWaitBlockSignalled)) {
        // The sleep state is set before the spin word is released, so a wake arriving before the
        // schedule call is not lost.
        hobix::SetCurrentTaskState(hobix::PrepareSleepState(hobix::IdleSleepState()));
        hobix::SpinWordRelease(&block->SpinWord, flags);
        hobix::ScheduleTimeout(0x7FFFFFFFFFFFFFFFl);
        flags = hobix::SpinWordAcquire(&block->SpinWord);
    }
    hobix::SpinWordRelease(&block->SpinWord, flags);
    hobix::SetCurrentTaskState(0);
}

void PushLockWakeWaitBlock(PushLockWaitBlock* block) {
    if (block->Magic != kPushLockWaitBlockMagic)
        BugCheck(kBugPushLockWakeBlockMagic, reinterpret_cast<u64>(block), block->Magic);
    if (__atomic_fetch_and(&block->Flags, ~kWaitBlockSpinning, __ATOMIC_ACQ_REL) & kWaitBlockSpinning) return;
    // The block lives on the waiter's stack: it may vanish as soon as the
    // waiter sees the signal, which it reads under the block's spin word.
    hobix::SpinWordGuard guard(&block->SpinWord);
    const u64 flags = __atomic_fetch_or(&block->Flags, kWaitBlockSignalled, __ATOMIC_ACQ_REL);
    // Without the sleeping bit the waiter has yet to take the spin word, and will find the signal
    // before it sleeps.
    if (flags & kWaitBlockSleeping) hobix::WakeUpTask(block->Task);
}

void ListHeadCheckEmpty(MagicListHead* head) {
    if (head->Magic != kPushLockMagic) BugCheck(kBugPushLockWakeBlockMagic, reinterpret_cast<u64>(hobix::CurrentTask()), 0);
    // A second check of the same head then fails on its magic. PushLock can be passed here because
    // it starts with the same two fields.
    head->Magic = 0;
    const bool empty = head->List.Flink == &head->List && head->List.Blink == &head->List;
    if (!empty && !IsListEntryPoisoned(&head->List))
        BugCheck(kBugListNotEmpty, reinterpret_cast<u64>(hobix::CurrentTask()), 0);
}
