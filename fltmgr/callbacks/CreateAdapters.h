// The create pair of adapters (OperationAdapters.h says what the adapters
// do), inline: the open of a filtered file runs both inside the
// do_dentry_open hook's frame, so that it makes no calls beyond the driver's
// two and the kernel's open. OperationAdapters.cpp builds its out-of-line
// PreCreate and PostCreate, for the rarer create paths, from these.
#pragma once
#include "fltmgr/callbacks/CallbackRecords.h"
#include "fltmgr/callbacks/CreateParameters.h"
#include "fltmgr/callbacks/DriverEntryPoints.h"
#include "fltmgr/callbacks/ErrnoToNtStatus.h"
#include "fltmgr/contexts/CallbackContext.h"
#include "runtime/Log.h"

namespace fltmgr {

namespace create_records {

constexpr u32 kPreFlags = FLTFL_CALLBACK_DATA_IRP_OPERATION;
constexpr u16 kNormalFileAttributes = 0x80;
constexpr u16 kShareAll = 7;
constexpr s32 kAccessDenied = -13;

inline __attribute__((always_inline)) void FillCreateParameters(CallbackContext* context) {
    const CreateParameters p = CreateParametersFromOpenFlags(context->OpenFlags);
    FLT_PARAMETERS& params = context->Iopb.Parameters;
    records::ZeroRecord(&context->Security);
    context->Security.DesiredAccess = p.DesiredAccess;
    params.Create.SecurityContext = &context->Security;
    params.Create.Options = p.Options;
    params.Create.FileAttributes = kNormalFileAttributes;
    params.Create.ShareAccess = kShareAll;
    context->Iopb.OperationFlags = p.OperationFlags;
}

// Refreshes the records for a post call: the real file may have replaced the
// synthetic one since the pre call.
inline __attribute__((always_inline)) void PrepareCreatePost(CallbackContext* context, FLT_RELATED_OBJECTS* related,
                                                             u32 flags) {
    FLT_CALLBACK_DATA& data = context->Data;
    data.Flags = records::PostFlags(flags);
    data.Thread = hobix::CurrentTask();
    data.Iopb = &context->Iopb;
    data.RequestorMode = records::kUserMode;
    context->Iopb.MajorFunction = IRP_MJ_CREATE;
    context->Iopb.TargetFileObject = context->File;
    context->Iopb.TargetInstance = context->SuperBlock;
    records::ZeroRecord(related);
    related->Size = FLT_RELATED_OBJECTS_SIZE;
    related->Volume = related->Instance = context->SuperBlock;
    related->FileObject = context->File;
}

}  // namespace create_records

// The handler is a template argument: a direct call, not one through a
// pointer. The status is stored in the context and returned.
template <u32 (*Handler)(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void**) = FsopPreCreate>
inline __attribute__((always_inline)) u32 PreCreateInline(CallbackContext* context) {
    FLT_RELATED_OBJECTS related;
    records::BuildRecords(&context->Data, &context->Iopb, &related, create_records::kPreFlags, IRP_MJ_CREATE, 0,
                          context->File, context->SuperBlock);
    create_records::FillCreateParameters(context);
    context->Status = static_cast<s32>(Handler(&context->Data, &related, &context->CompletionContext));
    return static_cast<u32>(context->Status);
}

// Turns the context's successful result into -13 (EACCES) when the driver
// left a failure status.
inline __attribute__((always_inline)) u32 PostCreateInline(CallbackContext* context) {
    if (!context->CompletionContext) {
        LogWarning("", "PostCreate(): no completionContext, file 0x%px callbackCtx 0x%px result %d\n", context->File,
                   context, context->Result);
        context->Status = 0;
        return 0;
    }
    u32 flags = FLTFL_CALLBACK_DATA_IRP_OPERATION;
    if (context->State & kCallbackFinishedByVfsCreate) flags |= FLTFL_CALLBACK_DATA_GENERATED_IO;
    FLT_RELATED_OBJECTS related;
    create_records::PrepareCreatePost(context, &related, flags);
    const bool createPath = (context->State & kCallbackCreatePath) != 0;
    if (createPath) create_records::FillCreateParameters(context);
    IO_STATUS_BLOCK& io = context->Data.IoStatus;
    if (context->Result < 0) {
        io.Status = ErrnoToNtStatus(context->Result);
        io.Information = 0;
    } else {
        io.Status = 0;
        io.Information = CreateInformationOnSuccess(context->OpenFlags, createPath);
    }
    context->Status = static_cast<s32>(
        FsopPostCreate(&context->Data, &related, context->CompletionContext, records::PostHandlerFlags()));
    if (context->Result == 0 && io.Status < 0) context->Result = create_records::kAccessDenied;
    return static_cast<u32>(context->Status);
}

}  // namespace fltmgr
