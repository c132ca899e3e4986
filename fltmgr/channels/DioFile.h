// Direct-read files: "[vorn_dio]" descriptors that wrap a file the kernel
// opened for a client, readable and seekable without file-access
// notifications, with size and basic-information queries.
#pragma once
#include "runtime/Types.h"

namespace hobix {

struct DioFile {
    const void* fileOperations;
    u32 referenceCount;  // one, held by the anonymous file
    void* file;          // the wrapped kernel file; its reference is owned here
};

// Process context. Returns a close-on-exec descriptor in the current process
// or a negative errno: -22 NULL file; -12 no memory (the caller keeps its
// file reference in this case only; otherwise the reference passes to the
// new object whatever happens). flags is not used.
int CreateDioFile(void* file, u32 flags);

long DioFileRead(void* file, char* buffer, unsigned long count, s64* position);
s64 DioFileSeek(void* file, s64 offset, int whence);
long DioFileIoctl(void* file, unsigned int command, unsigned long argument);
int DioFileRelease(void* inode, void* file);

// The wrapped file's basic information (40 bytes, Windows layout) from the
// kernel's attribute record; exposed for the tests.
struct GazoBasicInformation {
    s64 creationTime, lastAccessTime, lastWriteTime, changeTime;
    u32 fileAttributes;
    u32 zero;
};
u32 FileAttributesFromMode(u32 mode, u32 statxAttributes);

}  // namespace hobix
