// The create path: security_inode_create runs the driver's pre-create before
// the inode exists and leaves a callback context on the thread list; the next
// of vfs_create, do_dentry_open or the open's return (do_filp_open,
// do_file_open_root) on the same thread (and the same dentry) runs the
// post-create. An open of an existing file runs both
// calls inside do_dentry_open.
#include "fltmgr/callbacks/CreateAdapters.h"
#include "fltmgr/callbacks/OperationAdapters.h"
#include "fltmgr/contexts/CallbackContext.h"
#include "fltmgr/contexts/InodeContext.h"
#include "fltmgr/contexts/SbContext.h"
#include "fltmgr/hooks/FsHookHolders.h"
#include "fltmgr/hooks/FsHooks.h"
#include "hooks/HookBoundary.h"
#include "hooks/HookHandler.h"
#include "kernel/KernelFields.h"
#include "runtime/BugCheck.h"
#include "runtime/FaultInjection.h"
#include "runtime/Log.h"

namespace fltmgr {

namespace {

using hobix::HookBoundary;

constexpr int kAccessDenied = -13;
constexpr int kStaleHandle = -116;
constexpr u32 kSyntheticCreateFlags = 0x41;  // O_CREAT | O_WRONLY
constexpr u16 kModeTypeMask = 0xF000;
constexpr u16 kModeRegular = 0x8000;

void BugCheckOn(u32 code, const void* object, u64 arg2 = 0) {
    hobix::BugCheck(code, reinterpret_cast<u64>(object), arg2);
}

bool Succeeded(u32 status) { return status == FLT_PREOP_SUCCESS_WITH_CALLBACK || status == FLT_PREOP_SYNCHRONIZE; }

void* SuperBlockOfMount(void* file) {
    void* mnt = hobix::file::Vfsmount(file);
    return mnt ? hobix::ReadField<void*>(mnt, KCONST(VfsmountMntSb)) : nullptr;
}

void SetFileInode(void* file, void* inode) { *hobix::FieldAddress<void*>(file, KCONST(FileFInode)) = inode; }

// References of the early-consumers rundown held by one hook call; those
// still counted are dropped when the call returns.
struct EarlyReferences {
    u32 count = 0;
    ~EarlyReferences() {
        if (count) ReleaseRundown(&gEarlyConsumersRundown, count);
    }
    bool Take() {
        if (!AcquireRundown(&gEarlyConsumersRundown)) return false;
        ++count;
        return true;
    }
};

// A context no later hook consumed: its post-create with the failure, the
// early reference it held dropped, freed.
void ReapCallbackContext(CallbackContext* context, int error) {
    CountHookCall(&gFsHookCounters.OrphanedCallbackContexts);
    UnregisterThreadCallbackContext(context);
    if (!(context->State & kCallbackCreatePath)) BugCheckOn(hobix::kBugDoFilpOpenNotCreatePath, context);
    if (!Succeeded(static_cast<u32>(context->Status)))
        BugCheckOn(hobix::kBugDoFilpOpenStatus, context, static_cast<u32>(context->Status));
    ReleaseRundown(&gEarlyConsumersRundown, 1);
    context->Result = error;
    if (PostCreate(context) != 0) BugCheckOn(hobix::kBugDoFilpOpenPost, context);
    FreeCallbackContext(context);
}

int SecurityInodeCreateBody(void* directory, void* dentry, unsigned short mode) noexcept {
    return HookBoundary<int>(gSecurityInodeCreateHolder, [&](auto& original) -> int {
        // One reference for this call, one for a context that outlives it.
        EarlyReferences early;
        if (!early.Take() || !early.Take()) return original(directory, dentry, mode);
        void* superBlock = directory ? hobix::inode::SuperBlock(directory) : nullptr;
        if (!GetSbContext(superBlock)) return original(directory, dentry, mode);
        CountHookCall(&gFsHookCounters.SecurityInodeCreate);
        void* synthetic = AllocateSyntheticFile();
        CallbackContext* context = synthetic ? AllocateCallbackContext() : nullptr;
        if (!context) {
            if (synthetic) FreeSyntheticFile(synthetic);
            return original(directory, dentry, mode);
        }
        *hobix::FieldAddress<u32>(synthetic, KCONST(FileFFlags)) |= kSyntheticCreateFlags;
        *hobix::FieldAddress<void*>(synthetic, KCONST(FileFPath) + KCONST(PathDentry)) = dentry;
        InitCallbackContextForDir(context, superBlock, synthetic);
        context->OpenFlags = hobix::file::Flags(synthetic);
        context->State |= kCallbackCreatePath | kCallbackOwnsSyntheticFile;
        const u32 status = PreCreate(context);
        if (status == FLT_PREOP_COMPLETE) {
            LogError("", "SecurityInodeCreate::Hook(): PreCreate returned FLT_PREOP_COMPLETE file 0x%px sb 0x%px\n",
                     synthetic, superBlock);
            if (context->CompletionContext) BugCheckOn(hobix::kBugSecurityInodeCreateCompleted, context);
            FreeCallbackContext(context);
            return kAccessDenied;
        }
        const int result = original(directory, dentry, mode);
        if (Succeeded(status)) {
            context->Result = result;
            if (result == 0) {
                // A context of this thread on the same superblock is stale: a
                // create there cannot nest in another one, and an open that
                // returned unseen (file_open_root on a kernel without
                // do_file_open_root) left it behind.
                while (CallbackContext* stale = FindThreadCallbackContextOnSuperBlock(superBlock))
                    ReapCallbackContext(stale, kStaleHandle);
                // The post-create runs in the next hook of this open.
                HoldSyntheticFileDentry(context);
                RegisterThreadCallbackContext(context);
                --early.count;
            } else {
                if (PostCreate(context) != 0) BugCheckOn(hobix::kBugSecurityInodeCreatePost, context);
                FreeCallbackContext(context);
            }
        } else if (status == FLT_PREOP_SUCCESS_NO_CALLBACK) {
            if (context->CompletionContext) BugCheckOn(hobix::kBugSecurityInodeCreateNoCallback, context);
            FreeCallbackContext(context);
        } else {
            BugCheckOn(hobix::kBugSecurityInodeCreateStatus, context, status);
        }
        return result;
    }, directory, dentry, mode);
}

void* CreatedDentry(uptr a1, uptr a2, uptr a3) {
    switch (KCONST(VfsCreateVersion)) {
        case 1: return reinterpret_cast<void*>(a2);
        case 2:
        case 3: return reinterpret_cast<void*>(a3);
        default: (void)a1; return nullptr;
    }
}

int VfsCreateBody(uptr a1, uptr a2, uptr a3, uptr a4, uptr a5) noexcept {
    return HookBoundary<int>(gVfsCreateHolder, [&](auto& original) -> int {
        EarlyReferences early;
        if (!early.Take()) return original(a1, a2, a3, a4, a5);
        CountHookCall(&gFsHookCounters.VfsCreate);
        int result = original(a1, a2, a3, a4, a5);
        void* dentry = CreatedDentry(a1, a2, a3);
        if (!dentry) {
            LogCritical("", "VfsCreate::Hook(): can't get create args\n");
            return result;
        }
        CallbackContext* context = FindThreadCallbackContext(dentry);
        if (!context) return result;
        if (!(context->State & kCallbackCreatePath)) BugCheckOn(hobix::kBugVfsCreateNotCreatePath, context);
        context->Result = result;
        UnregisterThreadCallbackContext(context);
        context->State |= kCallbackRealFile;
        ReleaseRundown(&gEarlyConsumersRundown, 1);  // the context's
        context->State |= kCallbackFinishedByVfsCreate;
        const u32 status = static_cast<u32>(context->Status);
        void* synthetic = context->File;
        if (Succeeded(status)) {
            if (result == 0) {
                void* inode = hobix::dentry::Inode(dentry);
                if (!inode) BugCheckOn(hobix::kBugVfsCreateNoInode, context);
                SetFileInode(synthetic, inode);
            }
            if (PostCreate(context) != 0) BugCheckOn(hobix::kBugVfsCreatePost, context);
            result = context->Result;
        } else if (status == FLT_PREOP_SUCCESS_NO_CALLBACK) {
            if (context->CompletionContext) BugCheckOn(hobix::kBugVfsCreateNoCallback, context);
        } else {
            BugCheckOn(hobix::kBugVfsCreateStatus, context, status);
        }
        if (result == 0) {
            // The driver sees the create handle closed.
            CompleteCleanup(synthetic);
            TeardownFileContexts(synthetic);
        }
        FreeCallbackContext(context);
        return result;
    }, a1, a2, a3, a4, a5);
}

// The post-create of do_dentry_open (in this frame), then the context's end;
// the result of the open.
inline __attribute__((always_inline)) int CompletePostCreate(CallbackContext* context) {
    const u32 status = static_cast<u32>(context->Status);
    if (Succeeded(status)) {
        if (PostCreateInline(context) != 0) BugCheckOn(hobix::kBugDoDentryOpenPost, context);
    } else if (status == FLT_PREOP_COMPLETE) {
    } else if (status == FLT_PREOP_SUCCESS_NO_CALLBACK) {
        if (context->CompletionContext) BugCheckOn(hobix::kBugDoDentryOpenNoCallback, context);
    } else {
        BugCheckOn(hobix::kBugDoDentryOpenStatus, context, status);
    }
    const int result = context->Result;
    if (context->State & kCallbackLocal)
        EndLocalCallbackContext(context);
    else
        FreeCallbackContext(context);
    return result;
}

// The open of an existing file: pre and post both run in this call, with a
// context and the create adapters in this frame.
template <typename Original>
inline __attribute__((always_inline)) int OpenExistingFile(void* file, void* inode, void* dentry, Original& original,
                                                           uptr a2, uptr a3) {
    CallbackContext local;
    CallbackContext* context = &local;
    InitLocalCallbackContext(context);
    InitCallbackContext(context, file);
    context->OpenFlags = hobix::file::Flags(file);
    // The driver reads the inode through the file; the kernel sets it
    // during the open itself.
    if (!hobix::file::Inode(file)) {
        SetFileInode(file, inode);
        context->State |= kCallbackInodeSetByHook;
    } else {
        CountHookCall(&gFsHookCounters.AlreadySetInodes);
    }
    CountHookCall(&gFsHookCounters.FilesProcessed);
    const u32 status = PreCreateInline(context);
    const bool resetInode = (context->State & kCallbackInodeSetByHook) != 0;
    if (status == FLT_PREOP_COMPLETE) {
        LogError("", "DoDentryOpen::Hook(): PreCreate returned FLT_PREOP_COMPLETE thread 0x%px file 0x%px sb "
                     "0x%px inode 0x%px dentry 0x%px\n",
                 context->Thread, file, context->SuperBlock, inode, dentry);
        if (context->CompletionContext) BugCheckOn(hobix::kBugDoDentryOpenCompleted, context);
        if (resetInode) SetFileInode(file, nullptr);
        EndLocalCallbackContext(context);
        return kAccessDenied;
    }
    if (resetInode) SetFileInode(file, nullptr);
    context->Result = original(file, a2, a3);
    return CompletePostCreate(context);
}

// The open that a create's pre call began: its context leaves the thread
// list for the real file, and the post-create runs after the kernel's open.
template <typename Original>
int OpenCreatedFile(CallbackContext* context, void* file, Original& original, uptr a2, uptr a3) {
    if ((context->State & (kCallbackCreatePath | kCallbackOwnsSyntheticFile)) !=
        (kCallbackCreatePath | kCallbackOwnsSyntheticFile))
        BugCheckOn(hobix::kBugDoDentryOpenContextState, context);
    UnregisterThreadCallbackContext(context);
    context->State |= kCallbackRealFile;
    ReleaseSyntheticFile(context);
    context->File = file;
    context->State &= ~kCallbackOwnsSyntheticFile;
    context->SuperBlock = SuperBlockOfMount(file);
    context->Result = original(file, a2, a3);
    ReleaseRundown(&gEarlyConsumersRundown, 1);  // the context's
    return CompletePostCreate(context);
}

inline __attribute__((always_inline)) int DoDentryOpenBody(void* file, uptr a2, uptr a3) noexcept {
    return HookBoundary<int>(gDoDentryOpenHolder, [&](auto& original) __attribute__((always_inline)) -> int {
        GlobalRundownReference consumers(&gConsumersRundown);
        if (!consumers.Held()) return original(file, a2, a3);
        // The module's own opens.
        if (hobix::file::Flags(file) & static_cast<u32>(KCONST(FileFmodeNonotify))) return original(file, a2, a3);
        void* dentry = hobix::file::Dentry(file);
        if (!dentry) BugCheckOn(hobix::kBugDoDentryOpenNoDentry, file);
        void* inode = hobix::dentry::Inode(dentry);
        if (!inode) BugCheckOn(hobix::kBugDoDentryOpenNoInode, file);
        if (!InodeSbHasContext(inode) || (hobix::inode::Mode(inode) & kModeTypeMask) != kModeRegular)
            return original(file, a2, a3);
        CountHookCall(&gFsHookCounters.DoDentryOpen);
        // The test artefact can make the open miss the create's context, as
        // an open retried after ESTALE does: do_filp_open's reaping must then
        // collect it. An empty thread list needs no look-up.
        CallbackContext* context = nullptr;
        if (AnyThreadCallbackContexts() && !hobix::FaultSelected(hobix::Fault::kFltMgrCreateContextMissed))
            context = FindThreadCallbackContext(dentry);
        if (context) return OpenCreatedFile(context, file, original, a2, a3);
        return OpenExistingFile(file, inode, dentry, original, a2, a3);
    }, file, a2, a3);
}

void LogDoFilpOpenFailed(int error, const void* openFlags) {
    LogError("", "DoFilpOpen::Hook(): do_filp_open() failed %d open_flags 0x%08X acc_mode 0x%08X\n", error,
             openFlags ? hobix::ReadField<u32>(openFlags, 0) : 0, openFlags ? hobix::ReadField<u32>(openFlags, 8) : 0);
}

inline __attribute__((always_inline)) void* DoFilpOpenBody(int directory, void* name,
                                                            const void* openFlags) noexcept {
    return HookBoundary<void*>(gDoFilpOpenHolder, [&](auto& original) __attribute__((always_inline)) -> void* {
        GlobalRundownReference consumers(&gConsumersRundown);
        if (!consumers.Held()) return original(directory, name, openFlags);
        CountHookCall(&gFsHookCounters.DoFilpOpen);
        void* file = original(directory, name, openFlags);
        ReapThreadCallbackContexts(file, LogDoFilpOpenFailed, openFlags);
        return file;
    }, directory, name, openFlags);
}

}  // namespace

void ReapThreadCallbackContexts(void* returned, void (*logFailed)(int error, const void* openFlags),
                                const void* openFlags) {
    const bool failed = hobix::IsErrorOrNull(returned);
    for (;;) {
        CallbackContext* context = FindAnyThreadCallbackContext();
        if (!context) return;
        const int error = failed ? (returned ? static_cast<int>(reinterpret_cast<long>(returned)) : -2) : kStaleHandle;
        if (failed) logFailed(error, openFlags);
        ReapCallbackContext(context, error);
    }
}

hobix::HookEntryPoints SecurityInodeCreateEntries() {
    return hobix::HookHandler<gSecurityInodeCreateHolder, SecurityInodeCreateBody>::Entries();
}
hobix::HookEntryPoints VfsCreateEntries() { return hobix::HookHandler<gVfsCreateHolder, VfsCreateBody>::Entries(); }
hobix::HookEntryPoints DoDentryOpenEntries() {
    return hobix::HookHandler<gDoDentryOpenHolder, DoDentryOpenBody>::Entries();
}
hobix::HookEntryPoints DoFilpOpenEntries() { return hobix::HookHandler<gDoFilpOpenHolder, DoFilpOpenBody>::Entries(); }

}  // namespace fltmgr
