// Linux open flags as the create parameters of a minifilter create: desired
// access, disposition and options, operation flags, and the Information a
// successful create reports.
#pragma once
#include "runtime/Types.h"

namespace fltmgr {

// The kernel's open-flag bits used here (x86-64 values).
constexpr u32 kOpenAccessMode = 0x3;
constexpr u32 kOpenExec = 0x20;  // __FMODE_EXEC as the open flags carry it
constexpr u32 kOpenCreate = 0x40;
constexpr u32 kOpenExclusive = 0x80;
constexpr u32 kOpenTruncate = 0x200;
constexpr u32 kOpenAppend = 0x400;
constexpr u32 kOpenNonBlock = 0x800;
constexpr u32 kOpenDataSync = 0x1000;
constexpr u32 kOpenDirect = 0x4000;
constexpr u32 kOpenDirectory = 0x10000;
constexpr u32 kOpenNoFollow = 0x20000;
constexpr u32 kOpenFullSync = 0x100000;
constexpr u32 kOpenPath = 0x200000;
constexpr u32 kOpenTempFile = 0x400000;  // __O_TMPFILE; O_TMPFILE adds O_DIRECTORY

struct CreateParameters {
    u32 DesiredAccess;
    u32 Options;  // disposition << 24 | option bits
    u8 OperationFlags;
};

// Pure; any context.
CreateParameters CreateParametersFromOpenFlags(u32 openFlags);

// IoStatus.Information of a successful create: created for a create-path
// context (the file came from vfs_create) and for a temporary file,
// overwritten with O_TRUNC, opened otherwise.
u64 CreateInformationOnSuccess(u32 openFlags, bool createPath);

}  // namespace fltmgr
