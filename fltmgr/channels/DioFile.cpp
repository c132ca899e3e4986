/*
 * Wraps an open kernel file in an anonymous read-only descriptor of the current process.
 * CreateDioFile stores the wrapper as the new file's private data, where read, seek, ioctl and
 * release find it again through DioOf. Reads pass through a bounded kernel buffer, seeks and a
 * short list of query ioctls go to the wrapped file's own operations, and size and basic
 * information are answered here. The wrapper owns the wrapped file's reference until
 * DioFileRelease drops it.
 */
#include "DioFile.h"

#include <new>

#include "FileOperations.h"
#include "client/gazo_client.h"
#include "kernel/KernelFields.h"
#include "runtime/Exceptions.h"
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"
#include "runtime/UserCopy.h"
#include "runtime/UserEntryBoundary.h"

namespace hobix {

// Compares sizes only: a reordering of fields in either struct would still pass.
static_assert(sizeof(GazoBasicInformation) == sizeof(gazo_basic_information), "the wire's basic information");

namespace {

constexpr int kOpenReadOnlySyncCloseOnExec = 0x181000;
constexpr int kOpenCloseOnExec = 02000000;
constexpr u32 kFmodeLseek = 0x4;
constexpr u64 kUnixEpochIn1601Units = 116444736000000000ull;

// The wrapped file's ioctls a read-only client may pass: queries only.
constexpr unsigned int kPassedIoctls[] = {
    0x80086601,  // FS_IOC_GETFLAGS
    0x80046601,  // FS_IOC32_GETFLAGS
    0x80087601,  // FS_IOC_GETVERSION
    0x80047601,  // FS_IOC32_GETVERSION
    0x801C581F,  // FS_IOC_FSGETXATTR
};

typedef int (*GetUnusedFdFn)(unsigned int flags);
typedef void (*PutUnusedFdFn)(unsigned int fd);
typedef void (*FdInstallFn)(unsigned int fd, void* file);
typedef void* (*AnonInodeGetfileFn)(const char* name, const void* fops, void* priv, int flags);
typedef void (*FputFn)(void* file);
typedef long (*KernelReadFn)(void* file, void* buffer, unsigned long count, s64* position);
typedef s64 (*LlseekFn)(void* file, s64 offset, int whence);
typedef long (*UnlockedIoctlFn)(void* file, unsigned int command, unsigned long argument);

// Built before any descriptor exists and shared by all of them. The open slot is null, so the
// kernel calls nothing of ours on open.
FileOperationsRecord gDioFileOperations(FileOperationHandlers{
    reinterpret_cast<void*>(&DioFileSeek), reinterpret_cast<void*>(&DioFileRead),
    reinterpret_cast<void*>(&DioFileIoctl), nullptr, reinterpret_cast<void*>(&DioFileRelease)});

// The last drop puts the wrapped file first and then frees the wrapper that holds the pointer.
// With the count starting at 1, the first call already does both.
void DropDioFile(DioFile* dio) {
    if (__atomic_sub_fetch(&dio->referenceCount, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (dio->file) KernelFn<FputFn>(kKFput)(dio->file);
    MemFree(dio);
}

DioFile* DioOf(void* file) {
    auto* dio = static_cast<DioFile*>(FilePrivateData(file));
    if (!dio) LogError("dio: ", "Can't get child from anon file 0x%px\n", file);
    return dio;
}

// Counts 100 ns steps from 1601. One second and 250 ns after the Unix epoch gives 10000000 + 2 +
// 116444736000000000 = 116444736010000002; the remainder below 100 ns is cut off.
s64 ToFileTime(s64 seconds, u32 nanoseconds) {
    return seconds * 10000000 + nanoseconds / 100 + static_cast<s64>(kUnixEpochIn1601Units);
}

// Frees the block on every way out, including when the copy to the user throws.
class ReadBuffer {
public:
    explicit ReadBuffer(u64 size) : block_(MemAlloc(size)) {
        if (!block_) throw std::bad_alloc();
    }
    ~ReadBuffer() { MemFree(block_); }
    void* Get() const { return block_; }

private:
    void* block_;
};

long ReadWrapped(DioFile* dio, char* buffer, unsigned long count, s64* position) {
    // Through a bounded buffer: a huge count reads at most one chunk.
    const unsigned long chunk = count < GAZO_DIO_READ_CHUNK ? count : GAZO_DIO_READ_CHUNK;
    // The block is not zeroed, which is why the copy below takes only the bytes the kernel
    // reported as read.
    ReadBuffer kernelBuffer(chunk);
    // The kernel advances *position itself, so a caller that gets a short count continues by
    // reading again.
    const long result = KernelFn<KernelReadFn>(kKKernelRead)(dio->file, kernelBuffer.Get(), chunk, position);
    // End of file (0) and errors both leave here, before the count is used as an unsigned copy
    // size.
    if (result <= 0) {
        LogWarning("dio: ", "<read> has been failed with error 0x%x\n", static_cast<u32>(result));
        return result;
    }
    CopyToUserMemoryOrThrow(buffer, kernelBuffer.Get(), static_cast<u64>(result));
    return result;
}

long BasicInformation(void* wrapped, unsigned long argument) {
    GazoFileStat stat;
    const int error = HobixFileStat(wrapped, &stat);
    if (error) return error;
    // Zeroed as a whole because the full struct is copied to the user; the field named zero is
    // never set later.
    GazoBasicInformation info = {};
    // A file system without a birth time yields creationTime 0 and not the 1601 value of the Unix
    // epoch.
    info.creationTime = (stat.hasBtime && stat.btimeSec != 0) ? ToFileTime(stat.btimeSec, stat.btimeNsec) : 0;
    info.lastAccessTime = ToFileTime(stat.atimeSec, stat.atimeNsec);
    info.lastWriteTime = ToFileTime(stat.mtimeSec, stat.mtimeNsec);
    info.changeTime = ToFileTime(stat.ctimeSec, stat.ctimeNsec);
    info.fileAttributes = FileAttributesFromMode(stat.mode, stat.attributes);
    if (CopyToUserMemory(reinterpret_cast<void*>(argument), &info, sizeof(info))) return -14;
    return 0;
}

}  // namespace

u32 FileAttributesFromMode(u32 mode, u32 statxAttributes) {
    switch (mode & 0170000) {
    case 0100000:
        return 0x80;
    case 0120000:
        return 0x400;
    case 0040000:
        return 0x10;
    default:
        break;
    }
    // The mask leaves out bit 0x4000, so character devices (0x2000) and block devices (0x6000)
    // both match.
    if ((mode & 0xB000) == 0x2000) return 0x40;
    u32 attributes = 0;
    if (statxAttributes & 0x10) attributes |= 0x1;
    if (statxAttributes & 0x4) attributes |= 0x800;
    if (statxAttributes & 0x800) attributes |= 0x4000;
    return attributes;
}

int CreateDioFile(void* file, u32) {
    if (!file) return -22;
    auto* dio = static_cast<DioFile*>(MemAllocZeroed(sizeof(DioFile)));
    if (!dio) {
        LogError("dio: ", "Can't allocate 0x%x bytes for class!\n", static_cast<u32>(sizeof(DioFile)));
        return -12;
    }
    dio->fileOperations = gDioFileOperations.Get();
    dio->referenceCount = 1;
    // From here the wrapper owns the file reference, so each later failure gives it up through
    // DropDioFile and the caller must not put it again.
    dio->file = file;
    // The descriptor is installed last: until then no other thread of the
    // process can reach (close or replace) the new file.
    const int fd = KernelFn<GetUnusedFdFn>(kKGetUnusedFd)(kOpenCloseOnExec);
    // The number is only reserved at this point; nothing is reachable through it yet.
    if (fd < 0) {
        LogError("dio: ", "Can't init dio for file 0x%px with error 0x%x\n", file, static_cast<u32>(fd));
        DropDioFile(dio);
        return fd;
    }
    void* anon = KernelFn<AnonInodeGetfileFn>(kKAnonInodeGetfile)("[vorn_dio]", gDioFileOperations.Get(), dio,
                                                                   kOpenReadOnlySyncCloseOnExec);
    // The call can fail with NULL, reported as -12, or with an error pointer, whose low 32 bits
    // are the negative errno.
    if (IsErrorOrNull(anon)) {
        const int error = anon ? static_cast<int>(reinterpret_cast<uptr>(anon)) : -12;
        LogError("dio: ", "Can't init dio for file 0x%px with error 0x%x\n", file, static_cast<u32>(error));
        KernelFn<PutUnusedFdFn>(kKPutUnusedFd)(static_cast<unsigned int>(fd));
        // No anonymous file exists on this path, so DioFileRelease will not run and the wrapper
        // has to be dropped by hand.
        DropDioFile(dio);
        return error;
    }
    // The anonymous-file creation keeps only the access bits of the flags.
    *FileModeWord(anon) |= kFmodeLseek | static_cast<u32>(KCONST(FileFmodeNonotify));
    // The descriptor table takes over the reference to the anonymous file. Another thread may
    // close it at once, so neither anon nor dio may be touched afterwards.
    KernelFn<FdInstallFn>(kKFdInstall)(static_cast<unsigned int>(fd), anon);
    return fd;
}

long DioFileRead(void* file, char* buffer, unsigned long count, s64* position) {
    DioFile* dio = DioOf(file);
    if (!dio || !buffer || !dio->file) return -9;
    if (count == 0) {
        LogWarning("dio: ", "<read> has been failed with error 0x%x\n", static_cast<u32>(-22));
        return -22;
    }
    // ReadWrapped can throw on a failed allocation or user copy, so it runs inside the boundary
    // and not directly under the kernel's call.
    return UserEntryBoundary("dio: ", "read", [&]() -> long {
        return ReadWrapped(dio, buffer, count, position);
    });
}

// Lets the wrapped file's own llseek check and compute the new offset, then stores that offset in
// the outer file, because reads through the descriptor take their position from there. On an error
// the outer position stays as it was.
s64 DioFileSeek(void* file, s64 offset, int whence) {
    DioFile* dio = DioOf(file);
    if (!dio) return -9;
    const void* ops = dio->file ? FileOps(dio->file) : nullptr;
    s64 result;
    if (!ops) {
        result = -9;
    } else {
        auto llseek = ReadField<LlseekFn>(ops, KCONST(FileOperationsLlseek));
        // A file without an operations table gives -9, one whose table has no llseek gives -19.
        result = llseek ? llseek(dio->file, offset, whence) : -19;
    }
    if (result < 0) {
        LogError("dio: ", "<seek> has been failed for file %px with error 0x%x\n", dio->file, static_cast<u32>(result));
        return result;
    }
    *FieldAddress<s64>(file, KCONST(FileFPos)) = result;
    return result;
}

long DioFileIoctl(void* file, unsigned int command, unsigned long argument) {
    DioFile* dio = DioOf(file);
    if (!dio || !dio->file) return -9;
    // May be null; the two queries answered here test it, the forwarded ones do not use it.
    void* inode = FileInodeOf(dio->file);
    switch (command) {
    case GAZO_IOCTL_DIO_SIZE: {
        if (!inode) {
            LogError("dio: ", "<ioctl> Can't get inode for original file 0x%px\n", dio->file);
            return -19;
        }
        const s64 size = ReadField<s64>(inode, KCONST(InodeSize));
        return CopyToUserMemory(reinterpret_cast<void*>(argument), &size, sizeof(size)) ? -14 : 0;
    }
    case GAZO_IOCTL_DIO_BASIC_INFO:
        if (!inode) {
            LogError("dio: ", "<ioctl> Can't get inode for original file 0x%px\n", dio->file);
            return -19;
        }
        return BasicInformation(dio->file, argument);
    default:
        break;
    }
    bool passed = false;
    for (unsigned int allowed : kPassedIoctls) passed |= allowed == command;
    // The file was opened by the kernel for a read-only client: nothing that
    // could change it goes through.
    if (!passed) return -25;
    // The wrapped file's handler is called directly with the user's argument unchanged, so that
    // handler does its own copying to user memory.
    const void* ops = FileOps(dio->file);
    if (!ops) return -9;
    auto ioctl = ReadField<UnlockedIoctlFn>(ops, KCONST(FileOperationsUnlockedIoctl));
    return ioctl ? ioctl(dio->file, command, argument) : -19;
}

int DioFileRelease(void*, void* file) {
    DioFile* dio = DioOf(file);
    if (!dio) return -9;
    // Runs when the last reference to the anonymous file goes, so no read, seek or ioctl can still
    // be using the wrapper.
    DropDioFile(dio);
    return 0;
}

}  // namespace hobix
