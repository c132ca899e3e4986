/*
 * Ties a context to an inode through the inode's own device list head, and file contexts to that
 * inode context through a list. Both kinds are made on demand. References run upwards, file
 * context to inode context to superblock context, so a parent outlives its children and the lock
 * inside it stays usable. Teardown uses up the caller's reference: it detaches the minifilter
 * context, unlinks the object under the parent's lock and then drops the reference that the link
 * held. The last release checks the object and frees it.
 */
#include "fltmgr/contexts/InodeContext.h"

#include "dexil/ZrObjectCache.h"
#include "fltmgr/contexts/PushLockGuard.h"
#include "fltmgr/contexts/SbContext.h"
#include "kernel/KernelFields.h"
#include "kernel/StackTrace.h"
#include "runtime/BugCheck.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"

namespace fltmgr {

namespace {

ZR_OBJECT_CACHE* gInodeCache;
u32 gInodeCtxCtrl;
u32 gFileCtxCtrl;
u32 gFileContextParallelTeardowns;
// While set, repeated teardowns of a file context are neither counted nor logged.
bool gDraining;

void BugCheckOn(u32 code, const void* object) { hobix::BugCheck(code, reinterpret_cast<u64>(object), 0); }

// The head counts as empty when Blink points back at it. Flink says nothing here, because
// attaching changes only Blink.
bool DevicesHeadEmpty(LIST_ENTRY* head) { return __atomic_load_n(&head->Blink, __ATOMIC_ACQUIRE) == head; }

InodeContext* DecodeInode(void* inode) {
    if (!inode || hobix::inode::IsDevice(inode)) return nullptr;
    LIST_ENTRY* head = hobix::inode::Devices(inode);
    LIST_ENTRY* hook = __atomic_load_n(&head->Blink, __ATOMIC_ACQUIRE);
    if (hook == head) return nullptr;
    auto* context = CONTAINING_RECORD(hook, InodeContext, HookLink);
    // An entry without both magics is not one of these contexts and is treated as no context.
    if (context->Magic1 != kInodeContextMagic1 || context->Magic2 != kInodeContextMagic2) return nullptr;
    return context;
}

// The caller holds FilesLock, shared or exclusive.
InodeFileContext* FindFileLocked(InodeContext* context, void* file) {
    for (LIST_ENTRY* e = context->Files.Flink; e != &context->Files; e = e->Flink) {
        auto* fileContext = CONTAINING_RECORD(e, InodeFileContext, MapLink);
        if (fileContext->File == file) return fileContext;
    }
    return nullptr;
}

// A previous count of 0 means that the last release is already under way; such a context must not
// be revived.
void AddFileReference(InodeFileContext* context) {
    if (__atomic_fetch_add(&context->ReferenceCount, 1, __ATOMIC_RELAXED) == 0)
        BugCheckOn(hobix::kBugInodeFileContextDead, context);
}

}  // namespace

bool CreateInodeContextCaches() {
    if (gInodeCache) BugCheckOn(hobix::kBugInodeCacheExists, gInodeCache);
    gInodeCache = ZrCreateObjectCache("zr_inode_ctx", sizeof(InodeContext), 0);
    return gInodeCache != nullptr;
}

// The inode and file contexts must be gone by now: their last release bug-checks when the cache
// pointer is NULL.
void DestroyInodeContextCaches() {
    if (!gInodeCache) return;
    ZR_OBJECT_CACHE* cache = gInodeCache;
    gInodeCache = nullptr;
    ZrDestroyObjectCache(cache);
    LogInfo("", "ctx: inode context cache 0x%px has been destroyed\n", cache);
}

bool IsContextCapableInode(void* inode) {
    if (!inode || hobix::inode::IsDevice(inode)) return false;
    return hobix::inode::SuperBlock(inode) != nullptr;
}

bool AttachInodeContext(void* inode) {
    if (!gInodeCache) BugCheckOn(hobix::kBugInodeCacheMissing, inode);
    if (!IsContextCapableInode(inode)) return false;
    LIST_ENTRY* head = hobix::inode::Devices(inode);
    // A cheap test without the lock that spares the allocation; it is repeated under InodesLock,
    // where it decides.
    if (!DevicesHeadEmpty(head)) return false;
    SbContext* sb = GetSbContext(hobix::inode::SuperBlock(inode));
    if (!sb) return false;

    auto* context = static_cast<InodeContext*>(ZrAllocateFromCache(gInodeCache, true));
    if (!context) return false;
    __builtin_memset(context, 0, sizeof(*context));
    context->Magic1 = kInodeContextMagic1;
    context->Magic2 = kInodeContextMagic2;
    InitializeFltContextSlot(&context->Stream);
    PushLockInitialize(&context->FilesLock);
    InitializeListHead(&context->Files);
    PoisonListEntry(&context->SbLink);
    context->HookLink.Flink = context->HookLink.Blink = head;
    // This first reference belongs to the link from the inode, not to the caller;
    // TeardownInodeContext drops it.
    context->ReferenceCount = 1;
    {
        PushLockExclusiveGuard guard(&sb->InodesLock);
        // Two tasks can both pass the first test. The lock lets one link its context; the other
        // finds Blink changed, frees its own copy and returns false.
        if (DevicesHeadEmpty(head)) {
            context->Inode = inode;
            // The context points at the superblock context until its last release, so it takes a
            // reference of its own.
            AddSbContextReference(sb);
            context->Sb = sb;
            InsertHeadList(&sb->Inodes, &context->SbLink);
            ++sb->InodeCount;
            __atomic_fetch_add(&gInodeCtxCtrl, 1, __ATOMIC_RELAXED);
            // Flink keeps pointing at the head, so a forward walk still sees an empty list. The
            // release store comes last and pairs with the acquire load in DecodeInode: whoever
            // sees the link sees a filled context.
            __atomic_store_n(&head->Blink, &context->HookLink, __ATOMIC_RELEASE);
            return true;
        }
    }
    context->Magic1 = context->Magic2 = 0;
    ZrFreeToCache(gInodeCache, context);
    return false;
}

InodeContext* GetInodeContext(void* inode) { return DecodeInode(inode); }

// Tests the link alone, without the magics, so it can be true where GetInodeContext returns NULL.
bool InodeHoldsContextLink(void* inode) {
    return !hobix::inode::IsDevice(inode) && !DevicesHeadEmpty(hobix::inode::Devices(inode));
}

InodeContext* GetOrCreateInodeContext(void* inode) {
    InodeContext* context = GetInodeContext(inode);
    if (context) return context;
    AttachInodeContext(inode);
    // The result of the attach is ignored because false may also mean that another task attached
    // first; the second look-up finds that task's context.
    return GetInodeContext(inode);
}

void AddInodeContextReference(InodeContext* context) {
    if (__atomic_fetch_add(&context->ReferenceCount, 1, __ATOMIC_RELAXED) == 0)
        BugCheckOn(hobix::kBugInodeContextDead, context);
}

// Teardown clears the link under InodesLock held exclusively and drops the link's reference
// afterwards, so a context found under the shared lock still has a count of at least 1. The
// superblock reference is needed only to keep that lock alive.
InodeContext* ReferenceInodeContext(void* inode) {
    if (!inode) return nullptr;
    SbContext* sb = ReferenceSbContext(hobix::inode::SuperBlock(inode));
    if (!sb) return nullptr;
    InodeContext* context;
    {
        PushLockSharedGuard guard(&sb->InodesLock);
        context = DecodeInode(inode);
        if (context) AddInodeContextReference(context);
    }
    ReleaseSbContext(sb);
    return context;
}

void ReleaseInodeContext(InodeContext* context) {
    if (__atomic_sub_fetch(&context->ReferenceCount, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (context->Magic1 != kInodeContextMagic1) BugCheckOn(hobix::kBugInodeContextMagic1, context);
    if (context->Magic2 != kInodeContextMagic2) BugCheckOn(hobix::kBugInodeContextMagic2, context);
    if (!gInodeCache) BugCheckOn(hobix::kBugInodeContextNoCache, context);
    if (reinterpret_cast<uptr>(context->SbLink.Flink) != kListPoisonForward)
        BugCheckOn(hobix::kBugInodeContextLinked, context);
    if (context->Inode) BugCheckOn(hobix::kBugInodeContextInodeSet, context);
    if (context->FileCount != 0 || !IsListEmpty(&context->Files)) BugCheckOn(hobix::kBugInodeContextFilesLeft, context);
    context->Magic1 = context->Magic2 = 0;
    context->Stream.Context = nullptr;
    // Read before the context is freed. The superblock context goes last because this may be its
    // final reference.
    SbContext* sb = context->Sb;
    ZrFreeToCache(gInodeCache, context);
    if (sb) ReleaseSbContext(sb);
}

void TeardownInodeContext(InodeContext* context) {
    // Only the first caller empties the file list and the stream slot; a second one does not wait
    // for it.
    if (!(__atomic_fetch_or(&context->TeardownFlags, kInodeTeardownStarted, __ATOMIC_ACQ_REL) &
          kInodeTeardownStarted)) {
        TeardownAllInodeFileContexts(context);
        FltDetachSlotContext(&context->Stream);
    }
    bool dropInodeReference = false;
    {
        SbContext* sb = context->Sb;
        PushLockExclusiveGuard guard(&sb->InodesLock);
        if (reinterpret_cast<uptr>(context->SbLink.Flink) != kListPoisonForward) {
            RemoveEntryList(&context->SbLink);
            --sb->InodeCount;
            __atomic_fetch_sub(&gInodeCtxCtrl, 1, __ATOMIC_RELAXED);
            LIST_ENTRY* head = hobix::inode::Devices(context->Inode);
            __atomic_store_n(&head->Blink, head, __ATOMIC_RELEASE);
            head->Flink = head;
            context->Inode = nullptr;
            dropInodeReference = true;
        }
    }
    // Dropped outside the lock: the last release may free the superblock context that contains
    // InodesLock.
    if (dropInodeReference) ReleaseInodeContext(context);
    ReleaseInodeContext(context);
}

// The reference taken here is the one that the teardown uses up.
void DestroyInodeContextForInode(void* inode) {
    InodeContext* context = ReferenceInodeContext(inode);
    if (context) TeardownInodeContext(context);
}

// No reference is taken for the caller, unlike in TeardownFileContextsOfInode, so the pointer is
// good only while something else keeps the file context in place.
InodeFileContext* GetInodeFileContext(void* file) {
    if (!file) return nullptr;
    InodeContext* inode = GetInodeContext(hobix::file::Inode(file));
    if (!inode) return nullptr;
    PushLockSharedGuard guard(&inode->FilesLock);
    return FindFileLocked(inode, file);
}

InodeFileContext* GetOrCreateInodeFileContext(void* file) {
    if (!file) return nullptr;
    void* inodeObject = hobix::file::Inode(file);
    if (!inodeObject || hobix::inode::IsDevice(inodeObject)) return nullptr;
    InodeContext* inode = GetOrCreateInodeContext(inodeObject);
    if (!inode) return nullptr;
    // Look-up and insertion share one exclusive hold, so two tasks asking for the same file get
    // the same context.
    PushLockExclusiveGuard guard(&inode->FilesLock);
    if (InodeFileContext* present = FindFileLocked(inode, file)) return present;
    auto* context = static_cast<InodeFileContext*>(hobix::MemAllocZeroed(sizeof(InodeFileContext)));
    if (!context) return nullptr;
    context->Magic1 = kInodeFileContextMagic1;
    context->Magic2 = kInodeFileContextMagic2;
    InitializeFltContextSlot(&context->StreamHandle);
    context->File = file;
    // The reference of the map, dropped by the teardown that unlinks the context. The caller gets
    // none.
    context->ReferenceCount = 1;
    context->State = kInodeFileInMap;
    AddInodeContextReference(inode);
    context->Inode = inode;
    InsertHeadList(&inode->Files, &context->MapLink);
    ++inode->FileCount;
    __atomic_fetch_add(&gFileCtxCtrl, 1, __ATOMIC_RELAXED);
    return context;
}

void ReleaseInodeFileContext(InodeFileContext* context) {
    if (__atomic_sub_fetch(&context->ReferenceCount, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (context->Magic1 != kInodeFileContextMagic1) BugCheckOn(hobix::kBugInodeFileContextMagic1, context);
    if (context->Magic2 != kInodeFileContextMagic2) BugCheckOn(hobix::kBugInodeFileContextMagic2, context);
    // File contexts do not come from this cache, but the inode context released below does.
    if (!gInodeCache) BugCheckOn(hobix::kBugInodeFileContextNoCache, context);
    context->Magic1 = context->Magic2 = 0;
    context->StreamHandle.Context = nullptr;
    InodeContext* inode = context->Inode;
    hobix::MemFree(context);
    ReleaseInodeContext(inode);
}

// Uses up one reference of the caller. With two racing teardowns the count is 3, one for the map
// and one for each caller: the one that unlinks drops two, the other drops one, and whichever
// comes last frees the context.
void TeardownInodeFileContext(InodeFileContext* context) {
    if (__atomic_fetch_or(&context->State, kInodeFileTeardownStarted, __ATOMIC_ACQ_REL) & kInodeFileTeardownStarted) {
        if (!__atomic_load_n(&gDraining, __ATOMIC_RELAXED)) {
            __atomic_fetch_add(&gFileContextParallelTeardowns, 1, __ATOMIC_RELAXED);
            LogWarning("", "TeardownInodeFileContext(): parallel teardown fileCtx 0x%px\n", context);
            hobix::DumpCurrentStack("TeardownInodeFileContext()", 0);
        }
    } else {
        FltDetachSlotContext(&context->StreamHandle);
    }
    bool dropMapReference = false;
    {
        InodeContext* inode = context->Inode;
        PushLockExclusiveGuard guard(&inode->FilesLock);
        // The bit is tested and cleared under FilesLock, so just one teardown unlinks the context
        // and drops the map's reference.
        if (context->State & kInodeFileInMap) {
            RemoveEntryList(&context->MapLink);
            context->State &= ~kInodeFileInMap;
            --inode->FileCount;
            __atomic_fetch_sub(&gFileCtxCtrl, 1, __ATOMIC_RELAXED);
            dropMapReference = true;
        }
    }
    // Both releases wait until FilesLock is free, because the last one may also free the inode
    // context that holds the lock.
    if (dropMapReference) ReleaseInodeFileContext(context);
    ReleaseInodeFileContext(context);
}

void TeardownFileContextsOfInode(void* file, void* inodeObject) {
    // Keeps the inode context and its FilesLock alive after the file context has given up its own
    // reference to it.
    InodeContext* inode = ReferenceInodeContext(inodeObject);
    if (!inode) return;
    InodeFileContext* context;
    {
        PushLockSharedGuard guard(&inode->FilesLock);
        context = FindFileLocked(inode, file);
        if (context) AddFileReference(context);
    }
    if (context) TeardownInodeFileContext(context);
    ReleaseInodeContext(inode);
}

void TeardownAllInodeFileContexts(InodeContext* inode) {
    // The lock is given up before each teardown, which takes it exclusively. When that call
    // returns the entry is off the list, whoever unlinked it, so the loop moves on until it sees
    // the list empty.
    for (;;) {
        InodeFileContext* context;
        {
            PushLockSharedGuard guard(&inode->FilesLock);
            if (IsListEmpty(&inode->Files)) return;
            context = CONTAINING_RECORD(inode->Files.Flink, InodeFileContext, MapLink);
            AddFileReference(context);
        }
        TeardownInodeFileContext(context);
    }
}

// Counts the contexts linked to an inode; one that is unlinked but still referenced is no longer
// included. The file context count follows the map in the same way.
u32 LiveInodeContexts() { return __atomic_load_n(&gInodeCtxCtrl, __ATOMIC_RELAXED); }
u32 LiveInodeFileContexts() { return __atomic_load_n(&gFileCtxCtrl, __ATOMIC_RELAXED); }
u32 ParallelFileContextTeardowns() { return __atomic_load_n(&gFileContextParallelTeardowns, __ATOMIC_RELAXED); }
// Affects only the reporting of parallel teardowns, not how they run.
void SetFileContextsDraining(bool draining) { __atomic_store_n(&gDraining, draining, __ATOMIC_RELAXED); }

}  // namespace fltmgr
