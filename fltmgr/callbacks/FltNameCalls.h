// Filter-manager calls for names: the volume's name, the requestor process,
// directories, and file-name records. Volumes and instances are super_block
// pointers, file objects struct file pointers. Process context (name lookups
// walk paths and may sleep); statuses as the filter manager's.
#pragma once
#include "fltmgr/callbacks/MinifilterRecords.h"
#include "kernel/CountedString.h"

namespace fltmgr {

struct FLT_FILE_NAME_INFORMATION {
    u16 Size;  // 120
    u16 NamesParsed;
    u32 Format;  // 1: normalized
    STRING Name;  // the full path; the bytes follow the record
    STRING Volume;  // the same counted string as Name
    STRING Share;
    STRING Extension;
    STRING Stream;
    STRING FinalComponent;
    STRING ParentDir;
    u32 ReferenceCount;
};
static_assert(sizeof(FLT_FILE_NAME_INFORMATION) == 128 && __builtin_offsetof(FLT_FILE_NAME_INFORMATION, ReferenceCount) == 120,
              "the record's Size counts the seven strings");

// 0xC000000D for no volume or neither output; 0xC0000287 before the
// emulation started; 0xC0000023 (with *needed) when the name does not fit.
NTSTATUS FltGetVolumeName(void* volume, STRING* name, u32* needed);
// The tgid of the data's thread, else of the current task.
u32 FltGetRequestorProcessId(const FLT_CALLBACK_DATA* data);
NTSTATUS FltIsDirectory(void* fileObject, void* instance, u8* isDirectory);
// A new record (reference 1) with the target file's full path.
NTSTATUS FltGetFileNameInformation(FLT_CALLBACK_DATA* data, u32 nameOptions, FLT_FILE_NAME_INFORMATION** out);
void FltReferenceFileNameInformation(FLT_FILE_NAME_INFORMATION* record);
void FltReleaseFileNameInformation(FLT_FILE_NAME_INFORMATION* record);
NTSTATUS FltParseFileNameInformation(FLT_FILE_NAME_INFORMATION* record);
NTSTATUS FltParseFileName(const STRING* name, STRING* extension, STRING* stream, STRING* finalComponent);
NTSTATUS FltGetFileNameInformationUnsafe(void* fileObject, void* instance, u32 nameOptions,
                                         FLT_FILE_NAME_INFORMATION** out);
NTSTATUS FltObjectReference(void* object);
void FltObjectDereference(void* object);
// Pool types 0, 2, 4 and 6 never sleep; the block is zeroed; the tag is not used.
void* FltAllocatePoolAlignedWithTag(void* instance, u32 poolType, u64 size, u32 tag);
void FltFreePoolAlignedWithTag(void* instance, void* block, u32 tag);

}  // namespace fltmgr
