// What a rename hands the driver's set-information handler: the Windows
// FILE_RENAME_INFORMATION layout whose RootDirectory points at the target's
// identity, and that identity.
#pragma once
#include "fltmgr/callbacks/SuperBlockId.h"

namespace fltmgr {

constexpr u32 kRenameReplaceIfExists = 1;
constexpr u32 kRenameExchangeFlag = 0x80000000u;
constexpr u32 kRenameTargetRelativePath = 2;
constexpr u32 kRenameNoFileHandle = 0xFF;
constexpr u32 kRenameInformationHeader = 20;

struct RenameTargetIdentity {
    u32 Kind;  // kRenameTargetRelativePath
    u32 Zero;
    SuperBlockId Instance;  // of the target's superblock
    u32 FileHandleType;     // kRenameNoFileHandle
    // The file-handle words: none here.
    u32* FileHandleWords;
    u32 FileHandleWordCount;
    u32 FileHandleWordCapacity;
    u64 MountNamespaceId;
    u64 InodeNumber;  // the source's when source and target share the superblock, else 0
    u32 Generation;   // likewise, else 0xFFFFFFFF
    u32 RelativeLength;
};

struct RenameInformation {
    u32 Flags;  // kRenameReplaceIfExists, 0, or kRenameExchangeFlag (then 4 bytes of padding)
    RenameTargetIdentity* RootDirectory;
    u32 FileNameLength;  // bytes
    char FileName[1];    // UTF-8, no terminator
};
static_assert(__builtin_offsetof(RenameInformation, FileName) == kRenameInformationHeader,
              "the information's header is 20 bytes");

}  // namespace fltmgr
