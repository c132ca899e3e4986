// Offsets of the kernel's private mount structures: the per-kernel constants
// when the installer had the kernel's sources, otherwise the values found by
// decoding kernel code at load time.
#pragma once
#include "runtime/Types.h"

namespace hobix {

struct MountLayout {
    s32 mntMaster;      // struct mount
    s32 mntParent;
    s32 mntMountpoint;
    s32 mnt;            // the embedded struct vfsmount
    s32 mntNs;
    s32 mntInstance;
    s32 nsInum;         // struct mnt_namespace: ns.inum
};

// Runs the seven searches in order; false (after logging which one) when one
// of them finds nothing. Called once at load on kernels without sources.
bool InitNosrcOffsets();

// The layout every reader uses.
MountLayout Mounts();
// The values found at load (not-found until InitNosrcOffsets ran).
const MountLayout& DiscoveredMountOffsets();

}  // namespace hobix
