// The read side of a walk over dentries and mounts: RCU plus the rename and
// mount sequence counts (or the older kernels' mount lock), repeated by the
// caller while Changed() says a rename or mount change raced with it.
#pragma once
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"

namespace hobix {

class PathWalkLocks {
public:
    void Begin() {
        HobixRcuReadLock();
        mountLock_ = reinterpret_cast<void*>(KernelImportTable[kKMountLock]);
        if (mountLock_) {
            mountSequence_ = HobixReadSeqBegin(mountLock_);
        } else if (KernelImportTable[kKOldMountLock]) {
            oldLock_ = reinterpret_cast<void*>(KernelImportTable[kKOldMountLockObject]);
            KernelFn<void (*)(void*)>(kKOldMountLock)(oldLock_);
        }
        renameSequence_ = HobixReadSeqBegin(RenameLock());
    }
    // Ends the section; true when the walk must be repeated.
    bool End() {
        bool changed = HobixReadSeqRetry(RenameLock(), renameSequence_) != 0;
        if (mountLock_ && HobixReadSeqRetry(mountLock_, mountSequence_)) changed = true;
        if (oldLock_) KernelFn<void (*)(void*)>(kKOldMountUnlock)(oldLock_);
        oldLock_ = nullptr;
        HobixRcuReadUnlock();
        return changed;
    }

private:
    static void* RenameLock() { return reinterpret_cast<void*>(KernelImportTable[kKRenameLock]); }
    void* mountLock_ = nullptr;
    void* oldLock_ = nullptr;
    u32 mountSequence_ = 0;
    u32 renameSequence_ = 0;
};

}  // namespace hobix
