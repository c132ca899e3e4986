/*
 * Turns Linux file operations into calls on the driver's handlers. The create calls work on a
 * CallbackContext that carries data, status and completion context from the pre to the post call.
 * The rename calls build fresh records on the stack for each half, so only the completion context
 * links the two. The cleanup calls look up the file's superblock and forward, and PostNotifyChange
 * updates the driver's stream context without building any records.
 */
#include "fltmgr/callbacks/OperationAdapters.h"

#include "fltmgr/callbacks/CallbackRecords.h"
#include "fltmgr/callbacks/CleanupAdapters.h"
#include "fltmgr/callbacks/CreateAdapters.h"
#include "fltmgr/callbacks/DriverEntryPoints.h"
#include "fltmgr/callbacks/ErrnoToNtStatus.h"
#include "fltmgr/contexts/CallbackContext.h"
#include "fltmgr/contexts/FltContext.h"
#include "fltmgr/contexts/FltContextCalls.h"
#include "kernel/KernelFields.h"
#include "runtime/BugCheck.h"
#include "runtime/CpuState.h"
#include "runtime/Log.h"

namespace fltmgr {

u8 gFltDraining;

using namespace records;

namespace {

constexpr u32 kPreFlags = FLTFL_CALLBACK_DATA_IRP_OPERATION;
constexpr u32 kRenameMinor = 10;

}  // namespace

u32 PreCreate(CallbackContext* context) { return PreCreateInline(context); }

// Runs the same inline create path as PreCreate, with the driver handler exchanged through the
// template argument.
u32 PreCreateForContextOnly(CallbackContext* context) {
    return PreCreateInline<FsopPreCreateForContextOnly>(context);
}

u32 PostCreate(CallbackContext* context) { return PostCreateInline(context); }

u32 PostCreateForContextOnly(CallbackContext* context) {
    // Status still holds the pre call's result here. Results 0 and 5 promise a post call, which
    // needs the completion context that the pre call left.
    if ((context->Status == FLT_PREOP_SUCCESS_WITH_CALLBACK || context->Status == FLT_PREOP_SYNCHRONIZE) &&
        !context->CompletionContext) {
        LogWarning("", "PostCreateForContextOnly(): no completionContext, file 0x%px callbackCtx 0x%px result %d\n",
                   context->File, context, context->Result);
        // Clears the pre call's result, so that a 5 (FLT_PREOP_SYNCHRONIZE) is not left behind as
        // the outcome of the create.
        context->Status = 0;
        return 0;
    }
    FLT_RELATED_OBJECTS related;
    create_records::PrepareCreatePost(context, &related, FLTFL_CALLBACK_DATA_IRP_OPERATION);
    // The handler is told of a plain successful open: both fields are set without looking at
    // context->Result.
    context->Data.IoStatus.Status = 0;
    context->Data.IoStatus.Information = FILE_OPENED;
    // The handler's return value replaces the pre call's result in the context, so the pre result
    // can't be read after this.
    context->Status = static_cast<s32>(
        FsopPostCreateForContextOnly(&context->Data, &related, context->CompletionContext, PostHandlerFlags()));
    return static_cast<u32>(context->Status);
}

u32 PreRename(void* file, void* renameInformation, u32 length, void** completionContext) {
    // The records live in this stack frame, so pointers to them end with the call. The rename
    // information is passed on by pointer, not copied here, and must stay valid until the handler
    // returns.
    FLT_CALLBACK_DATA data;
    FLT_IO_PARAMETER_BLOCK iopb;
    FLT_RELATED_OBJECTS related;
    BuildRecords(&data, &iopb, &related, kPreFlags, IRP_MJ_SET_INFORMATION, kRenameMinor, file,
                 SuperBlockOfFile(file));
    iopb.Parameters.SetFileInformation.Length = length;
    iopb.Parameters.SetFileInformation.FileInformationClass = FileRenameInformation;
    iopb.Parameters.SetFileInformation.InfoBuffer = renameInformation;
    return FsopPreSetInformation(&data, &related, completionContext);
}

u32 PostRename(void* file, void* renameInformation, u32 length, s32 result, void* completionContext) {
    if (!completionContext) {
        LogWarning("", "PostRename: no completionContext, file 0x%px\n", file);
        return 0;
    }
    FLT_CALLBACK_DATA data;
    FLT_IO_PARAMETER_BLOCK iopb;
    FLT_RELATED_OBJECTS related;
    // Rebuilds the request from the same arguments as PreRename, because its records are gone;
    // PostFlags turns the pre flags into those of a post call.
    BuildRecords(&data, &iopb, &related, PostFlags(kPreFlags), IRP_MJ_SET_INFORMATION, kRenameMinor, file,
                 SuperBlockOfFile(file));
    iopb.Parameters.SetFileInformation.Length = length;
    iopb.Parameters.SetFileInformation.FileInformationClass = FileRenameInformation;
    iopb.Parameters.SetFileInformation.InfoBuffer = renameInformation;
    // A negative result is an errno, such as -13 for EACCES, and is translated; zero and positive
    // results are reported as status 0.
    data.IoStatus.Status = result < 0 ? ErrnoToNtStatus(result) : 0;
    return FsopPostSetInformation(&data, &related, completionContext, PostHandlerFlags());
}

u32 PreCleanup(void* file, void** completionContext) {
    return PreCleanupOn(file, SuperBlockOfFile(file), completionContext);
}

u32 PostCleanup(void* file, void* completionContext) {
    return PostCleanupOn(file, SuperBlockOfFile(file), completionContext);
}

void CompleteCleanup(void* file) { CompleteCleanupInline(file); }

void PostNotifyChange(void* inode) {
    void* context = nullptr;
    // An inode without a stream context has no state to update, so both a failed lookup and a null
    // context end the call quietly.
    if (GetStreamContextByInode(hobix::inode::SuperBlock(inode), inode, &context) != 0 || !context) return;
    auto* stream = static_cast<VORN_STREAM_CONTEXT_PREFIX*>(context);
    // Atomic because Flags holds other bits as well: a plain read and write back could lose a
    // change another task makes in between.
    __atomic_fetch_and(&stream->Flags, ~VORN_STREAM_FLAG_VERDICT_SEEN, __ATOMIC_ACQ_REL);
    MetamgrMarkStreamModified(stream->StreamMetadata, 0);
    // Gives back the reference taken by the lookup; the stream must not be used after this.
    FltReleaseContext(context);
}

}  // namespace fltmgr
