// Scoped holds of a push lock, so that no early return leaves it held.
#pragma once
#include "kernel/PushLock.h"

namespace fltmgr {

class PushLockExclusiveGuard {
public:
    explicit PushLockExclusiveGuard(PushLock* lock) : lock_(lock) { PushLockAcquireExclusive(lock_, true); }
    ~PushLockExclusiveGuard() { Unlock(); }
    // Drops the hold early (to release objects outside the lock).
    void Unlock() {
        if (lock_) PushLockRelease(lock_);
        lock_ = nullptr;
    }
    PushLockExclusiveGuard(const PushLockExclusiveGuard&) = delete;
    PushLockExclusiveGuard& operator=(const PushLockExclusiveGuard&) = delete;

private:
    PushLock* lock_;
};

class PushLockSharedGuard {
public:
    explicit PushLockSharedGuard(PushLock* lock) : lock_(lock) { PushLockAcquireShared(lock_, true); }
    ~PushLockSharedGuard() { PushLockRelease(lock_); }
    PushLockSharedGuard(const PushLockSharedGuard&) = delete;
    PushLockSharedGuard& operator=(const PushLockSharedGuard&) = delete;

private:
    PushLock* lock_;
};

}  // namespace fltmgr
