// The write pair of adapters (OperationAdapters.h says what the adapters
// do), inline: each filtered write runs both inside the write hook's frame.
#pragma once
#include "fltmgr/callbacks/CallbackRecords.h"
#include "fltmgr/callbacks/DriverEntryPoints.h"
#include "fltmgr/callbacks/ErrnoToNtStatus.h"
#include "runtime/Log.h"

namespace fltmgr {

// Both adapters start from these two flags, and PostWrite passes them through records::PostFlags
// first.
constexpr u32 kWriteFlags = FLTFL_CALLBACK_DATA_IRP_OPERATION | FLTFL_CALLBACK_DATA_SYSTEM_BUFFER;

// Fills the three records on this frame and returns what FsopPreWrite returns. The pointers given
// to it die with the frame, and whatever it leaves in completionContext has to be handed to
// PostWrite for the same write.
inline __attribute__((always_inline)) u32 PreWrite(void* file, void* buffer, u32 length, s64* offset,
                                                    void** completionContext) {
    FLT_CALLBACK_DATA data;
    FLT_IO_PARAMETER_BLOCK iopb;
    FLT_RELATED_OBJECTS related;
    records::BuildRecords(&data, &iopb, &related, kWriteFlags, IRP_MJ_WRITE, 0, file,
                          records::SuperBlockOfFile(file));
    iopb.Parameters.Write.Length = length;
    // A null offset pointer is reported as byte offset 0.
    iopb.Parameters.Write.ByteOffset = offset ? *offset : 0;
    iopb.Parameters.Write.WriteBuffer = buffer;
    return FsopPreWrite(&data, &related, completionContext);
}

inline __attribute__((always_inline)) u32 PostWrite(void* file, void* buffer, u32 length, s64* offset, s64 result,
                                                     void* completionContext) {
    // Without a context there is nothing to pair with the pre call, so the post handler is skipped
    // and 0 returned.
    if (!completionContext) {
        LogWarning("", "PostWrite(): no completionContext, file 0x%px size %ld\n", file, static_cast<long>(result));
        return 0;
    }
    FLT_CALLBACK_DATA data;
    FLT_IO_PARAMETER_BLOCK iopb;
    FLT_RELATED_OBJECTS related;
    // Built afresh, as the records of PreWrite were locals of that call.
    records::BuildRecords(&data, &iopb, &related, records::PostFlags(kWriteFlags), IRP_MJ_WRITE, 0, file,
                          records::SuperBlockOfFile(file));
    iopb.Parameters.Write.Length = length;
    iopb.Parameters.Write.ByteOffset = offset ? *offset : 0;
    iopb.Parameters.Write.WriteBuffer = buffer;
    // The result fills one of two fields: 4096 goes to Information as the byte count, while -5
    // goes to Status through ErrnoToNtStatus.
    if (result < 0)
        data.IoStatus.Status = ErrnoToNtStatus(static_cast<s32>(result));
    else
        data.IoStatus.Information = static_cast<u64>(result);
    return FsopPostWrite(&data, &related, completionContext, records::PostHandlerFlags());
}

}  // namespace fltmgr
