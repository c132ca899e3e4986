/*
 * Manages the context object whose address is kept in a superblock's hole. ClaimSbHole turns an
 * empty hole into the claimed marker, AttachSbContext swaps the marker for a context's address,
 * and TeardownSbContext puts the marker back, so a claim must come before an attach. Those writes,
 * gSbContexts and its counter change under gContextLock, while GetSbContext reads the hole without
 * it. The hole owns one reference, and the release that brings the count to zero frees the object.
 */
#include "fltmgr/contexts/SbContext.h"

#include "dexil/ZrObjectCache.h"
#include "fltmgr/contexts/InodeContext.h"
#include "fltmgr/contexts/PushLockGuard.h"
#include "kernel/KernelFields.h"
#include "runtime/BugCheck.h"
#include "runtime/Log.h"

namespace fltmgr {

namespace {

ZR_OBJECT_CACHE* gSbCache;
LIST_ENTRY gSbContexts = {&gSbContexts, &gSbContexts};
// Guards gSbContexts and every write of a superblock's hole.
PushLock gContextLock = PUSH_LOCK_STATIC_INIT(gContextLock);
// Number of contexts linked in gSbContexts. LiveSbContexts reads it without the lock, so its
// result can be out of date at once.
u32 gSbCtxCtrl;

// File systems that read the hole's member as their own even when they did
// not set it (romfs and cramfs on a block device test it at unmount); their
// superblocks are never claimed.
bool TestsHoleMember(u32 magic) {
    constexpr u32 kRomfsMagic = 0x7275;
    constexpr u32 kCramfsMagic = 0x28CD3D45;
    constexpr u32 kJffs2Magic = 0x72B6;
    return magic == kRomfsMagic || magic == kCramfsMagic || magic == kJffs2Magic;
}

void BugCheckOn(u32 code, const void* object, u64 arg2 = 0) {
    hobix::BugCheck(code, reinterpret_cast<u64>(object), arg2);
}

}  // namespace

void CreateSbContextCache() {
    if (gSbCache) BugCheckOn(hobix::kBugSbCacheExists, gSbCache);
    gSbCache = ZrCreateObjectCache("zr_sb_ctx", sizeof(SbContext), 0);
}

bool SbContextCacheExists() { return gSbCache != nullptr; }

void DestroySbContextCache() {
    if (!gSbCache) return;
    ZR_OBJECT_CACHE* cache = gSbCache;
    // Cleared first, so that a later attach or final release reaches its bug check rather than a
    // destroyed cache.
    gSbCache = nullptr;
    ZrDestroyObjectCache(cache);
    LogInfo("", "ctx: sb context cache 0x%px has been destroyed\n", cache);
}

void ClaimSbHole(void* superBlock) {
    if (!HasHole() || !superBlock || TestsHoleMember(hobix::superblock::Magic(superBlock))) return;
    PushLockExclusiveGuard guard(&gContextLock);
    u64* words = HoleWords(superBlock);
    // A small hole has one word for everything. Only zero is replaced; any other value but the
    // marker, a live context's address included, is logged and kept.
    if (!LargeHole()) {
        if (words[0] == kSbHoleClaimed) return;
        if (words[0] == 0) {
            words[0] = kSbHoleClaimed;
            return;
        }
        LogError("", "ctx: sb has non-empty hole value (0x%px => 0x%px)\n", words, reinterpret_cast<void*>(words[0]));
        return;
    }
    // In a large hole word 0 holds the magic and word 1 the value. HoleValue returns NULL until
    // the magic is there.
    if (words[0] != kSbHoleMagic) {
        if (words[0] != 0) {
            LogError("", "ctx: sb has non-empty hole magic (0x%px => 0x%llX)\n", words, words[0]);
            return;
        }
        words[0] = kSbHoleMagic;
    }
    if (words[1] == kSbHoleClaimed) return;
    if (words[1] == 0) {
        words[1] = kSbHoleClaimed;
        return;
    }
    LogError("", "ctx: sb 0x%px has non-empty hole value (0x%px => 0x%px)\n", superBlock, &words[1],
             reinterpret_cast<void*>(words[1]));
}

bool AttachSbContext(void* superBlock) {
    if (!gSbCache) BugCheckOn(hobix::kBugSbCacheMissing, superBlock);
    if (!superBlock || !HasHole()) return false;
    auto* context = static_cast<SbContext*>(ZrAllocateFromCache(gSbCache, true));
    if (!context) return false;
    __builtin_memset(context, 0, sizeof(*context));
    context->Magic1 = kSbContextMagic1;
    context->Magic2 = kSbContextMagic2;
    InitializeFltContextSlot(&context->Instance);
    PushLockInitialize(&context->InodesLock);
    InitializeListHead(&context->Inodes);
    // Poison in Flink means "not in gSbContexts"; both the teardown and the final release test for
    // it.
    PoisonListEntry(&context->Link);
    context->ReferenceCount = 1;
    {
        // The allocation was made outside the lock, so the hole is checked here. Of two racing
        // attaches the second finds an address instead of the marker and frees its own copy.
        PushLockExclusiveGuard guard(&gContextLock);
        u64* value = HoleValue(superBlock);
        if (value && *value == kSbHoleClaimed) {
            context->SuperBlock = superBlock;
            InsertHeadList(&gSbContexts, &context->Link);
            ++gSbCtxCtrl;
            // Must stay the last write: readers without the lock load the hole with acquire, and
            // so see a fully initialised context.
            __atomic_store_n(value, reinterpret_cast<u64>(context), __ATOMIC_RELEASE);
            return true;
        }
    }
    context->Magic1 = context->Magic2 = 0;
    ZrFreeToCache(gSbCache, context);
    return false;
}

void AddSbContextReference(SbContext* context) {
    // The old count is returned; zero means that the last release has already begun to free the
    // context.
    if (__atomic_fetch_add(&context->ReferenceCount, 1, __ATOMIC_RELAXED) == 0)
        BugCheckOn(hobix::kBugSbContextDead, context);
}

SbContext* ReferenceSbContext(void* superBlock) {
    // Teardown empties the hole under the exclusive lock before it drops the hole's reference, so
    // a context found here still has a count of at least one.
    PushLockSharedGuard guard(&gContextLock);
    SbContext* context = DecodeHole(superBlock);
    if (context) AddSbContextReference(context);
    return context;
}

SbContext* GetOrCreateSbContext(void* superBlock) {
    SbContext* context = GetSbContext(superBlock);
    if (context) return context;
    AttachSbContext(superBlock);
    // Looks again instead of trusting the attach's result, which is also false when another thread
    // attached first.
    return GetSbContext(superBlock);
}

void ReleaseSbContext(SbContext* context) {
    if (__atomic_sub_fetch(&context->ReferenceCount, 1, __ATOMIC_ACQ_REL) != 0) return;
    if (context->Magic1 != kSbContextMagic1) BugCheckOn(hobix::kBugSbContextMagic1, context);
    if (context->Magic2 != kSbContextMagic2) BugCheckOn(hobix::kBugSbContextMagic2, context);
    if (!gSbCache) BugCheckOn(hobix::kBugSbContextNoCache, context);
    // From here on the checks prove that a teardown ran to its end: unlinked, no superblock, no
    // inode contexts left.
    if (reinterpret_cast<uptr>(context->Link.Flink) != kListPoisonForward)
        BugCheckOn(hobix::kBugSbContextLinked, context);
    if (context->SuperBlock)
        BugCheckOn(hobix::kBugSbContextSuperBlockSet, context, reinterpret_cast<u64>(context->SuperBlock));
    if (!IsListEmpty(&context->Inodes)) BugCheckOn(hobix::kBugSbContextInodesLeft, context);
    if (context->InodeCount != 0) BugCheckOn(hobix::kBugSbContextInodeCount, context);
    context->Magic1 = context->Magic2 = 0;
    context->Instance.Context = nullptr;
    ZrFreeToCache(gSbCache, context);
}

void TeardownSbContext(SbContext* context) {
    // The old flags are returned, so a single caller empties the inode list; a later one goes on
    // to the unlinking below.
    if (!(__atomic_fetch_or(&context->TeardownFlags, kSbTeardownStarted, __ATOMIC_ACQ_REL) & kSbTeardownStarted)) {
        // Never hold the list lock across a teardown: reference, unlock,
        // tear down, look again.
        for (;;) {
            InodeContext* inode = nullptr;
            {
                PushLockSharedGuard guard(&context->InodesLock);
                if (IsListEmpty(&context->Inodes)) break;
                inode = CONTAINING_RECORD(context->Inodes.Flink, InodeContext, SbLink);
                AddInodeContextReference(inode);
            }
            TeardownInodeContext(inode);
        }
        FltDetachSlotContext(&context->Instance);
    }
    bool dropHoleReference = false;
    {
        PushLockExclusiveGuard guard(&gContextLock);
        // Tested under the lock, so one caller alone unlinks and drops the hole's reference.
        // RemoveEntryList has to leave the link poisoned for this.
        if (reinterpret_cast<uptr>(context->Link.Flink) != kListPoisonForward) {
            RemoveEntryList(&context->Link);
            --gSbCtxCtrl;
            u64* value = HoleValue(context->SuperBlock);
            if (value && *value != 0 && *value != kSbHoleClaimed) __atomic_store_n(value, kSbHoleClaimed, __ATOMIC_RELEASE);
            context->SuperBlock = nullptr;
            dropHoleReference = true;
        }
    }
    // With only the hole's and the caller's references left, the count goes from 2 to 1 here and
    // to 0 below, which frees the context.
    if (dropHoleReference) ReleaseSbContext(context);
    ReleaseSbContext(context);
}

void DestroySbContextForSuperBlock(void* superBlock) {
    SbContext* context = ReferenceSbContext(superBlock);
    if (context) TeardownSbContext(context);
}

void CleanupSbContexts() {
    auto logCounters = [] {
        LogInfo("", "CleanupSbContexts(): sbCtxCtrl %u, inodeCtxCtrl: %u, fileCtxCtrl: %u\n", LiveSbContexts(),
                LiveInodeContexts(), LiveInodeFileContexts());
    };
    {
        PushLockSharedGuard guard(&gContextLock);
        logCounters();
    }
    for (;;) {
        SbContext* context;
        {
            PushLockSharedGuard guard(&gContextLock);
            if (IsListEmpty(&gSbContexts)) {
                logCounters();
                return;
            }
            context = CONTAINING_RECORD(gSbContexts.Flink, SbContext, Link);
            AddSbContextReference(context);
        }
        // Called after the guard's scope has ended, because the teardown takes gContextLock
        // exclusively. It also drops the reference taken above.
        TeardownSbContext(context);
    }
}

bool FileSbHasContext(void* file) { return file && InodeSbHasContext(hobix::file::Inode(file)); }

u32 LiveSbContexts() { return __atomic_load_n(&gSbCtxCtrl, __ATOMIC_RELAXED); }

}  // namespace fltmgr
