// Reads of kernel structure members at the offsets the per-kernel constants
// (or mount-offset discovery) give; the framework includes no kernel header.
#pragma once
#include "ListEntry.h"
#include "MountOffsets.h"
#include "runtime/KernelConstants.h"

namespace hobix {

template <typename T>
inline T ReadField(const void* object, u64 offset) {
    return __atomic_load_n(reinterpret_cast<const T*>(reinterpret_cast<const u8*>(object) + offset), __ATOMIC_RELAXED);
}

template <typename T>
inline T* FieldAddress(void* object, u64 offset) {
    return reinterpret_cast<T*>(reinterpret_cast<u8*>(object) + offset);
}

inline bool IsErrorOrNull(const void* pointer) {
    return !pointer || reinterpret_cast<uptr>(pointer) >= static_cast<uptr>(-4095);
}

// struct path {vfsmount*, dentry*}, laid out as the kernel's.
struct KernelPath {
    void* mnt;
    void* dentry;
};

namespace dentry {
inline void* Parent(const void* d) { return ReadField<void*>(d, KCONST(DentryParent)); }
inline u32 NameLength(const void* d) { return ReadField<u32>(d, KCONST(DentryNameLen)); }
inline const char* Name(const void* d) { return ReadField<const char*>(d, KCONST(DentryNameName)); }
inline void* Inode(const void* d) { return ReadField<void*>(d, KCONST(DentryInode)); }
inline bool IsRoot(const void* d) { return Parent(d) == d; }
}  // namespace dentry

namespace mount {
// struct mount from the struct vfsmount embedded in it, and back.
inline void* FromVfsmount(void* vfsmount) { return reinterpret_cast<u8*>(vfsmount) - Mounts().mnt; }
inline void* Vfsmount(void* m) { return reinterpret_cast<u8*>(m) + Mounts().mnt; }
inline void* Parent(const void* m) { return ReadField<void*>(m, Mounts().mntParent); }
inline void* Mountpoint(const void* m) { return ReadField<void*>(m, Mounts().mntMountpoint); }
inline void* Master(const void* m) { return ReadField<void*>(m, Mounts().mntMaster); }
inline void* Namespace(const void* m) { return ReadField<void*>(m, Mounts().mntNs); }
inline void* RootDentry(void* m) { return ReadField<void*>(Vfsmount(m), KCONST(VfsmountMntRoot)); }
// The inode number of the mount's namespace; 0 outside any namespace.
inline u64 NamespaceId(const void* m) {
    void* ns = Namespace(m);
    return IsErrorOrNull(ns) ? 0 : ReadField<u32>(ns, Mounts().nsInum);
}
}  // namespace mount

namespace task {
inline void* Fs(const void* t) { return ReadField<void*>(t, KCONST(TaskStructFs)); }
inline u32 Flags(const void* t) { return ReadField<u32>(t, KCONST(TaskStructFlags)); }
inline s32 Pid(const void* t) { return ReadField<s32>(t, KCONST(TaskStructPid)); }
inline s32 Tgid(const void* t) { return ReadField<s32>(t, KCONST(TaskStructTgid)); }
inline u32 KernelThreadFlag() { return static_cast<u32>(KCONST(TaskKthreadFlag)); }
}  // namespace task

namespace fs {
inline KernelPath Root(const void* fs) {
    return KernelPath{ReadField<void*>(fs, KCONST(FsStructRoot) + KCONST(PathMnt)),
                      ReadField<void*>(fs, KCONST(FsStructRoot) + KCONST(PathDentry))};
}
}  // namespace fs

namespace inode {
inline u16 Mode(const void* i) { return ReadField<u16>(i, KCONST(InodeMode)); }
inline void* SuperBlock(const void* i) { return ReadField<void*>(i, KCONST(InodeSb)); }
// The inode's i_devices list head, laid out as a LIST_ENTRY {next, prev}.
inline LIST_ENTRY* Devices(void* i) { return FieldAddress<LIST_ENTRY>(i, KCONST(InodeIDevices)); }
// Character and block devices: their i_devices is in use.
inline bool IsDevice(const void* i) { return (Mode(i) & 0xB000) == 0x2000; }
}  // namespace inode

namespace file {
inline void* Inode(const void* f) { return ReadField<void*>(f, KCONST(FileFInode)); }
inline u32 Flags(const void* f) { return ReadField<u32>(f, KCONST(FileFFlags)); }
inline void* Dentry(const void* f) { return ReadField<void*>(f, KCONST(FileFPath) + KCONST(PathDentry)); }
inline void* Vfsmount(const void* f) { return ReadField<void*>(f, KCONST(FileFPath) + KCONST(PathMnt)); }
}  // namespace file

namespace superblock {
inline u32 Magic(const void* sb) { return static_cast<u32>(ReadField<u64>(sb, KCONST(SuperBlockMagic))); }
inline const char* Id(const void* sb) { return reinterpret_cast<const char*>(sb) + KCONST(SuperBlockId); }
}  // namespace superblock

}  // namespace hobix
