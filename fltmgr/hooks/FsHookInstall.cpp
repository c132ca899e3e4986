// Installation and removal of the VFS hooks, in the order the start and the
// stop need: the superblock hooks before the walk over existing superblocks,
// the inode hook after it, the file hooks last.
#include "fltmgr/contexts/InodeContext.h"
#include "fltmgr/contexts/SbContext.h"
#include "fltmgr/hooks/FsHookHolders.h"
#include "fltmgr/hooks/FsHooks.h"
#include "hooks/LeaveHooks.h"
#include "hooks/LivePatchHelper.h"
#include "kernel/KernelFields.h"
#include "runtime/Exceptions.h"
#include "runtime/FaultInjection.h"
#include "runtime/Imports.h"

namespace fltmgr {

RundownRef gConsumersRundown;
RundownRef gEarlyConsumersRundown;
RundownRef gSbTeardownRundown;
FsHookCounters gFsHookCounters;

hobix::HookHolder gNotifyChangeHolder;
hobix::HookHolder gVfsWriteHolder;
hobix::HookHolder gVfsWriteVHolder;
hobix::HookHolder gDoSpliceDirectHolder;
hobix::HookHolder gVfsCloneFileRangeHolder;
hobix::HookHolder gVfsCopyFileRangeHolder;
hobix::HookHolder gDoFilpOpenHolder;
hobix::HookHolder gDoFileOpenRootHolder;
hobix::HookHolder gDoDentryOpenHolder;
hobix::HookHolder gSecurityInodeCreateHolder;
hobix::HookHolder gVfsCreateHolder;
hobix::HookHolder gVfsRenameHolder;
hobix::HookHolder gFileReleaseHolder;
hobix::HookHolder gSecuritySbFreeHolder;
hobix::HookHolder gSecuritySbUmountHolder;
hobix::HookHolder gSecuritySbKernMountHolder;
hobix::HookHolder gSecuritySbAllocHolder;
hobix::HookHolder gDestroyInodeHolder;
hobix::HookHolder gSbShutdownHolder;

namespace {

constexpr u16 kModeTypeMask = 0xF000;
constexpr u16 kModeRegular = 0x8000;
constexpr u32 kOpenCreate = 0x40;  // O_CREAT

// The pre-filter's argument is the per-kernel constant's: do_file_open_root's
// open flags moved when its root became one path (5.12).
constexpr u8 kOpenRootFlagsArgument = 0xFF;

struct HookSpec {
    const char* name;
    hobix::HookHolder* holder;
    hobix::HookEntryPoints (*entries)();
    bool required;
    u8 argumentIndex;  // 0-based, for the pre-filter
    hobix::HookFilterRoutine filter;
};

bool FilterContextedInode(uptr inode) { return InodeMayHaveContext(inode); }

const HookSpec kContextHooks[] = {
    {"security_sb_free", &gSecuritySbFreeHolder, SecuritySbFreeEntries, true, 0, nullptr},
    {"security_sb_umount", &gSecuritySbUmountHolder, SecuritySbUmountEntries, true, 0, nullptr},
    {"security_sb_kern_mount", &gSecuritySbKernMountHolder, SecuritySbKernMountEntries, true, 0, nullptr},
    {"security_sb_alloc", &gSecuritySbAllocHolder, SecuritySbAllocEntries, true, 0, nullptr},
    // security_sb_free runs under a spin lock: the teardown runs here.
    {"generic_shutdown_super", &gSbShutdownHolder, SbShutdownEntries, true, 0, nullptr},
};

// Only an inode that carries an inode context has anything to tear down.
const HookSpec kDestroyInodeHook = {"__destroy_inode", &gDestroyInodeHolder, DestroyInodeEntries, true, 0,
                                    FilterContextedInode};

// The file hooks in installation order.
const HookSpec kFileHooks[] = {
    // No security_file_free: the kernel has dropped the file's dentry and
    // mount by then, so its hook could only pass the call on, and each
    // close would pay a redirected call for nothing. The file's contexts go
    // at the release hook below.
    {"notify_change", &gNotifyChangeHolder, NotifyChangeEntries, true, 0, nullptr},
    {"vfs_write", &gVfsWriteHolder, VfsWriteEntries, true, 0, GazoPreFilterRegularFile},
    {"vfs_writev", &gVfsWriteVHolder, VfsWriteVEntries, true, 0, GazoPreFilterRegularFile},
    {"do_splice_direct", &gDoSpliceDirectHolder, DoSpliceDirectEntries, true, 2, GazoPreFilterRegularFile},
    {"vfs_clone_file_range", &gVfsCloneFileRangeHolder, VfsCloneFileRangeEntries, false, 2, GazoPreFilterRegularFile},
    {"vfs_copy_file_range", &gVfsCopyFileRangeHolder, VfsCopyFileRangeEntries, false, 2, GazoPreFilterRegularFile},
    // Only an open with O_CREAT can leave a create's context behind (the
    // kernel's open walk reaches security_inode_create through O_CREAT
    // alone; vfs_create consumes its own), and only a regular file on a
    // superblock with a context reaches the driver: every other open pays
    // the ftrace call alone.
    {"do_filp_open", &gDoFilpOpenHolder, DoFilpOpenEntries, true, 2, GazoPreFilterCreatingOpen},
    {"do_dentry_open", &gDoDentryOpenHolder, DoDentryOpenEntries, true, 0, GazoPreFilterOpeningFile},
    {"security_inode_create", &gSecurityInodeCreateHolder, SecurityInodeCreateEntries, true, 0, nullptr},
    {"vfs_create", &gVfsCreateHolder, VfsCreateEntries, true, 0, nullptr},
    {"vfs_rename", &gVfsRenameHolder, VfsRenameEntries, true, 0, nullptr},
    // The other caller of the kernel's open walk (file_open_root: a set-uid
    // core dump, the kernel's own opens below a given root): its return
    // collects the create contexts its failed opens leave, as do_filp_open's
    // does. Optional: without it such a context waits for its thread's next
    // create on the same superblock.
    {"do_file_open_root", &gDoFileOpenRootHolder, DoFileOpenRootEntries, false, kOpenRootFlagsArgument,
     GazoPreFilterCreatingOpen},
};

// A kernel built without IMA has no ima_file_free; every last close still
// passes locks_remove_file, which takes the same file argument.
const char* FileReleaseTarget() {
    if (KCONST(FileReleaseOnLocksRemoveFile) || !hobix::LookupKernelSymbol("ima_file_free")) return "locks_remove_file";
    return "ima_file_free";
}

// Test artefact only: the selected target is missing, so that a start
// failing there and the stop undoing it are exercised.
bool InjectedMissingTarget(const HookSpec& spec) {
    using hobix::Fault;
    using hobix::FaultSelected;
    return (spec.holder == &gSecuritySbKernMountHolder && FaultSelected(Fault::kFltMgrContextHookMissing)) ||
           (spec.holder == &gDestroyInodeHolder && FaultSelected(Fault::kFltMgrDestroyInodeMissing)) ||
           (spec.holder == &gVfsRenameHolder && FaultSelected(Fault::kFltMgrFileHookMissing)) ||
           (spec.holder == &gFileReleaseHolder && FaultSelected(Fault::kFltMgrReleaseHookMissing));
}

void Install(const HookSpec& spec) {
    const uptr target = InjectedMissingTarget(spec) ? 0 : hobix::LookupKernelSymbol(spec.name);
    if (!target) {
        if (!spec.required) return;
        throw hobix::ResolveNotFound(spec.name, hobix::kErrImportNotFound);
    }
    const u8 argumentIndex = spec.argumentIndex == kOpenRootFlagsArgument
                                 ? static_cast<u8>(KCONST(DoFileOpenRootFlagsArgument))
                                 : spec.argumentIndex;
    hobix::AttachManagedHook(spec.name, spec.holder);
    hobix::FtraceHook::Install(&spec.holder->hook, reinterpret_cast<void*>(target), spec.entries(), spec.name,
                               &spec.holder->callOriginal, argumentIndex, spec.filter);
    spec.holder->installed = 1;
}

// All leave first, together, then each is drained in order: a body still
// running keeps only its own hook object in use. They leave the shared
// ftrace operations' table only: their functions leave ftrace with the
// operations' last hooks at the end of the unload, so this stop changes no
// kernel code (each filter change is a code modification and a pass over the
// kernel's whole function table).
void UninstallSet(const HookSpec* const* specs, u64 count) {
    hobix::HookHolder* holders[hobix::kMaxHookBatch] = {};
    bool wasInstalled[hobix::kMaxHookBatch] = {};
    u64 n = 0;
    for (u64 i = 0; i < count && n < hobix::kMaxHookBatch; ++i) {
        holders[n] = specs[i]->holder;
        wasInstalled[n] = specs[i]->holder->installed != 0;
        ++n;
    }
    hobix::LeaveHooks(holders, static_cast<u32>(n));
    for (u64 i = 0; i < n; ++i)
        if (wasInstalled[i]) hobix::DetachManagedHook(holders[i]);
}

template <u64 N>
u64 AppendSpecs(const HookSpec* (&into)[hobix::kMaxHookBatch], u64 at, const HookSpec (&specs)[N]) {
    for (u64 i = 0; i < N && at < hobix::kMaxHookBatch; ++i) into[at++] = &specs[i];
    return at;
}

}  // namespace

bool InodeMayHaveContext(uptr inode) { return inode && InodeHoldsContextLink(reinterpret_cast<void*>(inode)); }

void InstallContextHooks() {
    for (const HookSpec& spec : kContextHooks) Install(spec);
}

void InstallDestroyInodeHook() { Install(kDestroyInodeHook); }

void InstallFileHooks() {
    for (const HookSpec& spec : kFileHooks) Install(spec);
    // Pre-filtered like the writes: the last close of a pipe, a socket or a
    // device (no regular file on a superblock with a context) passes on in
    // the ftrace callback without a redirected call. The file still holds
    // its inode and mount here.
    const HookSpec release = {FileReleaseTarget(), &gFileReleaseHolder, FileReleaseEntries, true, 0,
                              GazoPreFilterRegularFile};
    Install(release);
}

bool FileHooksInstalled() { return gVfsCreateHolder.installed != 0; }

// The release hook leaves with the file hooks, and is drained after them;
// the inode and superblock hooks after it.
void UninstallFileHooks(bool inodeHook, bool contextHooks) {
    const HookSpec release = {FileReleaseTarget(), &gFileReleaseHolder, FileReleaseEntries, true, 0,
                              GazoPreFilterRegularFile};
    const HookSpec* specs[hobix::kMaxHookBatch];
    u64 n = AppendSpecs(specs, 0, kFileHooks);
    specs[n++] = &release;
    if (inodeHook) specs[n++] = &kDestroyInodeHook;
    if (contextHooks) n = AppendSpecs(specs, n, kContextHooks);
    UninstallSet(specs, n);
}

// The inode hook (drained first) and the superblock hooks leave together.
void UninstallInodeAndContextHooks(bool inodeHook, bool contextHooks) {
    const HookSpec* specs[hobix::kMaxHookBatch];
    u64 n = 0;
    if (inodeHook) specs[n++] = &kDestroyInodeHook;
    if (contextHooks) n = AppendSpecs(specs, n, kContextHooks);
    UninstallSet(specs, n);
}

}  // namespace fltmgr

