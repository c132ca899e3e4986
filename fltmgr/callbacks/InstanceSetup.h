// The instance context of a newly seen superblock: the emulation allocates
// it, fills the header below and hands it to the driver's setup steps; the
// driver owns every field after the volume name. Also the mount and dismount
// adapters and the file-system magics that decide what is filtered.
#pragma once
#include "fltmgr/callbacks/MinifilterRecords.h"
#include "kernel/CountedString.h"

namespace fltmgr {

constexpr u16 kInstanceContextSignature = 0xEE02;
constexpr u16 kInstanceContextHeaderSize = 320;
constexpr u64 kDeviceTypeNetworkFileSystem = 20;
constexpr u64 kDeviceTypeDisk = 7;
constexpr u32 kFileSystemTypeOfAdapters = 2;
constexpr u32 kInstanceSetupAtMount = 5;
constexpr u32 kInstanceSetupAtStart = 1;

// The leading fields of the driver's instance context.
struct InstanceContextHeader {
    u16 Signature;
    u16 HeaderSize;
    u64 VolumeDeviceType;
    u32 VolumeFilesystemType;
    u32 Flags;   // the driver's
    u32 Flags2;  // the driver's
    STRING VolumeName;  // buffer at byte 320 of the context
};

// True for the pseudo and special file systems that are never filtered.
bool IsSkippedFileSystemMagic(u32 magic);
// 20 for the network file systems, 7 for the others.
u64 DeviceTypeOfMagic(u32 magic);

// Process context; may sleep. Returns the status of the allocation or of
// the Set; the callers ignore it (the superblock stays without instance
// context).
NTSTATUS InstanceSetup(FLT_RELATED_OBJECTS* related, u32 flags, u64 deviceType, u32 fileSystemType);

// For each superblock present at start (the kernel's walk over all
// superblocks): unless its file system is skipped, claim its hole, attach a
// superblock context and set up its instance context.
void AttachExistingSuperBlock(void* superBlock);

u32 PreMount(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void** completionContext);
u32 PostMount(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void* completionContext);
u32 PreDismount(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related);
// Reports the instance's teardown to the driver (reason 8).
u32 PostDismount(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related);

}  // namespace fltmgr
