// Filter-manager calls for file information: basic (class 4), standard (5)
// and internal (6) information of an open file, and the stat information of
// a create's completion. Process context (the kernel's attribute query may
// sleep); statuses as the filter manager's.
#pragma once
#include "fltmgr/callbacks/MinifilterRecords.h"

namespace fltmgr {

struct FILE_BASIC_INFORMATION {
    s64 CreationTime;
    s64 LastAccessTime;
    s64 LastWriteTime;
    s64 ChangeTime;
    u32 FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40, "Windows layout");

struct FILE_STANDARD_INFORMATION {
    s64 AllocationSize;
    s64 EndOfFile;
    u32 NumberOfLinks;
    u8 DeletePending;
    u8 Directory;
};
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24, "Windows layout");

struct FILE_STAT_INFORMATION {
    s64 FileId;
    s64 CreationTime;
    s64 LastAccessTime;
    s64 LastWriteTime;
    s64 ChangeTime;
    s64 AllocationSize;
    s64 EndOfFile;
    u32 FileAttributes;
    u32 ReparseTag;
    u32 NumberOfLinks;
    u32 EffectiveAccess;
};
static_assert(sizeof(FILE_STAT_INFORMATION) == 72, "Windows layout");

constexpr u32 kFileBasicInformation = 4;
constexpr u32 kFileStandardInformation = 5;
constexpr u32 kFileInternalInformation = 6;

// Pure: a kernel time as 100-ns units since 1601, and the Windows attributes
// of an inode mode (statxAttributes for the types without their own).
s64 WindowsTimeOf(s64 seconds, s64 nanoseconds);
u32 FileAttributesOf(u32 mode, u32 statxAttributes);

NTSTATUS FltQueryInformationFile(void* instance, void* fileObject, void* buffer, u32 length, u32 informationClass,
                                 u32* returned);
// NULL unless the data is a create's, InfoClass 1 and the file has an inode.
void* FltRetrieveFileInfoOnCreateCompletion(void* buffer, FLT_CALLBACK_DATA* data, u32 infoClass, u32* size);

}  // namespace fltmgr
