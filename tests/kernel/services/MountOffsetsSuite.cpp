// The offsets found at load against the ones the kernel's own type
// information gives (read by the VM test and passed as
// "<member>:offset:<value>" cases).
#include "KernelTest.h"
#include "SuiteArgs.h"
#include "kernel/MountOffsets.h"
#include "runtime/KernelConstants.h"

namespace {

// Matches each "offset" case to a table row by member name and compares its value with both the
// discovered layout and the layout in use. CheckMember runs per case and reports through the Seen
// that LoadMountOffsets hands it as context. The count kept there lets the load half fail when
// cases are missing, and there is no unload half.
struct Member {
    const char* name;
    s32 hobix::MountLayout::*field;
};

const Member kMembers[] = {
    {"mnt_master", &hobix::MountLayout::mntMaster},   {"mnt_parent", &hobix::MountLayout::mntParent},
    {"mnt_mountpoint", &hobix::MountLayout::mntMountpoint}, {"mnt", &hobix::MountLayout::mnt},
    {"mnt_ns", &hobix::MountLayout::mntNs},           {"mnt_instance", &hobix::MountLayout::mntInstance},
    {"ns_inum", &hobix::MountLayout::nsInum},
};

struct Seen {
    ktest::Report* report;
    // Counts cases whose name is in the table, whether their check passed or not.
    u32 checked;
};

void CheckMember(const ktest::ArgCase& c, void* context) {
    Seen& seen = *static_cast<Seen*>(context);
    for (const Member& m : kMembers) {
        if (!ktest::TextEquals(m.name, c.name)) continue;
        const s64 want = static_cast<s64>(ktest::ParseNumber(c.Field(0)));
        const s32 found = hobix::DiscoveredMountOffsets().*m.field;
        const s32 used = hobix::Mounts().*m.field;
        // Installed with the kernel's sources, the load discovers nothing.
        const bool discovered = KCONST(IsKernelHasSources) != 0 || found == want;
        // With kernel sources the discovered value is ignored, but the one in use must match
        // either way.
        seen.report->Check(discovered && used == want, m.name, "discovered %d, used %d, type information %lld",
                           found, used, want);
        ++seen.checked;
        return;
    }
    seen.report->Check(false, c.name, "unknown member");
}

void LoadMountOffsets(ktest::Report& report) {
    Seen seen = {&report, 0};
    ktest::ForEachArgCase("offset", CheckMember, &seen);
    report.Check(seen.checked == sizeof(kMembers) / sizeof(kMembers[0]), "all_members_compared",
                 "%u of 7 members given", seen.checked);
}

}  // namespace

GAZO_KTEST_SUITE("mounts", LoadMountOffsets, nullptr);
