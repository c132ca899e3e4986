// The filter manager's context calls on their owners: instance contexts on
// the superblock (Instance) context, stream contexts on the inode context,
// stream-handle contexts on the inode-file context of (inode, file). Instance
// arguments are super_block pointers, FileObject arguments struct file
// pointers. Process context; statuses as the filter manager's.
#pragma once
#include "runtime/Types.h"

namespace fltmgr {

NTSTATUS FltSetInstanceContext(void* instance, u32 operation, void* newContext, void** oldContext);
NTSTATUS FltSetStreamContext(void* instance, void* fileObject, u32 operation, void* newContext, void** oldContext);
NTSTATUS FltSetStreamHandleContext(void* instance, void* fileObject, u32 operation, void* newContext,
                                   void** oldContext);
NTSTATUS FltGetInstanceContext(void* instance, void** context);
NTSTATUS FltGetStreamContext(void* instance, void* fileObject, void** context);
NTSTATUS GetStreamContextByInode(void* instance, void* inode, void** context);
NTSTATUS FltGetStreamHandleContext(void* instance, void* fileObject, void** context);
// False for no file and for character and block devices.
bool FltSupportsStreamContexts(void* fileObject);

}  // namespace fltmgr
