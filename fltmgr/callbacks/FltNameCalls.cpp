/*
 * Answers a filter driver's questions about names from the kernel's own objects: a superblock's id
 * string, a task's tgid, an inode's mode and the path of a struct file. A file-name record is one
 * allocation with the path's bytes behind the fixed part; it starts with one reference, and the
 * release that drops the last one frees record and bytes together. Some of the calls only return a
 * fixed status or do nothing.
 */
#include "fltmgr/callbacks/FltNameCalls.h"

#include <string>

#include "fltmgr/manager/FltMgr.h"
#include "kernel/PathServices.h"
#include "runtime/BugCheck.h"
#include "runtime/CpuState.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"
#include "runtime/NtStatus.h"

namespace fltmgr {

namespace {

constexpr u16 kModeTypeMask = 0xF000;
constexpr u16 kModeDirectory = 0x4000;
// A path's byte count must fit the u16 lengths of a STRING; 65534 bytes still pass.
constexpr u32 kMaxName = 0xFFFE;

bool NoWaitPool(u32 poolType) { return poolType == 0 || poolType == 2 || poolType == 4 || poolType == 6; }

}  // namespace

NTSTATUS FltGetVolumeName(void* volume, STRING* name, u32* needed) {
    if (!volume || (!name && !needed)) return STATUS_INVALID_PARAMETER;
    if (!FltMgrInitialized()) return STATUS_VOLUME_DISMOUNTED;
    const char* id = hobix::superblock::Id(volume);
    u32 length = 0;
    while (length < KCONST(SuperBlockIdSize) && id[length]) ++length;
    // One byte more than the text, for the terminator: the id "sda1" gives need 5, then Length 4
    // and MaximumLength 5.
    const u32 need = length + 1;
    // Written before the fit is checked, so a caller may pass a null name just to learn the size;
    // that call still returns STATUS_BUFFER_TOO_SMALL.
    if (needed) *needed = need;
    if (!name || name->MaximumLength < need) return STATUS_BUFFER_TOO_SMALL;
    __builtin_memcpy(name->Buffer, id, length);
    name->Buffer[length] = 0;
    name->Length = static_cast<u16>(length);
    name->MaximumLength = static_cast<u16>(need);
    return STATUS_SUCCESS;
}

u32 FltGetRequestorProcessId(const FLT_CALLBACK_DATA* data) {
    void* task = data && data->Thread ? data->Thread : hobix::CurrentTask();
    return static_cast<u32>(hobix::task::Tgid(task));
}

NTSTATUS FltIsDirectory(void* fileObject, void*, u8* isDirectory) {
    *isDirectory = 0;
    void* inode = fileObject ? hobix::file::Inode(fileObject) : nullptr;
    // The output is already 0 here, so a file without an inode reads as "not a directory" even if
    // the status is ignored.
    if (!inode) return STATUS_FILE_INVALID;
    *isDirectory = (hobix::inode::Mode(inode) & kModeTypeMask) == kModeDirectory;
    return STATUS_SUCCESS;
}

NTSTATUS FltGetFileNameInformation(FLT_CALLBACK_DATA* data, u32, FLT_FILE_NAME_INFORMATION** out) {
    if (!data || !out || !data->Iopb) return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    void* file = data->Iopb->TargetFileObject;
    if (!file) {
        LogError("", "FltGetFileNameInformation(): FO is NULL\n");
        return STATUS_FLT_INVALID_NAME_REQUEST;
    }
    const bool generated = (data->Flags & FLTFL_CALLBACK_DATA_GENERATED_IO) != 0;
    std::string path;
    bool found;
    // With an inode and no generated I/O, the path comes from the file's own mount and dentry.
    // Otherwise only the target instance's superblock and the dentry are used.
    if (hobix::file::Inode(file) && !generated) {
        const hobix::KernelPath filePath{hobix::file::Vfsmount(file), hobix::file::Dentry(file)};
        found = hobix::GetPathFromPath(&filePath, &path);
    } else {
        // A create's post call that was not generated gets here only when its file has no inode,
        // which is treated as a broken state.
        if (data->Iopb->MajorFunction == IRP_MJ_CREATE && (data->Flags & FLTFL_CALLBACK_DATA_POST_OPERATION) &&
            !generated)
            hobix::BugCheck(hobix::kBugFileNameOfCreatePost, reinterpret_cast<u64>(data), 0);
        found = hobix::TryGetPathBySuperBlock(data->Iopb->TargetInstance, hobix::file::Dentry(file), &path);
    }
    if (!found) return STATUS_FLT_INVALID_NAME_REQUEST;
    // Keeps the u16 casts below from cutting the length: a 65535-byte path becomes an empty name,
    // and the call still succeeds.
    if (path.size() > kMaxName) path.clear();
    auto* record =
        static_cast<FLT_FILE_NAME_INFORMATION*>(hobix::MemAllocZeroed(sizeof(FLT_FILE_NAME_INFORMATION) + path.size()));
    if (!record) return STATUS_INSUFFICIENT_RESOURCES;
    // The 8 bytes before the strings plus seven strings of 16 bytes: 8 + 112 = 120, which is also
    // the offset of ReferenceCount.
    record->Size = 120;
    record->Format = 1;
    char* bytes = reinterpret_cast<char*>(record + 1);
    __builtin_memcpy(bytes, path.data(), path.size());
    record->Name = STRING{static_cast<u16>(path.size()), static_cast<u16>(path.size()), bytes};
    record->Volume = record->Name;
    record->ReferenceCount = 1;
    *out = record;
    return STATUS_SUCCESS;
}

void FltReferenceFileNameInformation(FLT_FILE_NAME_INFORMATION* record) {
    __atomic_fetch_add(&record->ReferenceCount, 1, __ATOMIC_RELAXED);
}

void FltReleaseFileNameInformation(FLT_FILE_NAME_INFORMATION* record) {
    // Acquire-release ordering makes the other holders' accesses finish before the free. A STRING
    // copied out of the record points into the same block and dies with it.
    if (__atomic_sub_fetch(&record->ReferenceCount, 1, __ATOMIC_ACQ_REL) == 0) hobix::MemFree(record);
}

NTSTATUS FltParseFileNameInformation(FLT_FILE_NAME_INFORMATION* record) {
    record->NamesParsed |= 0x1;
    return STATUS_SUCCESS;
}

NTSTATUS FltParseFileName(const STRING*, STRING*, STRING*, STRING*) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS FltGetFileNameInformationUnsafe(void*, void*, u32, FLT_FILE_NAME_INFORMATION**) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS FltObjectReference(void*) { return STATUS_NOT_IMPLEMENTED; }
void FltObjectDereference(void*) {}

void* FltAllocatePoolAlignedWithTag(void*, u32 poolType, u64 size, u32) {
    if (!NoWaitPool(poolType)) return hobix::MemAllocZeroed(size);
    // The result is cleared here so that both branches hand out zeroed memory; a failed allocation
    // is passed on as null.
    void* block = hobix::MemAllocNoWait(size);
    if (block) __builtin_memset(block, 0, size);
    return block;
}

void FltFreePoolAlignedWithTag(void*, void* block, u32) { hobix::MemFree(block); }

}  // namespace fltmgr
