// Filter-manager calls on files that the driver makes: reads from kernel
// space, and set-information (renames are never re-issued). Instance
// arguments are super_block pointers, FileObject arguments struct file
// pointers.
#pragma once
#include "runtime/Types.h"

namespace fltmgr {

// Process context; may sleep. Reads at *byteOffset (0 when NULL) and leaves
// both *byteOffset and the file's own position as they were. Flags are not
// examined. 0, or 0xC0000010 (logged) for a NULL buffer or a read error.
NTSTATUS FltReadFile(void* instance, void* fileObject, s64* byteOffset, u32 length, void* buffer, u32 flags,
                     u32* bytesRead);

// NULL Instance 0xC00000EF, FileObject 0xC00000F0, information 0xC00000F1;
// rename (class 10) 0xC0000004 for every length, any other class 0xC0000002.
NTSTATUS FltSetInformationFile(void* instance, void* fileObject, void* information, u32 length,
                               u32 informationClass);

}  // namespace fltmgr
