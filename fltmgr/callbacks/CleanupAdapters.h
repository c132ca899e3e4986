// The cleanup pair of adapters (OperationAdapters.h says what the adapters
// do), inline: every last close of a filtered file runs both inside the
// release hook's frame. OperationAdapters.cpp builds its out-of-line
// PreCleanup, PostCleanup and CompleteCleanup from these.
#pragma once
#include "fltmgr/callbacks/CallbackRecords.h"
#include "fltmgr/callbacks/DriverEntryPoints.h"
#include "runtime/BugCheck.h"
#include "runtime/Log.h"

namespace fltmgr {

constexpr u32 kCleanupFlags = FLTFL_CALLBACK_DATA_IRP_OPERATION;

inline __attribute__((always_inline)) u32 PreCleanupOn(void* file, void* superBlock, void** completionContext) {
    FLT_CALLBACK_DATA data;
    FLT_IO_PARAMETER_BLOCK iopb;
    FLT_RELATED_OBJECTS related;
    records::BuildRecords(&data, &iopb, &related, kCleanupFlags, IRP_MJ_CLEANUP, 0, file, superBlock);
    return FsopPreCleanup(&data, &related, completionContext);
}

inline __attribute__((always_inline)) u32 PostCleanupOn(void* file, void* superBlock, void* completionContext) {
    if (!completionContext) {
        LogWarning("", "PostCleanup(): no completionContext, file 0x%px\n", file);
        return 0;
    }
    FLT_CALLBACK_DATA data;
    FLT_IO_PARAMETER_BLOCK iopb;
    FLT_RELATED_OBJECTS related;
    records::BuildRecords(&data, &iopb, &related, records::PostFlags(kCleanupFlags), IRP_MJ_CLEANUP, 0, file,
                          superBlock);
    return FsopPostCleanup(&data, &related, completionContext, records::PostHandlerFlags());
}

// Both calls of a last close (OperationAdapters.h: CompleteCleanup), the
// superblock looked up once for both.
inline __attribute__((always_inline)) void CompleteCleanupInline(void* file) {
    void* superBlock = records::SuperBlockOfFile(file);
    void* completion = nullptr;
    const u32 status = PreCleanupOn(file, superBlock, &completion);
    if (status == FLT_PREOP_SUCCESS_WITH_CALLBACK || status == FLT_PREOP_SYNCHRONIZE) {
        if (PostCleanupOn(file, superBlock, completion) != 0)
            hobix::BugCheck(hobix::kBugCleanupPost, reinterpret_cast<u64>(file), 0);
    } else if (status == FLT_PREOP_SUCCESS_NO_CALLBACK) {
        if (completion) hobix::BugCheck(hobix::kBugCleanupNoCallback, reinterpret_cast<u64>(file), 0);
    } else {
        hobix::BugCheck(hobix::kBugCleanupStatus, reinterpret_cast<u64>(file), status);
    }
}

}  // namespace fltmgr
