// Push locks of the event core, counted in the debug counters for the leak
// check at unload, and guard objects for them.
#pragma once
#include "kernel/PushLock.h"
#include "runtime/DebugCounters.h"

inline void EvpInitLock(PushLock* lock) {
    PushLockInitialize(lock);
    hobix::DebugCounters::Instance().CountPushLock(lock);
}

inline void EvpDeleteLock(PushLock* lock) {
    PushLockDelete(lock);
    hobix::DebugCounters::Instance().UncountPushLock(lock);
}

class EvExclusiveGuard {
public:
    explicit EvExclusiveGuard(PushLock* lock) : lock_(lock) { PushLockAcquireExclusive(lock_, true); }
    ~EvExclusiveGuard() { PushLockRelease(lock_); }
    EvExclusiveGuard(const EvExclusiveGuard&) = delete;
    EvExclusiveGuard& operator=(const EvExclusiveGuard&) = delete;

private:
    PushLock* lock_;
};

class EvSharedGuard {
public:
    explicit EvSharedGuard(PushLock* lock) : lock_(lock) { PushLockAcquireShared(lock_, true); }
    ~EvSharedGuard() { PushLockRelease(lock_); }
    EvSharedGuard(const EvSharedGuard&) = delete;
    EvSharedGuard& operator=(const EvSharedGuard&) = delete;

private:
    PushLock* lock_;
};
