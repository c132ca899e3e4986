// Renames: the driver sees the source file (opened by the hook, with its
// stream and stream-handle contexts attached) and the target's full path and
// identity, and may refuse the rename before the kernel performs it.
#include <string>

#include "fltmgr/callbacks/OperationAdapters.h"
#include "fltmgr/callbacks/RenameInformation.h"
#include "fltmgr/contexts/CallbackContext.h"
#include "fltmgr/contexts/InodeContext.h"
#include "fltmgr/contexts/SbContext.h"
#include "fltmgr/hooks/FsHookHolders.h"
#include "fltmgr/hooks/FsHooks.h"
#include "hooks/HookBoundary.h"
#include "hooks/HookHandler.h"
#include "kernel/KernelFields.h"
#include "kernel/PathServices.h"
#include "runtime/BugCheck.h"
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"

namespace fltmgr {

namespace {

using hobix::HookBoundary;

constexpr int kAccessDenied = -13;
constexpr u16 kModeTypeMask = 0xF000;
constexpr u16 kModeRegular = 0x8000;
constexpr int kOpenNoAccessTime = 0x40000;  // O_NOATIME
constexpr int kOpenNonBlock = 0x800;        // O_NONBLOCK
// An offset with this value means the running kernel's rename structure has no such member.
constexpr u64 kAbsent = 0x7fff0000;

// One rename in a form that no longer depends on the kernel's signature. The pointers are borrowed
// from the intercepted call, so nothing here is released.
struct RenameArguments {
    void* oldDirectory;
    void* oldDentry;
    void* newDirectory;
    void* newDentry;
    u32 flags;
};

// Versions 0 and 1 pass directories and dentries as the first four arguments. Only version 1 has
// flags, as the sixth, so version 0 reports 0. Version 2 passes one structure through a1. On false
// the contents of out must not be used.
bool ReadRenameArguments(uptr a1, uptr a2, uptr a3, uptr a4, uptr a6, RenameArguments* out) {
    switch (KCONST(VfsRenameVersion)) {
        case 0:
        case 1:
            *out = {reinterpret_cast<void*>(a1), reinterpret_cast<void*>(a2), reinterpret_cast<void*>(a3),
                    reinterpret_cast<void*>(a4), KCONST(VfsRenameVersion) == 1 ? static_cast<u32>(a6) : 0};
            return true;
        case 2: {
            const u64 members[] = {KCONST(RenameDataOldDir), KCONST(RenameDataOldDentry), KCONST(RenameDataNewDir),
                                   KCONST(RenameDataNewDentry), KCONST(RenameDataFlags)};
            // Checked before the first read, because an absent offset added to data would address
            // memory almost 2 GiB past the structure.
            for (u64 member : members)
                if (member == kAbsent) return false;
            const void* data = reinterpret_cast<const void*>(a1);
            if (!data) return false;
            *out = {hobix::ReadField<void*>(data, KCONST(RenameDataOldDir)),
                    hobix::ReadField<void*>(data, KCONST(RenameDataOldDentry)),
                    hobix::ReadField<void*>(data, KCONST(RenameDataNewDir)),
                    hobix::ReadField<void*>(data, KCONST(RenameDataNewDentry)),
                    hobix::ReadField<u32>(data, KCONST(RenameDataFlags))};
            // A null member or all-ones flags means the structure was not read sensibly, and the
            // caller then passes the rename on unreported.
            return out->oldDirectory && out->oldDentry && out->newDirectory && out->newDentry &&
                   out->flags != 0xFFFFFFFFu;
        }
        default: return false;
    }
}

bool IsRegular(void* inode) { return (hobix::inode::Mode(inode) & kModeTypeMask) == kModeRegular; }

// Attaches the driver's stream and stream-handle contexts to the opened
// source, as an open by the driver would.
void CreateForContextOnly(void* file) {
    // An existing file context means there is nothing left to attach, so the driver's create
    // callbacks are not run again for this file.
    if (GetInodeFileContext(file)) return;
    GetOrCreateInodeFileContext(file);
    CallbackContext* context = AllocateCallbackContext();
    if (!context) {
        LogError("", "fltmgr: Can't allocate callback ctx for file 0x%p\n", file);
        return;
    }
    InitCallbackContext(context, file);
    context->OpenFlags = hobix::file::Flags(file);
    const u32 status = PreCreateForContextOnly(context);
    // The file is already open, so the post-create sees success. It runs only for the two statuses
    // that ask for it, and the context is freed in this frame either way.
    context->Result = 0;
    if (status == FLT_PREOP_SUCCESS_WITH_CALLBACK || status == FLT_PREOP_SYNCHRONIZE) PostCreateForContextOnly(context);
    FreeCallbackContext(context);
}

// Exchange is tested first and wins over the other bits. Flags of 0 give kRenameReplaceIfExists,
// since a plain rename overwrites its target, while no-replace alone gives 0.
u32 RenameFlagsWord(u32 flags) {
    // An exchange replaces nothing and loses no file: reported on its own.
    if (flags & static_cast<u32>(KCONST(RenameExchange))) return kRenameExchangeFlag;
    if (flags & static_cast<u32>(KCONST(RenameNoReplace))) return 0;
    return kRenameReplaceIfExists;
}

// Owns the reference of the file the hook opened. Being declared before the information buffer, it
// is destroyed after it, so the file outlives both driver callbacks on every return path.
struct OpenedSource {
    void* file = nullptr;
    ~OpenedSource() {
        if (file) hobix::Imported<hobix::kKFput>()(file);
    }
};

// Whatever cannot be prepared (arguments, mount, open, path, memory) lets the rename proceed
// unfiltered. Only FLT_PREOP_COMPLETE refuses it. The original runs exactly once on every other
// path, with all six arguments unchanged.
int VfsRenameBody(uptr a1, uptr a2, uptr a3, uptr a4, uptr a5, uptr a6) noexcept {
    return HookBoundary<int>(gVfsRenameHolder, [&](auto& original) -> int {
        // Held across the original call too, so a stop that waits for this rundown also waits for
        // the post-rename.
        GlobalRundownReference consumers(&gConsumersRundown);
        if (!consumers.Held()) return original(a1, a2, a3, a4, a5, a6);
        RenameArguments r;
        if (!ReadRenameArguments(a1, a2, a3, a4, a6, &r)) {
            LogError("", "VfsRename: can't get rename args\n");
            return original(a1, a2, a3, a4, a5, a6);
        }
        // What the source is, before anything is opened: a FIFO's open would
        // block under the rename locks, a device's would run its driver.
        void* sourceInode = hobix::dentry::Inode(r.oldDentry);
        // Directories fail the regular-file test as well, so their renames go straight to the
        // kernel.
        if (!sourceInode || !IsRegular(sourceInode) || !InodeSbHasContext(sourceInode))
            return original(a1, a2, a3, a4, a5, a6);
        void* superBlock = hobix::inode::SuperBlock(r.oldDirectory);
        if (!superBlock) {
            LogError("", "VfsRename: Can't get sb for inode 0x%px\n", r.oldDirectory);
            return original(a1, a2, a3, a4, a5, a6);
        }
        // The rename arguments carry dentries without a mount, but opening the source needs a full
        // path, so a mount of the superblock is looked up.
        void* mount = nullptr;
        hobix::FindMountOfSuperBlock(&mount, superBlock, false);
        if (!mount) {
            LogError("", "VfsRename: Can't get mount for sb 0x%px\n", superBlock);
            return original(a1, a2, a3, a4, a5, a6);
        }
        OpenedSource source;
        {
            const hobix::KernelPath path{hobix::mount::Vfsmount(mount), r.oldDentry};
            // The nonotify bit makes GazoPreFilterOpeningFile skip this open, so the
            // do_dentry_open hook does not report it. That is why CreateForContextOnly has to
            // attach the contexts afterwards.
            const int flags = static_cast<int>(KCONST(FileFmodeNonotify)) | kOpenNoAccessTime | kOpenNonBlock;
            void* file = hobix::Imported<hobix::kKDentryOpen>()(&path, flags, HobixCurrentCred());
            // Dropped before the result is examined, so success and failure both release it. An
            // opened file holds its own mount reference.
            hobix::PutMount(mount);
            if (hobix::IsErrorOrNull(file)) return original(a1, a2, a3, a4, a5, a6);
            // Stored only after the error check, so the destructor never calls fput on an error
            // pointer.
            source.file = file;
        }
        CreateForContextOnly(source.file);
        std::string target;
        u64 namespaceId = 0;
        u32 relativeLength = 0;
        void* targetSuperBlock = hobix::inode::SuperBlock(r.newDirectory);
        if (!hobix::GetPathBySuperBlockEx(targetSuperBlock, r.newDentry, &target, &namespaceId, &relativeLength) ||
            target.empty()) {
            LogError("", "VfsRename: Failed to obtain full path for file 0x%px dentry %s\n", source.file,
                     hobix::dentry::Name(r.newDentry));
            return original(a1, a2, a3, a4, a5, a6);
        }
        RenameTargetIdentity identity{};
        identity.Kind = kRenameTargetRelativePath;
        identity.Instance = SuperBlockIdHash(targetSuperBlock);
        identity.FileHandleType = kRenameNoFileHandle;
        identity.MountNamespaceId = namespaceId;
        identity.RelativeLength = relativeLength;
        // A rename within one superblock keeps the inode, so the source's number and generation
        // identify the target. Otherwise the number stays 0 and the generation is all ones.
        if (targetSuperBlock == superBlock) {
            identity.InodeNumber = hobix::ReadField<u64>(sourceInode, KCONST(InodeIno));
            identity.Generation = hobix::ReadField<u32>(sourceInode, KCONST(InodeGeneration));
        } else {
            identity.Generation = 0xFFFFFFFFu;
        }
        // For a 20-byte path, FileNameLength is 20, length is 20 plus the header, and the
        // allocation has 4 more zeroed bytes that neither count includes.
        const u32 length = static_cast<u32>(target.size()) + kRenameInformationHeader;
        auto* information = static_cast<RenameInformation*>(hobix::MemAllocZeroed(length + 4));
        if (!information) {
            LogError("", "VfsRename: OOM (%d)\n", static_cast<int>(length));
            return original(a1, a2, a3, a4, a5, a6);
        }
        struct FreeOnReturn {
            void* block;
            ~FreeOnReturn() { hobix::MemFree(block); }
        } freeInformation{information};
        information->Flags = RenameFlagsWord(r.flags);
        // Points into this stack frame, so the information block is valid only until the body
        // returns.
        information->RootDirectory = &identity;
        information->FileNameLength = static_cast<u32>(target.size());
        __builtin_memcpy(information->FileName, target.data(), target.size());
        void* completion = nullptr;
        const u32 status = PreRename(source.file, information, length, &completion);
        if (status == FLT_PREOP_COMPLETE) {
            LogError("", "VfsRename: PreRename returned FLT_PREOP_COMPLETE file 0x%px sb 0x%px inode 0x%px\n",
                     source.file, superBlock, sourceInode);
            // No post-rename follows a refusal, so a completion context returned with it would
            // have no consumer. The kernel is stopped instead.
            if (completion) hobix::BugCheck(hobix::kBugVfsRenameCompleted, reinterpret_cast<u64>(source.file), 0);
            return kAccessDenied;
        }
        const int result = original(a1, a2, a3, a4, a5, a6);
        // A failed rename is reported as well, through result. Both callback statuses must have
        // supplied a completion context, and the kernel's result is returned whatever the driver
        // does here.
        if (status == FLT_PREOP_SUCCESS_WITH_CALLBACK || status == FLT_PREOP_SYNCHRONIZE) {
            if (!completion) hobix::BugCheck(hobix::kBugVfsRenameNoCompletion, reinterpret_cast<u64>(source.file), 0);
            PostRename(source.file, information, length, result, completion);
        }
        return result;
    }, a1, a2, a3, a4, a5, a6);
}

}  // namespace

hobix::HookEntryPoints VfsRenameEntries() { return hobix::HookHandler<gVfsRenameHolder, VfsRenameBody>::Entries(); }

}  // namespace fltmgr
