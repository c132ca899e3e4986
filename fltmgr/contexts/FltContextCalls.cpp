/*
 * Turns an instance, file or inode argument into the owner context that embeds the slot, then
 * leaves the work to the slot functions. The set calls create a missing owner; the get calls only
 * look one up, so a query never allocates an owner. A context returned by a get call carries a
 * reference that the caller must release.
 */
#include "fltmgr/contexts/FltContextCalls.h"

#include "fltmgr/contexts/FltContext.h"
#include "fltmgr/contexts/InodeContext.h"
#include "fltmgr/contexts/SbContext.h"
#include "kernel/KernelFields.h"
#include "runtime/NtStatus.h"

namespace fltmgr {

namespace {

// The new context is checked before the owner, so a NULL or wrongly typed one gives
// STATUS_INVALID_PARAMETER even if there is no owner either.
NTSTATUS SetOnOwner(FltContextSlot* slot, u16 type, u32 operation, void* newContext, void** oldContext) {
    if (oldContext) *oldContext = nullptr;
    if (!newContext || FltContextHeaderOf(newContext)->Registration->ContextType != type)
        return STATUS_INVALID_PARAMETER;
    // A NULL slot means that the owner neither existed nor could be created, for instance for a
    // device inode or a NULL file.
    if (!slot) return STATUS_NOT_SUPPORTED;
    return FltSetContextInSlot(slot, type, operation, newContext, oldContext);
}

void* InodeOf(void* fileObject) { return fileObject ? hobix::file::Inode(fileObject) : nullptr; }

}  // namespace

NTSTATUS FltSetInstanceContext(void* instance, u32 operation, void* newContext, void** oldContext) {
    SbContext* owner = GetOrCreateSbContext(instance);
    return SetOnOwner(owner ? &owner->Instance : nullptr, FLT_INSTANCE_CONTEXT, operation, newContext, oldContext);
}

NTSTATUS FltSetStreamContext(void* instance, void* fileObject, u32 operation, void* newContext, void** oldContext) {
    void* inode = InodeOf(fileObject);
    InodeContext* owner = inode ? GetOrCreateInodeContext(inode) : nullptr;
    return SetOnOwner(owner ? &owner->Stream : nullptr, FLT_STREAM_CONTEXT, operation, newContext, oldContext);
}

NTSTATUS FltSetStreamHandleContext(void* instance, void* fileObject, u32 operation, void* newContext,
                                   void** oldContext) {
    InodeFileContext* owner = GetOrCreateInodeFileContext(fileObject);
    return SetOnOwner(owner ? &owner->StreamHandle : nullptr, FLT_STREAMHANDLE_CONTEXT, operation, newContext,
                      oldContext);
}

NTSTATUS FltGetInstanceContext(void* instance, void** context) {
    SbContext* owner = GetSbContext(instance);
    // A missing superblock context is reported as unsupported, while a missing inode or inode-file
    // context below counts as not found.
    if (!owner) return STATUS_NOT_SUPPORTED;
    return FltGetContextFromSlot(&owner->Instance, context);
}

NTSTATUS GetStreamContextByInode(void* instance, void* inode, void** context) {
    // Only a missing inode is an invalid file. An inode without a context gives the same
    // STATUS_NOT_FOUND as an empty slot, so callers need not tell the two apart.
    if (!inode) return STATUS_FILE_INVALID;
    InodeContext* owner = GetInodeContext(inode);
    if (!owner) return STATUS_NOT_FOUND;
    return FltGetContextFromSlot(&owner->Stream, context);
}

NTSTATUS FltGetStreamContext(void* instance, void* fileObject, void** context) {
    return GetStreamContextByInode(instance, InodeOf(fileObject), context);
}

NTSTATUS FltGetStreamHandleContext(void* instance, void* fileObject, void** context) {
    InodeFileContext* owner = GetInodeFileContext(fileObject);
    if (!owner) return STATUS_NOT_FOUND;
    return FltGetContextFromSlot(&owner->StreamHandle, context);
}

bool FltSupportsStreamContexts(void* fileObject) {
    void* inode = InodeOf(fileObject);
    return inode && !hobix::inode::IsDevice(inode);
}

}  // namespace fltmgr
