/*
 * Folds open-flag bits into the access mask, packed options and operation-flags byte of a create
 * request, and picks the Information value that a successful create reports. Both functions work
 * from their arguments alone, so they keep no state and report no failure.
 */
#include "fltmgr/callbacks/CreateParameters.h"

#include "fltmgr/callbacks/MinifilterRecords.h"

namespace fltmgr {

namespace {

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

// Exclusive is tested first, so flags 0x280 (exclusive and truncate) give FILE_CREATE. Reached
// only when kOpenCreate is set.
u32 DispositionForCreate(u32 openFlags) {
    if (openFlags & kOpenExclusive) return FILE_CREATE;
    if (openFlags & kOpenTruncate) return FILE_OVERWRITE_IF;
    return FILE_OPEN_IF;
}

}  // namespace

CreateParameters CreateParametersFromOpenFlags(u32 openFlags) {
    CreateParameters result{};
    result.DesiredAccess = kAccessByMode[openFlags & kOpenAccessMode];
    if (openFlags & kOpenAppend) result.DesiredAccess |= kAccessAppendData;
    if (openFlags & kOpenExec) result.DesiredAccess |= kAccessExecute;

    u32 options = 0;
    if (openFlags & kOpenDirect) options |= kOptionWriteThrough;
    if (openFlags & (kOpenDataSync | kOpenFullSync)) options |= kOptionSequentialOnly;
    if (!(openFlags & kOpenNonBlock)) options |= kOptionSynchronousIo;
    if (openFlags & kOpenPath) options |= kOptionOpenByFileId;
    // O_TMPFILE carries the directory bit too; without the second test a temporary file would be
    // marked as a directory open.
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
    // Flags 0x241 (write-only, create, truncate) put FILE_OVERWRITE_IF, 5, in the top byte above
    // the synchronous bit: 0x05000020.
    result.Options = (disposition << 24) | options;
    // Exclusive counts only together with kOpenCreate: 0x80 alone leaves the byte 0.
    result.OperationFlags = ((openFlags & kOpenNoFollow) || exclusiveCreate) ? kOperationFlagsStrict : 0;
    return result;
}

u64 CreateInformationOnSuccess(u32 openFlags, bool createPath) {
    // Tested before truncate, so a new file reports FILE_CREATED even with 0x200 set.
    if (createPath || (openFlags & kOpenTempFile)) return FILE_CREATED;
    if (openFlags & kOpenTruncate) return FILE_OVERWRITTEN;
    return FILE_OPENED;
}

}  // namespace fltmgr
