// Linux open flags as the create parameters of a minifilter create: desired
// access, disposition and options, operation flags, and the Information a
// successful create reports.
#pragma once
#include "fltmgr/callbacks/MinifilterRecords.h"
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

// The minifilter's access, option and operation-flag bits these use.
namespace create_parameters {

// FILE_READ_DATA, FILE_WRITE_DATA, both; access mode 3 asks for no data access.
constexpr u32 kAccessByMode[4] = {0x1, 0x2, 0x3, 0x0};
constexpr u32 kAccessAppendData = 0x4;
constexpr u32 kAccessExecute = 0x20;

constexpr u32 kOptionWriteThrough = 0x2;
constexpr u32 kOptionSequentialOnly = 0x8;
constexpr u32 kOptionSynchronousIo = 0x20;
constexpr u32 kOptionOpenByFileId = 0x80;
constexpr u32 kOptionDirectoryFile = 0x1;
constexpr u32 kOptionDeleteOnClose = 0x1000;

constexpr u8 kOperationFlagsStrict = 8;

inline u32 DispositionForCreate(u32 openFlags) {
    if (openFlags & kOpenExclusive) return FILE_CREATE;
    if (openFlags & kOpenTruncate) return FILE_OVERWRITE_IF;
    return FILE_OPEN_IF;
}

}  // namespace create_parameters

// Pure; any context. Inline, as the next one: every filtered open computes
// them.
inline __attribute__((always_inline)) CreateParameters CreateParametersFromOpenFlags(u32 openFlags) {
    using namespace create_parameters;
    CreateParameters result{};
    result.DesiredAccess = kAccessByMode[openFlags & kOpenAccessMode];
    if (openFlags & kOpenAppend) result.DesiredAccess |= kAccessAppendData;
    if (openFlags & kOpenExec) result.DesiredAccess |= kAccessExecute;

    u32 options = 0;
    if (openFlags & kOpenDirect) options |= kOptionWriteThrough;
    if (openFlags & (kOpenDataSync | kOpenFullSync)) options |= kOptionSequentialOnly;
    if (!(openFlags & kOpenNonBlock)) options |= kOptionSynchronousIo;
    if (openFlags & kOpenPath) options |= kOptionOpenByFileId;
    if ((openFlags & kOpenDirectory) && !(openFlags & kOpenTempFile)) options |= kOptionDirectoryFile;
    if (openFlags & kOpenTempFile) options |= kOptionDeleteOnClose;

    u32 disposition;
    bool exclusiveCreate = false;
    if (openFlags & kOpenTempFile) {
        if (openFlags & kOpenCreate) {
            disposition = DispositionForCreate(openFlags);
            exclusiveCreate = (openFlags & kOpenExclusive) != 0;
        } else {
            disposition = FILE_CREATE;
        }
    } else if (openFlags & kOpenCreate) {
        disposition = DispositionForCreate(openFlags);
        exclusiveCreate = (openFlags & kOpenExclusive) != 0;
    } else {
        disposition = (openFlags & kOpenTruncate) ? FILE_OVERWRITE : FILE_OPEN;
    }
    result.Options = (disposition << 24) | options;
    result.OperationFlags = ((openFlags & kOpenNoFollow) || exclusiveCreate) ? kOperationFlagsStrict : 0;
    return result;
}

// IoStatus.Information of a successful create: created for a create-path
// context (the file came from vfs_create) and for a temporary file,
// overwritten with O_TRUNC, opened otherwise.
inline u64 CreateInformationOnSuccess(u32 openFlags, bool createPath) {
    if (createPath || (openFlags & kOpenTempFile)) return FILE_CREATED;
    if (openFlags & kOpenTruncate) return FILE_OVERWRITTEN;
    return FILE_OPENED;
}

}  // namespace fltmgr
