/*
 * Collects seven offsets into the kernel's mount structures from one of two sources. On kernels
 * without sources, InitNosrcOffsets feeds the first bytes of imported kernel functions to the
 * pattern searches and keeps each result in one file-wide table. Mounts then hands out either that
 * table or the per-kernel constants. On such kernels InitNosrcOffsets has to succeed before the
 * layout is used, because a slot holds kOffsetNotFound until its search succeeds.
 */
#include "MountOffsets.h"

#include "MountOffsetRules.h"
#include "runtime/FaultInjection.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "runtime/Log.h"

namespace hobix {

namespace {

MountLayout gDiscovered = {kOffsetNotFound, kOffsetNotFound, kOffsetNotFound, kOffsetNotFound,
                           kOffsetNotFound, kOffsetNotFound, kOffsetNotFound};


// Test artefact: a mnt_master candidate just outside its range.
const u8 kOutOfRangeMasterLoad[] = {0x48, 0x8b, 0x87, 0x08, 0x01, 0x00, 0x00, 0xc3};  // mov 0x108(%rdi),%rax; ret

CodeBytes KernelCode(KernelImport entry, u32 size) {
    const uptr address = KernelImportTable[entry];
    // An import whose address is 0 gets size 0, so the search is given no bytes to decode.
    return CodeBytes{reinterpret_cast<const u8*>(address), address ? size : 0, address};
}

bool Store(s32& slot, s32 value, const char* failure) {
    // The slot is written on failure too, so it then reads kOffsetNotFound and not an older value.
    slot = value;
    if (value != kOffsetNotFound) return true;
    LogError("", "%s", failure);
    return false;
}

}  // namespace

bool InitNosrcOffsets() {
    CodeBytes master = KernelCode(kKMountDecodeMaster, 64);
    if (FaultSelected(Fault::kMountOffsetNotFound))
        master = CodeBytes{kOutOfRangeMasterLoad, sizeof(kOutOfRangeMasterLoad), 0};
    MountLayout& d = gDiscovered;
    if (!Store(d.mntMaster, FindMntMasterOffset(master), "Unable to get mnt_master offset")) return false;
    if (!Store(d.mntParent, FindMntParentOffset(KernelCode(kKMountDecodeParent, 32)), "Unable to get mnt_parent offset"))
        return false;
    if (!Store(d.mntMountpoint, FindMntMountpointOffset(KernelCode(kKMountDecodeMountpoint, 256)),
               "Unable to get mnt_mountpoint offset"))
        return false;
    if (!Store(d.mnt, FindMntOffset(KernelCode(kKMountDecodeMnt, 256)), "Unable to get mnt offset")) return false;
    // This search takes d.mnt as an input, so it has to come after the one that fills that slot.
    if (!Store(d.mntNs, FindMntNsOffset(KernelCode(kKMountDecodeMntNs, 64), d.mnt), "Unable to get mnt_ns offset"))
        return false;
    if (!Store(d.mntInstance, FindMntInstanceOffset(KernelCode(kKMountDecodeInstance, 128)),
               "Unable to get mnt_instance offset"))
        return false;
    if (!Store(d.nsInum, FindNsInumOffset(KernelCode(kKMountDecodeNsInum, 288), KernelImportTable[kKMountDecodeNsInumCallee]),
               "Unable to get inum offset"))
        return false;
    LogInfo("", "Kernel (nosrc) symbols offsets are initialized\n");
    return true;
}

MountLayout Mounts() {
    if (!KCONST(IsKernelHasSources)) return gDiscovered;
    // These initialisers are positional: their order must stay that of the fields in MountLayout.
    return MountLayout{static_cast<s32>(KCONST(MountMntMaster)),     static_cast<s32>(KCONST(MountMntParent)),
                       static_cast<s32>(KCONST(MountMntMountpoint)), static_cast<s32>(KCONST(MountMnt)),
                       static_cast<s32>(KCONST(MountMntNs)),         static_cast<s32>(KCONST(MountMntInstance)),
                       static_cast<s32>(KCONST(MntNamespaceInum))};
}

const MountLayout& DiscoveredMountOffsets() { return gDiscovered; }

}  // namespace hobix
