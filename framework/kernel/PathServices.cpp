/*
 * Turns a dentry and its mount into path text, finds a mount for a superblock, and checks owner
 * and mode on the way up to the root. Walks climb from the starting dentry to its parents, so
 * names enter a PathBuffer last one first, and RunPathWalk repeats a pass that raced with a rename
 * or mount change. A pass must not sleep or throw, so it leaves its text in the buffer, and the
 * copy to the caller's string or sink follows afterwards. Functions that start from a superblock
 * take a mount reference with FindMountOfSuperBlock and drop it with PutMount.
 */
#include "PathServices.h"

#include <new>
#include <stdexcept>

#include "PathBuffer.h"
#include "PathWalkLocks.h"
#include "runtime/CpuState.h"
#include "runtime/Imports.h"
#include "runtime/Log.h"

namespace hobix {

namespace {

// kNoPath ends as a plain false result, while WalkAndDeliver and GetRelativePath turn kTooLong and
// kNoMemory into exceptions once the pass is over.
enum class Walk { kOk, kNoPath, kTooLong, kNoMemory };

Walk FromBuffer(PathBuffer::Result result) {
    switch (result) {
    case PathBuffer::Result::kOk: return Walk::kOk;
    case PathBuffer::Result::kTooLong: return Walk::kTooLong;
    default: return Walk::kNoMemory;
    }
}

// A name read while a rename may replace it: the pointer first, then at most
// the length, never past its NUL.
Walk PrependName(PathBuffer& buffer, const void* d) {
    const char* name = __atomic_load_n(FieldAddress<const char*>(const_cast<void*>(d), KCONST(DentryNameName)),
                                       __ATOMIC_ACQUIRE);
    if (!name) return Walk::kNoPath;
    const u32 limit = dentry::NameLength(d);
    u32 length = 0;
    while (length < limit && name[length]) ++length;
    return FromBuffer(buffer.Prepend(name, length));
}

// The name goes in before its slash because the buffer grows towards the front: with "/b" already
// built, "a" gives "a/b" and the slash then gives "/a/b".
Walk PrependSlashAndName(PathBuffer& buffer, const void* d) {
    Walk result = PrependName(buffer, d);
    if (result != Walk::kOk) return result;
    return FromBuffer(buffer.Prepend("/", 1));
}

void* InitTask() { return reinterpret_cast<void*>(BaseImportTable[kBaseInitTask]); }

struct FullPathResult {
    u64 namespaceId = 0;
    u32 relativePartLength = 0;
    bool relativeSet = false;
};

// Climbs to the root of one mount, then goes on from that mount's mountpoint in the parent mount.
// For a/b on a file system mounted at /mnt, the first round builds "/a/b" and the second makes it
// "/mnt/a/b". The climb ends at the current task's root, at the top of the starting namespace, or,
// for a mount with namespace id 0, at a dentry that is not the mount's root.
Walk FullPathWalk(void* m, void* d, PathBuffer& buffer, bool wantNamespace, FullPathResult& result) {
    void* currentFs = task::Fs(CurrentTask());
    void* initFs = task::Fs(InitTask());
    if (!currentFs || !initFs) return Walk::kNoPath;
    const u64 startNamespace = mount::NamespaceId(m);
    bool namespaceLess = false;
    result.namespaceId = startNamespace;
    // With no namespace id to report, the inode number of the starting dentry stands in for it.
    // This is done only when the caller asked for an id, so the early exit for namespaceLess below
    // also depends on that request.
    if (startNamespace == 0 && wantNamespace) {
        void* inode = dentry::Inode(d);
        if (!inode) return Walk::kNoPath;
        result.namespaceId = ReadField<u64>(inode, KCONST(InodeIno));
        namespaceLess = true;
    }
    const KernelPath currentRoot = fs::Root(currentFs);
    const KernelPath initRoot = fs::Root(initFs);
    void* const currentRootMount = mount::FromVfsmount(currentRoot.mnt);
    // When the current task's root lies in another namespace than the initial task's, meeting its
    // root dentry is enough to stop the inner climb; otherwise the mount has to match as well.
    const bool otherNamespace =
        mount::NamespaceId(mount::FromVfsmount(initRoot.mnt)) != mount::NamespaceId(currentRootMount);

    for (;;) {
        void* mountRoot = mount::RootDentry(m);
        while (!dentry::IsRoot(d) && d != mountRoot) {
            // Names are relative to the current task's root (a chroot too).
            if (d == currentRoot.dentry && (otherNamespace || m == currentRootMount)) break;
            const Walk step = PrependSlashAndName(buffer, d);
            if (step != Walk::kOk) return step;
            d = dentry::Parent(d);
        }
        // Recorded once, at the first mount that contributed any text, before names from its
        // parents are added. "/a/b" has length 4, so the relative part is 3, which leaves out the
        // leading slash.
        if (!result.relativeSet && !buffer.Empty()) {
            result.relativePartLength = buffer.Length() - 1;
            result.relativeSet = true;
        }
        // The climb stopped short of the mount's root, so there is no mountpoint to continue from.
        // If nothing was built, the starting dentry's bare name is the whole result, without a
        // slash.
        if (namespaceLess && d != mountRoot) {
            if (buffer.Empty()) return PrependName(buffer, d);
            return Walk::kOk;
        }
        // An empty buffer here means the walk began at the task's root itself, which is written as
        // "/".
        if (m == currentRootMount || d == currentRoot.dentry) {
            if (buffer.Empty()) return FromBuffer(buffer.Prepend("/", 1));
            return Walk::kOk;
        }
        void* parent = mount::Parent(m);
        // A NULL parent is the top as well: there is no mount to go on in.
        if (parent && parent != m && mount::NamespaceId(parent) == startNamespace) {
            // The mountpoint has to be read from m before m is replaced by its parent.
            d = mount::Mountpoint(m);
            m = parent;
            continue;
        }
        // The top of the namespace: the root of the root file system is "/".
        if (buffer.Empty()) return PrependName(buffer, d);
        return Walk::kOk;
    }
}

// Called only after RunPathWalk has returned, since a pass is noexcept and runs inside an RCU
// section.
[[noreturn]] void ThrowWalkFailure(Walk walk) {
    if (walk == Walk::kTooLong) throw std::runtime_error("Path too long");
    throw std::bad_alloc();
}

// One walk into buffer (retried under the locks' sequence counts), its text
// handed to deliver(text, length); false when there is no path.
template <typename Deliver>
bool WalkAndDeliver(void* m, void* d, PathBuffer& buffer, u64* namespaceId, u32* relativePartLength,
                    Deliver&& deliver) {
    FullPathResult result;
    Walk walk = Walk::kNoPath;
    RunPathWalk([&]() noexcept {
        // Both outputs are reset on each pass; otherwise a repeated pass would put its names in
        // front of those from the abandoned one.
        buffer.Clear();
        result = FullPathResult();
        walk = FullPathWalk(m, d, buffer, namespaceId != nullptr, result);
    });
    // On this return and on a throw the caller's text and both optional outputs are left
    // untouched. On success relativePartLength is still left alone if no mount contributed text,
    // so callers should initialise it.
    if (walk == Walk::kNoPath) return false;
    if (walk != Walk::kOk) ThrowWalkFailure(walk);
    deliver(buffer.Text(), buffer.Length());
    if (namespaceId) *namespaceId = result.namespaceId;
    if (relativePartLength && result.relativeSet) *relativePartLength = result.relativePartLength;
    return true;
}

bool GetPathRetry(void* m, void* d, std::string* out, u64* namespaceId, u32* relativePartLength) {
    PathBuffer buffer;
    if (!buffer.Init()) throw std::bad_alloc();
    return WalkAndDeliver(m, d, buffer, namespaceId, relativePartLength,
                          [out](const char* text, u32 length) { out->assign(text, length); });
}

// Passes an entry that is owned by uid 0 and not writable by others, nor by a group other than 0.
// Mode 0755 passes; 0775 passes only with gid 0; 0777 fails whatever the group. The sticky bit is
// not considered, so 01777 fails too. A dentry without an inode fails.
bool EntryCheck(void* d) {
    void* inode = dentry::Inode(d);
    if (!inode) return false;
    const char* name = dentry::Name(d);
    const u32 uid = ReadField<u32>(inode, KCONST(InodeUid));
    if (uid != 0) {
        LogError("", "AccessCheck: Invalid path <%s>, owner <%u (0x%lx)>\n", name ? name : "NULL", uid,
                 static_cast<unsigned long>(uid));
        return false;
    }
    const u32 mode = ReadField<u16>(inode, KCONST(InodeMode));
    // A group that may write could replace what this path names as well.
    const bool groupWritable = (mode & 0x10) && ReadField<u32>(inode, KCONST(InodeGid)) != 0;
    if ((mode & 0x2) || groupWritable) {
        LogError("", "AccessCheck: Invalid path <%s>, mode <%u (0x%x)>\n", name ? name : "NULL", mode, mode);
        return false;
    }
    return true;
}

// Masters lead to other places of the mount tree; a tree changed under the
// walk must not keep it going for ever.
constexpr u32 kMaxMountSteps = 4096;

// Checks the starting entry and then each parent, stopping at the first one that fails. The step
// limit counts mount roots reached, not directories, and running into it counts as a failed check.
bool AccessWalk(void* d, void* m) {
    for (u32 steps = 0;; ) {
        if (d == mount::RootDentry(m)) {
            if (++steps > kMaxMountSteps) return false;
            // The mounted directory itself decides for its contents too.
            if (!EntryCheck(d)) return false;
            void* master = mount::Master(m);
            // A mount that has a master is left through the master's mountpoint and not its own,
            // so the directories checked from here on are those above the master.
            void* next = master ? master : m;
            void* parent = mount::Parent(next);
            // A mount that is its own parent, or has none, is the top of the tree; every entry met
            // on the way has passed by then.
            if (parent == next || !parent) return true;
            d = mount::Mountpoint(next);
            m = parent;
            continue;
        }
        if (dentry::IsRoot(d)) return EntryCheck(d);
        if (!EntryCheck(d)) return false;
        d = dentry::Parent(d);
    }
}

}  // namespace

// Exceptions from the walk and from growing the string stop here and become false, so callers need
// no handler of their own.
bool GetPath(void* mount, void* dentry, std::string* out, u64* namespaceId, u32* relativePartLength) {
    if (!mount || !dentry || !out) return false;
    try {
        return GetPathRetry(mount, dentry, out, namespaceId, relativePartLength);
    } catch (const std::exception& e) {
        LogError("helpers: ", "Exception <%s> is caught in GetPath!\n", e.what());
        return false;
    }
}

bool GetPathFromPath(const KernelPath* path, std::string* out) {
    if (!path || !path->mnt || !path->dentry) return false;
    return GetPath(mount::FromVfsmount(path->mnt), path->dentry, out);
}

bool GetPathFromPath(const KernelPath* path, TextSink* out) {
    if (!path || !path->mnt || !path->dentry || !out) return false;
    // Most paths fit here: the sink's own object is the only allocation.
    char storage[kPathStackStorage];
    PathBuffer buffer;
    // The 256 bytes hold a path of up to 255 characters and its NUL. A longer one moves to memory
    // that the PathBuffer frees itself.
    buffer.Init(storage, sizeof(storage));
    try {
        return WalkAndDeliver(mount::FromVfsmount(path->mnt), path->dentry, buffer, nullptr, nullptr,
                              [out](const char* text, u32 length) {
                                  // This runs after the walk's locks and RCU section are released,
                                  // so Reserve may sleep. A failed Reserve becomes bad_alloc,
                                  // which the handler below turns into false.
                                  char* room = out->Reserve(length);
                                  if (!room) throw std::bad_alloc();
                                  __builtin_memcpy(room, text, length);
                                  out->Commit(length);
                              });
    } catch (const std::exception& e) {
        LogError("helpers: ", "Exception <%s> is caught in GetPath!\n", e.what());
        return false;
    }
}

bool GetPathFromUnreferenced(bool (*start)(void* context, KernelPath* path), void* context, TextSink* out) {
    if (!start || !out) return false;
    char storage[kPathStackStorage];
    PathBuffer buffer;
    buffer.Init(storage, sizeof(storage));
    FullPathResult result;
    Walk walk = Walk::kNoPath;
    {
        // The dentries and mounts stay valid while this section lasts; the
        // text is delivered after it, where the sink may sleep.
        path_walk_detail::RcuReadSection rcu;
        KernelPath path = {nullptr, nullptr};
        // The path carries no reference, so its pointers must not be used once this block ends.
        // Only the copied text in buffer goes beyond it.
        if (!start(context, &path) || !path.mnt || !path.dentry) return false;
        void* const m = mount::FromVfsmount(path.mnt);
        RunPathWalk([&]() noexcept {
            buffer.Clear();
            result = FullPathResult();
            walk = FullPathWalk(m, path.dentry, buffer, false, result);
        });
    }
    // Here all failures, including a path that is too long, give false without a log line or an
    // exception.
    if (walk != Walk::kOk) return false;
    char* room = out->Reserve(buffer.Length());
    if (!room) return false;
    __builtin_memcpy(room, buffer.Text(), buffer.Length());
    out->Commit(buffer.Length());
    return true;
}

// Searches the superblock's mount list for the first mount in the same namespace as the chosen
// task's root. The result goes both into *out and the return value, and carries a reference if it
// is not NULL.
void* FindMountOfSuperBlock(void** out, void* superBlock, bool currentNamespace) {
    *out = nullptr;
    if (!superBlock) return nullptr;
    void** head = FieldAddress<void*>(superBlock, KCONST(SuperBlockMounts));
    // The list is circular with its head inside the superblock, so a head that points to itself
    // means there are no mounts.
    if (ReadField<void*>(head, 0) == head) return nullptr;
    void* owner = currentNamespace ? CurrentTask() : reinterpret_cast<void*>(BaseImportTable[kBaseInitTask]);
    void* ownerFs = task::Fs(owner);
    if (!ownerFs) return nullptr;
    void* rootMount = mount::FromVfsmount(fs::Root(ownerFs).mnt);
    void* ns = mount::Namespace(rootMount);
    if (IsErrorOrNull(ns)) return nullptr;
    typedef void* (*MntgetFn)(void*);
    const s64 instance = Mounts().mntInstance;
    void* found = nullptr;
    {
        // The kernel adds and unlinks list entries under this lock; a mount
        // seen in the namespace under it still holds the namespace's
        // reference, so taking one of our own cannot revive a dying mount.
        MountListLock locked;
        for (void* node = ReadField<void*>(head, 0); node != head; node = ReadField<void*>(node, 0)) {
            // The list links point at a field inside struct mount, so its offset is subtracted to
            // get the start. With offset 0x70, a node at 0x1070 belongs to the mount at 0x1000.
            void* m = reinterpret_cast<u8*>(node) - instance;
            if (mount::Namespace(m) == ns) {
                // The reference has to be taken before the lock is dropped, as nothing else here
                // keeps the mount from going away.
                KernelFn<MntgetFn>(kKMntget)(mount::Vfsmount(m));
                found = m;
                break;
            }
        }
    }
    *out = found;
    return found;
}

void PutMount(void* mount) {
    typedef void (*MntputFn)(void*);
    if (mount) KernelFn<MntputFn>(kKMntput)(mount::Vfsmount(mount));
}

// Looks in the initial task's namespace, whichever task is calling. The reference is held across
// GetPath, which reports its failures as false, so PutMount is reached either way.
bool GetPathBySuperBlockEx(void* superBlock, void* dentry, std::string* out, u64* namespaceId,
                           u32* relativePartLength) {
    void* m;
    if (!FindMountOfSuperBlock(&m, superBlock, false)) return false;
    const bool found = GetPath(m, dentry, out, namespaceId, relativePartLength);
    PutMount(m);
    return found;
}

bool GetPathBySuperBlock(void* superBlock, void* dentry, std::string* out) {
    return GetPathBySuperBlockEx(superBlock, dentry, out, nullptr, nullptr);
}

bool TryGetPathBySuperBlock(void* superBlock, void* dentry, std::string* out) {
    if (!superBlock) return false;
    return GetPathBySuperBlock(superBlock, dentry, out);
}

namespace {

// Climbs to the root of the file system without crossing into parent mounts. It does not stop at
// the root of m, so for a bind mount of a subdirectory the directories above that subdirectory are
// included.
Walk RelativeWalk(void* m, void* d, PathBuffer& buffer, u64* namespaceId) {
    if (namespaceId) {
        void* ns = mount::Namespace(m);
        if (IsErrorOrNull(ns)) {
            LogError("", "GetRelativePath: invalid mnt ns : %016lx !\n", reinterpret_cast<uptr>(ns));
            return Walk::kNoPath;
        }
        *namespaceId = ReadField<u32>(ns, Mounts().nsInum);
    }
    void* top = d;
    while (!dentry::IsRoot(top)) {
        if (!dentry::Name(top) || dentry::NameLength(top) == 0) {
            LogError("", "GetRelativePath: invalid dentry!\n");
            return Walk::kNoPath;
        }
        const Walk step = PrependSlashAndName(buffer, top);
        if (step != Walk::kOk) return step;
        top = dentry::Parent(top);
    }
    // Nothing was built, so the start was the file system's root. If it is also the root of m, the
    // path stays empty and still counts as found; otherwise the root dentry's own name is used.
    if (buffer.Empty() && top != mount::RootDentry(m)) return PrependName(buffer, top);
    return Walk::kOk;
}

}  // namespace

// Uses the current task's namespace, unlike GetPathBySuperBlockEx. Exceptions are caught before
// PutMount, so the mount reference is dropped on failure as well.
bool GetRelativePath(void* superBlock, void* dentry, std::string* out, u64* namespaceId) {
    if (!dentry || !out) return false;
    void* m;
    if (!FindMountOfSuperBlock(&m, superBlock, true)) return false;
    bool found = false;
    try {
        PathBuffer buffer;
        if (!buffer.Init()) throw std::bad_alloc();
        Walk walk = Walk::kNoPath;
        RunPathWalk([&]() noexcept {
            buffer.Clear();
            walk = RelativeWalk(m, dentry, buffer, namespaceId);
        });
        if (walk != Walk::kOk && walk != Walk::kNoPath) ThrowWalkFailure(walk);
        if (walk == Walk::kOk) {
            const char* text = buffer.Text();
            u32 length = buffer.Length();
            // Drops the leading slash: "/a/b" with length 4 is delivered as "a/b" with length 3.
            if (length && text[0] == '/') ++text, --length;
            out->assign(text, length);
            found = true;
        }
    } catch (const std::exception& e) {
        LogError("helpers: ", "Exception <%s> is caught in GetRelativePath!\n", e.what());
        found = false;
    }
    PutMount(m);
    return found;
}

// The inode only supplies the superblock; the path is built from dentry, whose NULL check is left
// to GetRelativePath.
bool GetRelativePathOfInode(void* inode, void* dentry, std::string* out, u64* namespaceId) {
    if (!inode) return false;
    void* superBlock = ReadField<void*>(inode, KCONST(InodeSb));
    if (!superBlock) return false;
    return GetRelativePath(superBlock, dentry, out, namespaceId);
}

bool AccessCheckPath(const KernelPath* path) {
    if (!path || !path->mnt || !path->dentry) return false;
    bool passed = false;
    // Each pass overwrites passed, so the answer comes from the last pass, the one that needed no
    // repeat.
    RunPathWalk([&]() noexcept { passed = AccessWalk(path->dentry, mount::FromVfsmount(path->mnt)); });
    return passed;
}

}  // namespace hobix
