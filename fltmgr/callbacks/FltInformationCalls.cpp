/*
 * Answers file-information queries with records built from a stat of the file and fields read from
 * its inode. The general query picks a record by class and returns a status; the create-completion
 * variant fills one record from callback data and signals failure with null. Both share the stat
 * wrapper and the attribute mapping.
 */
#include "fltmgr/callbacks/FltInformationCalls.h"

#include "fltmgr/callbacks/ErrnoToNtStatus.h"
#include "kernel/KernelFields.h"
#include "runtime/KernelWrappers.h"
#include "runtime/NtStatus.h"

namespace fltmgr {

namespace {

constexpr s64 kEpochDifference = 116444736000000000ll;
constexpr u32 kStatInformationSize = 72;

// Writes *status only on failure, so after true it holds whatever the caller put there.
bool QueryAttributes(void* file, GazoFileStat* stat, NTSTATUS* status) {
    const int error = HobixFileStat(file, stat);
    if (error == 0) return true;
    *status = ErrnoToNtStatus(error);
    return false;
}

}  // namespace

// Counts 100 ns ticks since 1601, dropping any remainder: 1 s and 250 ns give 10000000 +
// 116444736000000000 + 2 = 116444736010000002.
s64 WindowsTimeOf(s64 seconds, s64 nanoseconds) { return seconds * 10000000 + kEpochDifference + nanoseconds / 100; }

u32 FileAttributesOf(u32 mode, u32 statxAttributes) {
    switch (mode & 0xF000) {
        case 0x8000: return 0x80;
        case 0xA000: return 0x400;
        case 0x4000: return 0x10;
        default: break;
    }
    // The mask drops bit 0x4000, so character devices (0x2000) and block devices (0x6000) both
    // match.
    if ((mode & 0xB000) == 0x2000) return 0x40;
    u32 attributes = 0;
    if (statxAttributes & 0x10) attributes |= 0x1;     // immutable: read-only
    if (statxAttributes & 0x4) attributes |= 0x800;    // compressed
    if (statxAttributes & 0x800) attributes |= 0x4000; // encrypted
    return attributes;
}

NTSTATUS FltQueryInformationFile(void*, void* fileObject, void* buffer, u32 length, u32 informationClass,
                                 u32* returned) {
    u32 size;
    switch (informationClass) {
        case kFileBasicInformation: size = sizeof(FILE_BASIC_INFORMATION); break;
        case kFileStandardInformation: size = sizeof(FILE_STANDARD_INFORMATION); break;
        case kFileInternalInformation: size = 8; break;
        default: return STATUS_INVALID_INFO_CLASS;
    }
    // Set before the buffer check, so a caller can learn the size by passing a null buffer.
    if (returned) *returned = size;
    if (!buffer || length < size) return STATUS_BUFFER_TOO_SMALL;
    void* inode = fileObject ? hobix::file::Inode(fileObject) : nullptr;
    if (!inode) return STATUS_FILE_INVALID;
    if (informationClass == kFileInternalInformation) {
        const u64 number = hobix::ReadField<u64>(inode, KCONST(InodeIno));
        const u32 generation = hobix::ReadField<u32>(inode, KCONST(InodeGeneration));
        // Inode 5 with generation 2 gives 0x200000005; the generation tells apart files that reuse
        // an inode number.
        const u64 id = (number & 0xFFFFFFFFull) | (static_cast<u64>(generation) << 32);
        __builtin_memcpy(buffer, &id, sizeof(id));
        return STATUS_SUCCESS;
    }
    GazoFileStat stat;
    NTSTATUS status = STATUS_SUCCESS;
    if (!QueryAttributes(fileObject, &stat, &status)) return status;
    if (informationClass == kFileBasicInformation) {
        FILE_BASIC_INFORMATION info{};
        // Zero stands for an unknown birth time; converting it would report 1970 instead.
        info.CreationTime = stat.hasBtime && stat.btimeSec != 0 ? WindowsTimeOf(stat.btimeSec, stat.btimeNsec) : 0;
        info.LastAccessTime = WindowsTimeOf(stat.atimeSec, stat.atimeNsec);
        info.LastWriteTime = WindowsTimeOf(stat.mtimeSec, stat.mtimeNsec);
        info.ChangeTime = WindowsTimeOf(stat.ctimeSec, stat.ctimeNsec);
        info.FileAttributes = FileAttributesOf(stat.mode, stat.attributes);
        // Copying from a local means the caller's buffer needs no particular alignment.
        __builtin_memcpy(buffer, &info, sizeof(info));
    } else {
        FILE_STANDARD_INFORMATION info{};
        info.AllocationSize = info.EndOfFile = static_cast<s64>(stat.size);
        info.NumberOfLinks = stat.links;
        __builtin_memcpy(buffer, &info, sizeof(info));
    }
    return STATUS_SUCCESS;
}

// The incoming *size is ignored, so the buffer must already have room for the whole record. *size
// is set before the file lookups, so judge success by the returned pointer.
void* FltRetrieveFileInfoOnCreateCompletion(void* buffer, FLT_CALLBACK_DATA* data, u32 infoClass, u32* size) {
    if (!buffer || !data || (data->Flags & FLTFL_CALLBACK_DATA_GENERATED_IO) || infoClass != 1 || !size)
        return nullptr;
    *size = kStatInformationSize;
    void* file = data->Iopb ? data->Iopb->TargetFileObject : nullptr;
    void* inode = file ? hobix::file::Inode(file) : nullptr;
    if (!inode) return nullptr;
    GazoFileStat stat;
    NTSTATUS status;
    if (!QueryAttributes(file, &stat, &status)) return nullptr;
    auto* info = static_cast<FILE_STAT_INFORMATION*>(buffer);
    info->FileId = static_cast<s64>(hobix::ReadField<u64>(inode, KCONST(InodeIno)));
    info->EndOfFile = static_cast<s64>(stat.size);
    info->NumberOfLinks = stat.links;
    info->FileAttributes = FileAttributesOf(stat.mode, stat.attributes);
    return buffer;
}

}  // namespace fltmgr
