// Superblocks and inodes: a new mount gets its superblock context and instance
// context (the driver may refuse the mount), the dismount is reported when the
// superblock really goes away, and the contexts are torn down with the
// kernel's objects.
#include "fltmgr/callbacks/InstanceSetup.h"
#include "fltmgr/contexts/InodeContext.h"
#include "fltmgr/contexts/SbContext.h"
#include "fltmgr/hooks/FsHookHolders.h"
#include "fltmgr/hooks/FsHooks.h"
#include "hooks/HookBoundary.h"
#include "hooks/HookHandler.h"
#include "kernel/KernelFields.h"
#include "runtime/Log.h"

namespace fltmgr {

namespace {

using hobix::HookBoundary;

constexpr int kMountRefused = -1;  // -EPERM

void InitVolumeRecords(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void* superBlock) {
    __builtin_memset(data, 0, sizeof(*data));
    __builtin_memset(related, 0, sizeof(*related));
    related->Size = FLT_RELATED_OBJECTS_SIZE;
    related->Volume = related->Instance = superBlock;
}

// The hole of these kernels is a member that file systems on MTD devices set
// while they fill the superblock, so it is claimed once the mount succeeded
// (SecuritySbKernMount) and not at allocation.
int SecuritySbAllocBody(void* superBlock) noexcept {
    return HookBoundary<int>(gSecuritySbAllocHolder, [&](auto& original) -> int {
        GlobalRundownReference consumers(&gConsumersRundown);
        return original(superBlock);
    }, superBlock);
}

int SecuritySbKernMountBody(void* superBlock, uptr flags, uptr data) noexcept {
    return HookBoundary<int>(gSecuritySbKernMountHolder, [&](auto& original) -> int {
        GlobalRundownReference consumers(&gConsumersRundown);
        if (!consumers.Held()) return original(superBlock, flags, data);
        if (!superBlock) return original(superBlock, flags, data);
        FLT_CALLBACK_DATA callbackData;
        FLT_RELATED_OBJECTS related;
        InitVolumeRecords(&callbackData, &related, superBlock);
        void* completion = nullptr;
        const u32 status = PreMount(&callbackData, &related, &completion);
        if (status == FLT_PREOP_COMPLETE) {
            LogWarning("", "fltmgr: Mounting of sb 0x%px <%s> has been blocked!\n", superBlock,
                       hobix::superblock::Id(superBlock));
            return kMountRefused;
        }
        const int result = original(superBlock, flags, data);
        if (status == FLT_PREOP_SUCCESS_WITH_CALLBACK) PostMount(&callbackData, &related, completion);
        if (result != 0) return result;
        const u32 magic = hobix::superblock::Magic(superBlock);
        if (IsSkippedFileSystemMagic(magic)) return 0;
        ClaimSbHole(superBlock);
        if (GetOrCreateSbContext(superBlock)) {
            FLT_RELATED_OBJECTS setup;
            InitVolumeRecords(&callbackData, &setup, superBlock);
            InstanceSetup(&setup, kInstanceSetupAtMount, DeviceTypeOfMagic(magic), kFileSystemTypeOfAdapters);
        }
        return 0;
    }, superBlock, flags, data);
}

// The permission check of an unmount: it may still fail (EBUSY) or detach
// only one of several mounts, so only the pre call is made here.
int SecuritySbUmountBody(void* vfsmount, int flags) noexcept {
    return HookBoundary<int>(gSecuritySbUmountHolder, [&](auto& original) -> int {
        GlobalRundownReference teardown(&gSbTeardownRundown);
        void* superBlock =
            vfsmount ? hobix::ReadField<void*>(vfsmount, KCONST(VfsmountMntSb)) : nullptr;
        if (!teardown.Held() || !superBlock) return original(vfsmount, flags);
        FLT_CALLBACK_DATA data;
        FLT_RELATED_OBJECTS related;
        InitVolumeRecords(&data, &related, superBlock);
        PreDismount(&data, &related);
        return original(vfsmount, flags);
    }, vfsmount, flags);
}

// The kernel frees a superblock under its superblock-list spin lock, where
// the teardown (push locks, the driver's cleanup routines) must not run: it
// ran at the superblock's shutdown already, so here a context still present
// is only reported (from the hole alone: the stop may be freeing it).
void SecuritySbFreeBody(void* superBlock) noexcept {
    HookBoundary<void>(gSecuritySbFreeHolder, [&](auto& original) {
        GlobalRundownReference teardown(&gSbTeardownRundown);
        if (teardown.Held() && SbHoleNamesContext(superBlock))
            LogError("", "fltmgr: sb 0x%px <%s> is freed with its context\n", superBlock,
                     hobix::superblock::Id(superBlock));
        original(superBlock);
    }, superBlock);
}

// The superblock really goes away (its last mount is gone, its inodes are
// evicted): the driver sees the dismount and the contexts are torn down, in
// process context with the superblock still intact. The stop's clean-up may
// tear the same context down meanwhile (it does not wait for this hook's
// rundown first): the context is held by a reference taken under the
// context lock, never read bare.
void GenericShutdownSuperBody(void* superBlock) noexcept {
    HookBoundary<void>(gSbShutdownHolder, [&](auto& original) {
        GlobalRundownReference teardown(&gSbTeardownRundown);
        SbContext* context = teardown.Held() ? ReferenceSbContext(superBlock) : nullptr;
        if (context) {
            original(superBlock);
            FLT_CALLBACK_DATA data;
            FLT_RELATED_OBJECTS related;
            InitVolumeRecords(&data, &related, superBlock);
            PostDismount(&data, &related);
            TeardownSbContext(context);
            return;
        }
        original(superBlock);
    }, superBlock);
}

void DestroyInodeBody(void* inode) noexcept {
    HookBoundary<void>(gDestroyInodeHolder, [&](auto& original) {
        GlobalRundownReference teardown(&gSbTeardownRundown);
        if (teardown.Held()) DestroyInodeContextForInode(inode);
        original(inode);
    }, inode);
}

}  // namespace

hobix::HookEntryPoints SecuritySbAllocEntries() {
    return hobix::HookHandler<gSecuritySbAllocHolder, SecuritySbAllocBody>::Entries();
}
hobix::HookEntryPoints SecuritySbKernMountEntries() {
    return hobix::HookHandler<gSecuritySbKernMountHolder, SecuritySbKernMountBody>::Entries();
}
hobix::HookEntryPoints SecuritySbUmountEntries() {
    return hobix::HookHandler<gSecuritySbUmountHolder, SecuritySbUmountBody>::Entries();
}
hobix::HookEntryPoints SecuritySbFreeEntries() {
    return hobix::HookHandler<gSecuritySbFreeHolder, SecuritySbFreeBody>::Entries();
}
hobix::HookEntryPoints SbShutdownEntries() {
    return hobix::HookHandler<gSbShutdownHolder, GenericShutdownSuperBody>::Entries();
}
hobix::HookEntryPoints DestroyInodeEntries() {
    return hobix::HookHandler<gDestroyInodeHolder, DestroyInodeBody>::Entries();
}

}  // namespace fltmgr
