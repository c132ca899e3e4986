// A file's last close: the driver's cleanup pair and the teardown of the
// file's inode-file context on the release path.
#include "fltmgr/callbacks/CleanupAdapters.h"
#include "fltmgr/contexts/InodeContext.h"
#include "fltmgr/hooks/FsHookHolders.h"
#include "fltmgr/hooks/FsHooks.h"
#include "hooks/HookBoundary.h"
#include "hooks/HookHandler.h"
#include "runtime/BugCheck.h"

namespace fltmgr {

namespace {

using hobix::HookBoundary;

// ima_file_free or locks_remove_file, whichever the kernel passes on every
// last close (KernelConstants: FileReleaseOnLocksRemoveFile), with the file's
// dentry and mount still held: the driver's cleanup pair, then the teardown of
// the file's inode-file context. Not at security_file_free, which comes after
// __fput has dropped the dentry and mount: the last dput may have evicted and
// freed the inode (a pipe's or an unlinked file's) by then. The cleanup
// adapters run in this frame.
inline __attribute__((always_inline)) void FileReleaseBody(void* file) noexcept {
    HookBoundary<void>(gFileReleaseHolder, [&](auto& original) __attribute__((always_inline)) {
        GlobalRundownReference consumers(&gConsumersRundown);
        if (consumers.Held() && IsFilteredRegularFileReferenced(file)) {
            CompleteCleanupInline(file);
            TeardownFileContexts(file);
        }
        original(file);
    }, file);
}

}  // namespace

hobix::HookEntryPoints FileReleaseEntries() {
    return hobix::HookHandler<gFileReleaseHolder, FileReleaseBody>::Entries();
}

}  // namespace fltmgr
