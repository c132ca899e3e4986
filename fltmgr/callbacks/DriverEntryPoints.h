// The driver's entry points that the emulation calls directly (no callback
// registration): context cleanup routines and operation handlers. The driver
// defines them; until it exists, only the test artefact links the emulation,
// with its test driver behind these same names.
#pragma once
#include "fltmgr/callbacks/MinifilterRecords.h"

extern "C" {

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

}  // extern "C"
