// do_file_open_root: the open walk below a given root (file_open_root), which
// a set-uid core dump takes and do_filp_open never sees. A create there
// leaves its callback context between security_inode_create and
// do_dentry_open like any other; when the open fails in between, this return
// is the last point of the open that can collect it, before the thread (a
// dumping one exits right after) is gone and the context's early reference
// would hold the unload forever.
#include "fltmgr/hooks/FsHookHolders.h"
#include "fltmgr/hooks/FsHooks.h"
#include "hooks/HookBoundary.h"
#include "hooks/HookHandler.h"
#include "runtime/Log.h"

namespace fltmgr {

namespace {

using hobix::HookBoundary;

// The open flags are the last argument, whose position differs between
// kernels (a root given as dentry and mount before 5.12): not logged.
void LogDoFileOpenRootFailed(int error, const void*) {
    LogError("", "DoFileOpenRoot::Hook(): do_file_open_root() failed %d\n", error);
}

// Four arguments passed through whatever the kernel's form (three since 5.12).
void* DoFileOpenRootBody(uptr a1, uptr a2, uptr a3, uptr a4) noexcept {
    return HookBoundary<void*>(gDoFileOpenRootHolder, [&](auto& original) -> void* {
        GlobalRundownReference consumers(&gConsumersRundown);
        if (!consumers.Held()) return original(a1, a2, a3, a4);
        void* file = original(a1, a2, a3, a4);
        ReapThreadCallbackContexts(file, LogDoFileOpenRootFailed, nullptr);
        return file;
    }, a1, a2, a3, a4);
}

}  // namespace

hobix::HookEntryPoints DoFileOpenRootEntries() {
    return hobix::HookHandler<gDoFileOpenRootHolder, DoFileOpenRootBody>::Entries();
}

}  // namespace fltmgr
