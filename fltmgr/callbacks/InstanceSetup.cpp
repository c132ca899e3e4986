/*
 * Gives a superblock its instance context: allocates it, fills the header and the device name
 * behind it, runs the driver's setup steps before and after attaching it, and drops the local
 * reference. Superblocks already present at start come through AttachExistingSuperBlock, which
 * first sorts them by file-system magic. The mount adapters forward to the driver, and the
 * teardown is reported after the dismount.
 */
#include "fltmgr/callbacks/InstanceSetup.h"

#include "fltmgr/callbacks/DriverEntryPoints.h"
#include "fltmgr/contexts/FltContext.h"
#include "fltmgr/contexts/FltContextCalls.h"
#include "fltmgr/contexts/SbContext.h"
#include "kernel/KernelFields.h"
#include "runtime/NtStatus.h"

namespace fltmgr {

namespace {

// Pseudo file systems, the kernel's own mounts and file systems whose
// superblocks the filter has no business with.
constexpr u32 kSkippedMagics[] = {
    0x00000000, 0x62656572, 0x00009FA0, 0x00009FA2, 0xCAFE4A11, 0x0027E0EB, 0x63677270,
    0x6165676C, 0x64626720, 0x74726163, 0x62656570, 0x958458F6, 0x19800202, 0x42494E4D,
    0x73636673, 0xDE5E81E4, 0x50494446, 0x00001CD1, 0x65735546, 0x6E667364, 0x6E736673,
    0x50495045, 0x858458F6, 0x67596969, 0xF97CFF8C, 0x01161970, 0x47504653, 0x534F434B,
    0x09041934, 0x64646178, 0x58202942, 0x00000187, 0x000A5C5F,
};
static_assert(sizeof(kSkippedMagics) / sizeof(kSkippedMagics[0]) == 33, "the skip list has 33 magics");

// 9p, ceph, cifs, nfs, ocfs2, smb, smb2.
constexpr u32 kNetworkMagics[] = {0x01021997, 0x00C36400, 0xFF534D42, 0x00006969, 0x7461636F, 0x0000517B, 0xFE534D42};

constexpr u32 kInstanceTeardownReason = 8;

// Counts the id's characters without a terminator and stops at the field's size, so an id that
// fills the whole field is not read past its end.
u16 DeviceNameLength(const void* superBlock) {
    const char* id = hobix::superblock::Id(superBlock);
    const u64 size = KCONST(SuperBlockIdSize);
    u16 n = 0;
    while (n < size && id[n]) ++n;
    return n;
}

}  // namespace

bool IsSkippedFileSystemMagic(u32 magic) {
    for (u32 skipped : kSkippedMagics)
        if (skipped == magic) return true;
    return false;
}

// A magic outside the network list counts as a disk: 0x00006969 gives 20, while 0x0000EF53 is not
// listed and gives 7.
u64 DeviceTypeOfMagic(u32 magic) {
    for (u32 network : kNetworkMagics)
        if (network == magic) return kDeviceTypeNetworkFileSystem;
    return kDeviceTypeDisk;
}

NTSTATUS InstanceSetup(FLT_RELATED_OBJECTS* related, u32 /*flags*/, u64 deviceType, u32 fileSystemType) {
    void* superBlock = related->Volume;
    const u16 n = DeviceNameLength(superBlock);
    void* context = nullptr;
    // The name shares the allocation with the header: a four-character id asks for 324 bytes. It
    // has no terminator, so readers must go by VolumeName.Length.
    NTSTATUS status = FltAllocateContext(&gFltFilter, FLT_INSTANCE_CONTEXT, kInstanceContextHeaderSize + n, 0, &context);
    if (!NT_SUCCESS(status)) return status;
    auto* header = static_cast<InstanceContextHeader*>(context);
    // Covers the whole 320-byte header, so the driver's fields behind VolumeName are also zero
    // when its setup steps first see them.
    __builtin_memset(context, 0, kInstanceContextHeaderSize + n);
    header->Signature = kInstanceContextSignature;
    header->HeaderSize = kInstanceContextHeaderSize;
    header->VolumeDeviceType = deviceType;
    header->VolumeFilesystemType = fileSystemType;
    header->VolumeName.Length = 0;
    // The capacity and the buffer must be set before RtlCopyString, which copies no more than the
    // destination's MaximumLength and then sets Length.
    header->VolumeName.MaximumLength = n;
    header->VolumeName.Buffer = static_cast<char*>(context) + kInstanceContextHeaderSize;
    STRING id{n, n, const_cast<char*>(hobix::superblock::Id(superBlock))};
    RtlCopyString(&header->VolumeName, &id);

    // These three steps run before the context is attached, so a lookup through the superblock
    // does not find it until they are done.
    VornpInstanceSetupFlags(related, deviceType, fileSystemType, 0, &context);
    VornpInstanceSetupNotify(related, deviceType, &context);
    VornpInstanceSetupPrepareInternalData(related, deviceType, fileSystemType, &context);
    // A context already on the superblock is replaced; the null argument means the old one is not
    // handed back here.
    status = FltSetInstanceContext(superBlock, FLT_SET_CONTEXT_REPLACE_IF_EXISTS, context, nullptr);
    if (!NT_SUCCESS(status)) {
        // The attach failed, so this gives up the reference from the allocation, and the UUID step
        // is not run.
        FltReleaseContext(context);
        return status;
    }
    VornpInstanceSetupComputeUuids(related, deviceType, fileSystemType, &context);
    // Drops only the allocation's reference; the attachment keeps its own, so the context lives on
    // with the superblock.
    FltReleaseContext(context);
    return status;
}

void AttachExistingSuperBlock(void* superBlock) {
    const u32 magic = hobix::superblock::Magic(superBlock);
    // Comes first so that a skipped superblock is left untouched: no claim, no superblock context,
    // no instance context.
    if (IsSkippedFileSystemMagic(magic)) return;
    ClaimSbHole(superBlock);
    if (!GetOrCreateSbContext(superBlock)) return;
    FLT_RELATED_OBJECTS related{};
    related.Size = FLT_RELATED_OBJECTS_SIZE;
    related.Volume = related.Instance = superBlock;
    InstanceSetup(&related, kInstanceSetupAtStart, DeviceTypeOfMagic(magic), kFileSystemTypeOfAdapters);
}

u32 PreMount(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void** completionContext) {
    return FsopPreMount(data, related, completionContext);
}

u32 PostMount(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void* completionContext) {
    return FsopPostMount(data, related, completionContext);
}

// 0 is FLT_PREOP_SUCCESS_WITH_CALLBACK, the result that asks for the post call, where the teardown
// is reported.
u32 PreDismount(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*) { return 0; }

u32 PostDismount(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS* related) {
    VornpInstanceTeardownComplete(related, kInstanceTeardownReason);
    return 0;
}

}  // namespace fltmgr