// The file hooks' pre-filters (fltmgr/hooks/FsHooks.h says what each
// passes), called by name from the ftrace callback (hooks/HookLayout.h);
// these replace the weak copies. They run without any of the emulation's
// rundowns: the stop (or a superblock's shutdown) may be freeing the
// superblock's context right now, so only the file, its inode and its
// superblock are read, which the caller's open file keeps alive; never the
// context itself.
extern "C" bool GazoPreFilterRegularFile(unsigned long file) {
    using namespace fltmgr;
    if (!file) return false;
    void* inode = hobix::file::Inode(reinterpret_cast<void*>(file));
    if (!inode || (hobix::inode::Mode(inode) & kModeTypeMask) != kModeRegular) return false;
    return SbHoleNamesContext(hobix::inode::SuperBlock(inode));
}

extern "C" bool GazoPreFilterOpeningFile(unsigned long file) {
    using namespace fltmgr;
    if (!file) return false;
    void* opening = reinterpret_cast<void*>(file);
    if (hobix::file::Flags(opening) & static_cast<u32>(KCONST(FileFmodeNonotify))) return false;
    void* dentry = hobix::file::Dentry(opening);
    void* inode = dentry ? hobix::dentry::Inode(dentry) : nullptr;
    // The body stops the kernel on these.
    if (!inode) return true;
    return (hobix::inode::Mode(inode) & kModeTypeMask) == kModeRegular &&
           SbHoleNamesContext(hobix::inode::SuperBlock(inode));
}

extern "C" bool GazoPreFilterCreatingOpen(unsigned long openFlags) {
    using namespace fltmgr;
    return openFlags && (hobix::ReadField<u32>(reinterpret_cast<void*>(openFlags), 0) & kOpenCreate) != 0;
}
