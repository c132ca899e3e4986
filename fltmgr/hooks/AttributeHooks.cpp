// Attribute changes (chmod, chown, truncate, utimes and the rest that reach
// notify_change): after a successful change the driver's stream context of
// the inode is marked modified.
#include "fltmgr/callbacks/OperationAdapters.h"
#include "fltmgr/contexts/SbContext.h"
#include "fltmgr/hooks/FsHookHolders.h"
#include "fltmgr/hooks/FsHooks.h"
#include "hooks/HookBoundary.h"
#include "hooks/HookHandler.h"
#include "kernel/KernelFields.h"
#include "runtime/KernelWrappers.h"

namespace fltmgr {

namespace {

int NotifyChangeBody(void* a1, void* a2, void* a3, void* a4) noexcept {
    return HookBoundary<int>(gNotifyChangeHolder, [&](auto& original) -> int {
        GlobalRundownReference consumers(&gConsumersRundown);
        const int result = original(a1, a2, a3, a4);
        // Without the reference the emulation is stopping and its contexts
        // may be going: no post work then.
        if (result != 0 || !consumers.Held()) return result;
        void* dentry = HobixNotifyChangeGetDentry(a1, a2, a3, a4);
        void* inode = dentry ? hobix::dentry::Inode(dentry) : nullptr;
        if (inode && InodeSbHasContext(inode)) PostNotifyChange(inode);
        return result;
    }, a1, a2, a3, a4);
}

}  // namespace

hobix::HookEntryPoints NotifyChangeEntries() {
    return hobix::HookHandler<gNotifyChangeHolder, NotifyChangeBody>::Entries();
}

}  // namespace fltmgr
