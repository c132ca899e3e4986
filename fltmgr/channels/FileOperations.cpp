/*
 * Builds a kernel operations table at run time and reads or locates members of struct file.
 * Offsets and the table's size come from KCONST and not from compiled-in kernel structures.
 */
#include "FileOperations.h"

#include <new>

#include "kernel/KernelFields.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Memory.h"

namespace hobix {

namespace {
void SetMember(void* record, u64 offset, const void* value) {
    // A null handler leaves the slot zero, which the kernel reads as an operation not provided.
    if (value) *FieldAddress<const void*>(record, offset) = value;
}
}  // namespace

FileOperationsRecord::FileOperationsRecord(const FileOperationHandlers& handlers)
    : record_(MemAllocZeroed(KCONST(FileOperationsSize))) {
    // Tested before any member is written; a record that exists therefore has its table.
    if (!record_) throw std::bad_alloc();
    SetMember(record_, KCONST(FileOperationsOwner), HobixThisModule());
    SetMember(record_, KCONST(FileOperationsLlseek), handlers.llseek);
    SetMember(record_, KCONST(FileOperationsRead), handlers.read);
    SetMember(record_, KCONST(FileOperationsUnlockedIoctl), handlers.unlockedIoctl);
    SetMember(record_, KCONST(FileOperationsOpen), handlers.open);
    SetMember(record_, KCONST(FileOperationsRelease), handlers.release);
}

// The kernel keeps the bare pointer in each file opened with this table, so the record must
// outlive those files.
FileOperationsRecord::~FileOperationsRecord() { MemFree(record_); }

int FileOpenNothing(void*, void*) { return 0; }

void* FilePrivateData(const void* file) { return ReadField<void*>(file, KCONST(FilePrivateData)); }
void* FileInodeOf(const void* file) { return ReadField<void*>(file, KCONST(FileInode)); }
const void* FileOps(const void* file) { return ReadField<const void*>(file, KCONST(FileFOp)); }
// Returns the address and not the value, so that a caller can add mode bits in place.
u32* FileModeWord(void* file) { return FieldAddress<u32>(file, KCONST(FileFMode)); }

}  // namespace hobix
