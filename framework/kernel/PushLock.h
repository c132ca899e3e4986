// Reader-writer lock whose waiters sleep; the waiter queue lives in the lock
// and the wait records on the waiters' stacks. Process context only.
#pragma once
#include "ListEntry.h"
#include "../runtime/SleepCheck.h"

constexpr u64 kPushLockMagic = 0x1122334488776655ull;
constexpr u64 kPushLockWaitBlockMagic = 0x1212343456567878ull;

// Value word bits; shares count in units of kPushLockShareUnit.
constexpr u64 kPushLockLocked = 0x1;
constexpr u64 kPushLockWaiters = 0x2;
constexpr u64 kPushLockWaking = 0x4;
constexpr u64 kPushLockListLocked = 0x8;
constexpr u64 kPushLockShareUnit = 0x10;

struct PushLock {
    u64 Magic;
    LIST_ENTRY Waiters;  // PushLockWaitBlock records in arrival order
    u64 Value;
};

// For a lock in static storage: PushLock lock = PUSH_LOCK_STATIC_INIT(lock);
#define PUSH_LOCK_STATIC_INIT(name) {kPushLockMagic, {&(name).Waiters, &(name).Waiters}, 0}

struct PushLockWaitBlock {
    u64 Magic;
    LIST_ENTRY Link;
    void* Task;
    u32 SpinWord;
    u64 Flags;
};

constexpr u64 kWaitBlockExclusive = 0x1;
constexpr u64 kWaitBlockSpinning = 0x2;
constexpr u64 kWaitBlockSignalled = 0x4;
constexpr u64 kWaitBlockSleeping = 0x8;

// Bug-check codes of the lock's consistency checks.

// Callers count every initialisation and destruction in the debug counters.
void PushLockInitialize(PushLock* lock);
void PushLockDelete(PushLock* lock);
bool PushLockAcquireExclusive(PushLock* lock, bool wait);

// The contended paths of the shared acquire and of the release; callers use
// the inline forms below.
bool PushLockAcquireSharedSlow(PushLock* lock, bool wait);
void PushLockReleaseSlow(PushLock* lock);

// Readers take the lock on every event: the uncontended cases are one
// exchange here, without a call. Anything else (held exclusively, a wake in
// progress, waiters to wake, a lost exchange) goes the full way.
inline bool PushLockAcquireShared(PushLock* lock, bool wait) {
    if (wait) hobix::AssertMaySleep(hobix::SleepSite::kPushLockShared);
    u64 value = __atomic_load_n(&lock->Value, __ATOMIC_RELAXED);
    // Free with nothing else set, or already held shared: a share is added.
    if ((value == 0 || (value & ~static_cast<u64>(0xF)) != 0) &&
        __atomic_compare_exchange_n(&lock->Value, &value, (value + kPushLockShareUnit) | kPushLockLocked, false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return true;
    return PushLockAcquireSharedSlow(lock, wait);
}

inline void PushLockRelease(PushLock* lock) {
    u64 value = __atomic_load_n(&lock->Value, __ATOMIC_RELAXED);
    // One share of several, or the last owner with nobody waiting.
    const u64 shares = value & ~static_cast<u64>(0xF);
    u64 next = shares > kPushLockShareUnit ? value - kPushLockShareUnit
                                           : ((value & (kPushLockWaiters | kPushLockWaking | kPushLockListLocked))
                                                  ? ~static_cast<u64>(0)
                                                  : 0);
    if (next != ~static_cast<u64>(0) &&
        __atomic_compare_exchange_n(&lock->Value, &value, next, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return;
    PushLockReleaseSlow(lock);
}
inline void PushLockLockExclusive(PushLock* lock) { PushLockAcquireExclusive(lock, true); }
inline void PushLockUnlock(PushLock* lock) { PushLockRelease(lock); }

// Destruction check of a magic-tagged list head: magic right, list empty or
// poisoned; clears the magic.
struct MagicListHead {
    u64 Magic;
    LIST_ENTRY List;
};
void ListHeadCheckEmpty(MagicListHead* head);
inline void ListHeadCheckEmpty(PushLock* lock) { ListHeadCheckEmpty(reinterpret_cast<MagicListHead*>(lock)); }

// Internal steps, visible for the tests.
void PushLockWaitForWake(PushLockWaitBlock* block);
void PushLockWakeWaitBlock(PushLockWaitBlock* block);
void PushLockWakeWaiters(PushLock* lock, u64 value);
