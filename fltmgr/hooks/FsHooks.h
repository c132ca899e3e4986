// The VFS hooks of the filter-manager emulation: where a Linux file operation
// becomes a minifilter operation that the driver can deny. Shared state of the
// hook bodies (the three global rundowns, the draining flag, the statistics)
// and the routines that install and remove the hooks.
#pragma once
#include "fltmgr/contexts/SbContext.h"
#include "hooks/FtraceHook.h"
#include "kernel/KernelFields.h"
#include "kernel/Rundown.h"
#include "runtime/Types.h"

namespace fltmgr {

// Taken by every file hook except the create path and the teardown hooks.
extern RundownRef gConsumersRundown;
// Taken by the create path; a callback context that outlives its hook holds
// one reference of it.
extern RundownRef gEarlyConsumersRundown;
// Taken by the unmount, superblock-free and inode-destruction hooks.
extern RundownRef gSbTeardownRundown;

struct FsHookCounters {
    u32 DoFilpOpen;
    u32 DoDentryOpen;
    u32 VfsCreate;
    u32 SecurityInodeCreate;
    u32 VfsWrite;
    u32 VfsWriteV;
    u32 DoSpliceDirect;
    u32 VfsCloneFileRange;
    u32 VfsCopyFileRange;
    u32 FilesProcessed;
    u32 FilesChanged;
    u32 NotFoundCallbackContexts;
    u32 UnusedCallbackContexts;
    u32 OrphanedCallbackContexts;
    u32 AlreadySetInodes;
};
extern FsHookCounters gFsHookCounters;

inline void CountHookCall(u32* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }

constexpr u16 kInodeTypeMask = 0xF000;
constexpr u16 kInodeTypeRegular = 0x8000;

// The file hooks' pre-filters are C-linkage functions of hooks/HookLayout.h,
// called by name from the ftrace callback:
//   GazoPreFilterRegularFile (the writes and the last close): the file is a
//   regular file and its superblock's hole names a superblock context. Any
//   context, no rundown needed (it never reads the context); never sleeps.
//   The caller's file must hold its inode and mount (not so at
//   security_file_free: the kernel has dropped both by then).
//   GazoPreFilterOpeningFile (do_dentry_open): the file being opened (its
//   path set, its inode not necessarily) is a regular file on a superblock
//   with a context and not one of the module's own opens; true also for a
//   path without inode, which the body refuses. Same rules as above.
//   GazoPreFilterCreatingOpen (do_filp_open, do_file_open_root): the
//   open-flags structure (open flag first) asks for O_CREAT.
// The pre-filter of __destroy_inode: the inode carries an inode context's
// link (its superblock then has a context). The inode is the caller's alone.
bool InodeMayHaveContext(uptr inode);
// The same for a hook body that holds ConsumersRundown (which the stop's
// clean-up waits for), with the context's own magics checked as well. Inline
// up to the superblock's context: every filtered write and last close asks.
inline __attribute__((always_inline)) bool IsFilteredRegularFileReferenced(void* file) {
    void* inode = file ? hobix::file::Inode(file) : nullptr;
    if (!inode || (hobix::inode::Mode(inode) & kInodeTypeMask) != kInodeTypeRegular) return false;
    return InodeSbHasContext(inode);
}

// One global rundown reference for the length of a hook body; Held() is
// false once the emulation is stopping (the body then only calls the kernel).
class GlobalRundownReference {
public:
    explicit GlobalRundownReference(RundownRef* rundown) : rundown_(rundown), held_(AcquireRundown(rundown)) {}
    ~GlobalRundownReference() {
        if (held_) ReleaseRundownReference(rundown_);
    }
    GlobalRundownReference(const GlobalRundownReference&) = delete;
    GlobalRundownReference& operator=(const GlobalRundownReference&) = delete;
    bool Held() const { return held_; }

private:
    RundownRef* rundown_;
    bool held_;
};

// Installation by groups, in the order the start needs them; each throws
// ResolveNotFound (-511) for a required target that is missing, with the
// hooks installed so far left for the matching removal. Process context.
void InstallContextHooks();
void InstallDestroyInodeHook();
void InstallFileHooks();
// The removals take their hooks off ftrace together (one change of the
// filter), then wait, hook by hook in the order given, until no body runs any
// more. Process context.
// The file hooks and the release hook, and with them the __destroy_inode hook
// (inodeHook) and the superblock hooks (contextHooks) whichever are asked
// for, drained in that order: once the contexts are gone those pass every
// call straight on, so they may leave ftrace with the file hooks.
void UninstallFileHooks(bool inodeHook, bool contextHooks);
// The __destroy_inode hook (inodeHook) and the superblock hooks
// (contextHooks) still installed, whichever are asked for.
void UninstallInodeAndContextHooks(bool inodeHook, bool contextHooks);
bool FileHooksInstalled();

}  // namespace fltmgr
