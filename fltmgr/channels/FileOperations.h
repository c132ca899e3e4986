// The kernel's file_operations record for one kind of the module's files,
// built at start-up: zeroed at the kernel's size, owned by this module (an
// open file keeps the module loaded), with the handlers given.
#pragma once
#include "runtime/Types.h"

namespace hobix {

struct FileOperationHandlers {
    void* llseek;
    void* read;
    void* unlockedIoctl;
    void* open;
    void* release;
};

class FileOperationsRecord {
public:
    // Throws std::bad_alloc.
    explicit FileOperationsRecord(const FileOperationHandlers& handlers);
    ~FileOperationsRecord();
    FileOperationsRecord(const FileOperationsRecord&) = delete;
    FileOperationsRecord& operator=(const FileOperationsRecord&) = delete;
    const void* Get() const { return record_; }

private:
    void* record_;
};

// The open of the module's device and anonymous files: nothing to set up.
int FileOpenNothing(void* inode, void* file);

// struct file members the channels read.
void* FilePrivateData(const void* file);
void* FileInodeOf(const void* file);
const void* FileOps(const void* file);
u32* FileModeWord(void* file);

}  // namespace hobix
