// The locking of walks over dentries and mounts, the way the kernel's own path
// builder does it. A walk's first pass runs under RCU alone and is checked
// against the mount and rename sequence counts; when one of them moved, the
// next pass holds that lock (shutting out its writers, not its lock-free
// readers), so renames or mount changes elsewhere on the machine cost one
// more pass, never an unbounded loop. Kernels older than the mount sequence
// lock hold their mount lock for the whole walk instead.
#pragma once
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"

namespace hobix {

namespace path_walk_detail {

inline void* RenameLock() { return reinterpret_cast<void*>(KernelImportTable[kKRenameLock]); }
inline void* MountLock() { return reinterpret_cast<void*>(KernelImportTable[kKMountLock]); }

// One seqlock's side of a walk: lock-free passes until one raced with a
// writer, then the passes that follow under the lock, which the destructor
// drops (the kernel's read_seqbegin_or_lock, need_seqretry, done_seqretry).
class SeqlockPasses {
public:
    explicit SeqlockPasses(void* lock) : lock_(lock) {}
    SeqlockPasses(const SeqlockPasses&) = delete;
    SeqlockPasses& operator=(const SeqlockPasses&) = delete;
    ~SeqlockPasses() {
        if (locked_) HobixReadSeqUnlockExcl(lock_);
    }
    void Begin() {
        if (locked_) HobixReadSeqLockExcl(lock_);
        else sequence_ = HobixReadSeqBegin(lock_);
    }
    // True when the pass just run must be repeated; the repeat then runs locked.
    bool NeedRetry() {
        if (locked_ || !HobixReadSeqRetry(lock_, sequence_)) return false;
        locked_ = true;
        return true;
    }

private:
    void* const lock_;
    u32 sequence_ = 0;
    bool locked_ = false;
};

class RcuReadSection {
public:
    RcuReadSection() { HobixRcuReadLock(); }
    ~RcuReadSection() { HobixRcuReadUnlock(); }
    RcuReadSection(const RcuReadSection&) = delete;
    RcuReadSection& operator=(const RcuReadSection&) = delete;
};

// The older kernels' mount lock (their per-processor read side).
class OldMountLockSection {
public:
    OldMountLockSection() : lock_(reinterpret_cast<void*>(KernelImportTable[kKOldMountLockObject])) {
        KernelFn<void (*)(void*)>(kKOldMountLock)(lock_);
    }
    ~OldMountLockSection() { KernelFn<void (*)(void*)>(kKOldMountUnlock)(lock_); }
    OldMountLockSection(const OldMountLockSection&) = delete;
    OldMountLockSection& operator=(const OldMountLockSection&) = delete;

private:
    void* const lock_;
};

template <typename Pass>
void RunRenamePasses(Pass& pass) {
    SeqlockPasses rename(RenameLock());
    do {
        rename.Begin();
        pass();
    } while (rename.NeedRetry());
}

}  // namespace path_walk_detail

// Runs pass() until one run saw no rename and no mount change. pass starts
// its output afresh each time; it must neither sleep nor throw (it may run
// under the kernel's spin locks), which the compiler checks for the latter.
// The caller holds references on where the walk starts.
template <typename Pass>
void RunPathWalk(Pass&& pass) {
    using namespace path_walk_detail;
    static_assert(noexcept(pass()), "a path walk pass runs under spin locks and must not throw");
    RcuReadSection rcu;
    if (!MountLock()) {
        if (KernelImportTable[kKOldMountLock]) {
            OldMountLockSection mounts;
            RunRenamePasses(pass);
        } else {
            RunRenamePasses(pass);
        }
        return;
    }
    SeqlockPasses mounts(MountLock());
    do {
        mounts.Begin();
        RunRenamePasses(pass);
    } while (mounts.NeedRetry());
}

// The kernel's mount-hash lock held for a walk of a superblock's mount list:
// its writers (mount, unmount, the last put of a detached mount) are shut out,
// lock-free readers are not disturbed. On older kernels their mount lock.
// Spins: no sleeping while held.
class MountListLock {
public:
    MountListLock() {
        if (void* lock = path_walk_detail::MountLock()) {
            lock_ = lock;
            HobixReadSeqLockExcl(lock_);
        } else if (KernelImportTable[kKOldMountLock]) {
            oldLock_ = reinterpret_cast<void*>(KernelImportTable[kKOldMountLockObject]);
            KernelFn<void (*)(void*)>(kKOldMountLock)(oldLock_);
        }
    }
    ~MountListLock() {
        if (lock_) HobixReadSeqUnlockExcl(lock_);
        if (oldLock_) KernelFn<void (*)(void*)>(kKOldMountUnlock)(oldLock_);
    }
    MountListLock(const MountListLock&) = delete;
    MountListLock& operator=(const MountListLock&) = delete;

private:
    void* lock_ = nullptr;
    void* oldLock_ = nullptr;
};

}  // namespace hobix
