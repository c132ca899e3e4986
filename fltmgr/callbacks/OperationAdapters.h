// Per-operation adapters: each builds the minifilter callback data of one
// Linux file operation and calls one driver handler directly. They run in
// the task of the operation, take no lock and never fail the operation
// themselves (a missing completion context on a post call is logged and the
// post call skipped).
#pragma once
#include "fltmgr/callbacks/MinifilterRecords.h"

namespace fltmgr {

struct CallbackContext;

// Set while the emulation drains its callers out of the hooks at stop; post
// calls then carry FLTFL_CALLBACK_DATA_DRAINING and FLTFL_POST_OPERATION_DRAINING.
extern u8 gFltDraining;

// The create path: status stored in the context and returned.
u32 PreCreate(CallbackContext* context);
u32 PreCreateForContextOnly(CallbackContext* context);
// Turns the context's successful result into -13 (EACCES) when the driver
// left a failure status.
u32 PostCreate(CallbackContext* context);
u32 PostCreateForContextOnly(CallbackContext* context);

// The write pair: WriteAdapters.h (inline in the write hooks).
u32 PreRename(void* file, void* renameInformation, u32 length, void** completionContext);
u32 PostRename(void* file, void* renameInformation, u32 length, s32 result, void* completionContext);
u32 PreCleanup(void* file, void** completionContext);
// After a successful attribute change of the inode: the driver's stream
// context (if any) is marked modified.
void PostNotifyChange(void* inode);
u32 PostCleanup(void* file, void* completionContext);
// The cleanup pair (pre and post) of a file's last close; also run on the
// synthetic file of a create that vfs_create finished. A completed pre call
// or a failing post call is a bug check.
void CompleteCleanup(void* file);

}  // namespace fltmgr
