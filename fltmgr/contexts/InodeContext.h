// Inode contexts (owner of a file's stream context and of its open files'
// inode-file contexts), kept behind the unused i_devices list head of the
// inode, and inode-file contexts (owner of one open's stream-handle context).
#pragma once
#include "fltmgr/contexts/FltContext.h"
#include "kernel/KernelFields.h"

namespace fltmgr {

struct SbContext;

constexpr u64 kInodeContextMagic1 = 0x11CC00111100CC11ull;
constexpr u64 kInodeContextMagic2 = 0x11CC00222200CC11ull;
constexpr u64 kInodeFileContextMagic1 = 0xFFCD00111100DCFFull;
constexpr u64 kInodeFileContextMagic2 = 0xFFCD00222200DCFFull;
constexpr u32 kInodeTeardownStarted = 0x1;
constexpr u32 kInodeFileInMap = 0x1;
constexpr u32 kInodeFileTeardownStarted = 0x2;

struct InodeContext {
    u64 Magic1;
    LIST_ENTRY SbLink;  // in the superblock context's list; poisoned when unlinked
    // Its address sits in i_devices.prev; i_devices.next keeps pointing at the
    // head, so the kernel still sees an empty list.
    LIST_ENTRY HookLink;
    FltContextSlot Stream;
    void* Inode;
    SbContext* Sb;  // with a reference
    PushLock FilesLock;
    u32 FileCount;
    LIST_ENTRY Files;  // InodeFileContext.MapLink, keyed by the file
    u32 ReferenceCount;  // one for the inode
    u32 TeardownFlags;
    u64 Magic2;
};

struct InodeFileContext {
    u64 Magic1;
    FltContextSlot StreamHandle;
    InodeContext* Inode;  // with a reference
    LIST_ENTRY MapLink;
    void* File;
    u32 ReferenceCount;  // one for the map
    u32 State;
    u64 Magic2;
};

// Process context; locks as in the superblock context's header.
bool CreateInodeContextCaches();
void DestroyInodeContextCaches();
bool IsContextCapableInode(void* inode);
bool AttachInodeContext(void* inode);
// Without a reference.
InodeContext* GetInodeContext(void* inode);
// The inode's i_devices head holds a context's link (not a device inode);
// reads the inode alone, never the context.
bool InodeHoldsContextLink(void* inode);
InodeContext* ReferenceInodeContext(void* inode);
InodeContext* GetOrCreateInodeContext(void* inode);
void AddInodeContextReference(InodeContext* context);
void ReleaseInodeContext(InodeContext* context);
// Caller holds a reference, which this drops.
void TeardownInodeContext(InodeContext* context);
void DestroyInodeContextForInode(void* inode);

InodeFileContext* GetInodeFileContext(void* file);
InodeFileContext* GetOrCreateInodeFileContext(void* file);
void ReleaseInodeFileContext(InodeFileContext* context);
void TeardownInodeFileContext(InodeFileContext* context);
// The inode-file context of a file being released, if any. The check for an
// inode without context (most of them) is inline: it runs on every last
// close of a filtered file.
void TeardownFileContextsOfInode(void* file, void* inode);
inline __attribute__((always_inline)) void TeardownFileContexts(void* file) {
    void* inode = file ? hobix::file::Inode(file) : nullptr;
    if (!inode || hobix::inode::IsDevice(inode) ||
        __atomic_load_n(&hobix::inode::Devices(inode)->Blink, __ATOMIC_ACQUIRE) == hobix::inode::Devices(inode))
        return;
    TeardownFileContextsOfInode(file, inode);
}
void TeardownAllInodeFileContexts(InodeContext* context);

u32 LiveInodeContexts();
u32 LiveInodeFileContexts();
u32 ParallelFileContextTeardowns();
// While draining, a racing inode-file teardown is expected and not reported.
void SetFileContextsDraining(bool draining);

}  // namespace fltmgr
