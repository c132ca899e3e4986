// The driver's entry points that the emulation calls directly (no callback
// registration): context cleanup routines and operation handlers. The driver
// defines them; until it exists, only the test artefact links the emulation,
// with its test driver behind these same names.
#pragma once
#include "fltmgr/callbacks/MinifilterRecords.h"
#include "kernel/PushLock.h"

extern "C" {

// The leading fields of the driver's stream context that the emulation's
// attribute-change post call uses.
typedef struct _VORN_STREAM_CONTEXT_PREFIX {
    u16 Signature;
    u16 Size;
    u32 Flags;  // atomic
    PushLock Lock;
    u32 NameGeneration;
    void* InstanceContext;
    u64 LastWriterId;
    void* LastWriterHandle;
    u32 WritesInFlight;
    void* StreamMetadata;
} VORN_STREAM_CONTEXT_PREFIX;
#define VORN_STREAM_FLAG_VERDICT_SEEN 0x20000u

// The metadata manager: a file's content or attributes changed.
void MetamgrMarkStreamModified(void* streamMetadata, u32 flags);

void VornpInstanceContextCleanup(void* context, u16 contextType);
void VornpStreamContextCleanup(void* context, u16 contextType);
void VornpStreamHandleContextCleanup(void* context, u16 contextType);

// Operation handlers: pre handlers return FLT_PREOP_*, post handlers 0.
// They run in the task of the operation, possibly under the VFS locks the
// hooked function holds (the parent directory's lock on a create, the rename
// locks on a rename).
u32 FsopPreCreate(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void** completionContext);
u32 FsopPostCreate(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void* completionContext, u32 flags);
u32 FsopPreCreateForContextOnly(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void** completionContext);
u32 FsopPostCreateForContextOnly(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void* completionContext,
                                 u32 flags);
u32 FsopPreWrite(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void** completionContext);
u32 FsopPostWrite(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void* completionContext, u32 flags);
u32 FsopPreSetInformation(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void** completionContext);
u32 FsopPostSetInformation(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void* completionContext,
                           u32 flags);
u32 FsopPreCleanup(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void** completionContext);
u32 FsopPostCleanup(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void* completionContext, u32 flags);
u32 FsopPreMount(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void** completionContext);
u32 FsopPostMount(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void* completionContext);

// Instance setup and teardown: the driver's steps on a new instance context
// (the context argument points at the caller's context pointer).
NTSTATUS VornpInstanceSetupFlags(FLT_RELATED_OBJECTS* related, u64 deviceType, u32 fileSystemType, u8 automatic,
                                 void** context);
NTSTATUS VornpInstanceSetupNotify(FLT_RELATED_OBJECTS* related, u64 deviceType, void** context);
NTSTATUS VornpInstanceSetupPrepareInternalData(FLT_RELATED_OBJECTS* related, u64 deviceType, u32 fileSystemType,
                                               void** context);
NTSTATUS VornpInstanceSetupComputeUuids(FLT_RELATED_OBJECTS* related, u64 deviceType, u32 fileSystemType,
                                        void** context);
void VornpInstanceTeardownComplete(FLT_RELATED_OBJECTS* related, u32 reason);

}  // extern "C"
