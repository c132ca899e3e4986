// The hook objects of the VFS hooks (one per hooked kernel function) and the
// entry points of their bodies, shared by the body files and the installer.
#pragma once
#include "hooks/FtraceHook.h"

namespace fltmgr {

extern hobix::HookHolder gNotifyChangeHolder;
extern hobix::HookHolder gVfsWriteHolder;
extern hobix::HookHolder gVfsWriteVHolder;
extern hobix::HookHolder gDoSpliceDirectHolder;
extern hobix::HookHolder gVfsCloneFileRangeHolder;
extern hobix::HookHolder gVfsCopyFileRangeHolder;
extern hobix::HookHolder gDoFilpOpenHolder;
extern hobix::HookHolder gDoFileOpenRootHolder;
extern hobix::HookHolder gDoDentryOpenHolder;
extern hobix::HookHolder gSecurityInodeCreateHolder;
extern hobix::HookHolder gVfsCreateHolder;
extern hobix::HookHolder gVfsRenameHolder;
extern hobix::HookHolder gFileReleaseHolder;
extern hobix::HookHolder gSecuritySbFreeHolder;
extern hobix::HookHolder gSecuritySbUmountHolder;
extern hobix::HookHolder gSecuritySbKernMountHolder;
extern hobix::HookHolder gSecuritySbAllocHolder;
extern hobix::HookHolder gDestroyInodeHolder;
extern hobix::HookHolder gSbShutdownHolder;

hobix::HookEntryPoints NotifyChangeEntries();
hobix::HookEntryPoints VfsWriteEntries();
hobix::HookEntryPoints VfsWriteVEntries();
hobix::HookEntryPoints DoSpliceDirectEntries();
hobix::HookEntryPoints VfsCloneFileRangeEntries();
hobix::HookEntryPoints VfsCopyFileRangeEntries();
hobix::HookEntryPoints DoFilpOpenEntries();
hobix::HookEntryPoints DoFileOpenRootEntries();
hobix::HookEntryPoints DoDentryOpenEntries();
hobix::HookEntryPoints SecurityInodeCreateEntries();
hobix::HookEntryPoints VfsCreateEntries();
hobix::HookEntryPoints VfsRenameEntries();
hobix::HookEntryPoints FileReleaseEntries();
hobix::HookEntryPoints SecuritySbFreeEntries();
hobix::HookEntryPoints SecuritySbUmountEntries();
hobix::HookEntryPoints SecuritySbKernMountEntries();
hobix::HookEntryPoints SecuritySbAllocEntries();
hobix::HookEntryPoints DestroyInodeEntries();
hobix::HookEntryPoints SbShutdownEntries();

// Called where an open of the current thread returns (do_filp_open,
// do_file_open_root): every callback context of the thread that no later
// hook consumed (the open failed before do_dentry_open, or a retried lookup
// left the first attempt's behind) gets its post-create with the failure
// (the stale-handle error when the open succeeded) and drops its early
// reference. logFailed is called per context of a failed open. Process
// context, no lock held; the caller holds ConsumersRundown.
void ReapThreadCallbackContexts(void* returned, void (*logFailed)(int error, const void* openFlags),
                                const void* openFlags);

}  // namespace fltmgr
