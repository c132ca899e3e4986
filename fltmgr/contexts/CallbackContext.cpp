/*
 * Hands out callback contexts and the synthetic file structures they can carry, and keeps a
 * module-wide list on which a thread finds its own contexts again. A context is allocated, filled,
 * registered, looked up by code running on the same task, unregistered and then freed. The list is
 * guarded by gThreadContextsLock, while the counters are atomic. CreateCallbackContextCaches has
 * to succeed before anything is allocated.
 */
#include "fltmgr/contexts/CallbackContext.h"

#include "dexil/ZrObjectCache.h"
#include "fltmgr/contexts/PushLockGuard.h"
#include "kernel/KernelFields.h"
#include "runtime/BugCheck.h"
#include "runtime/CpuState.h"
#include "runtime/Imports.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"

namespace fltmgr {

namespace {

LIST_ENTRY gThreadContexts = {&gThreadContexts, &gThreadContexts};
PushLock gThreadContextsLock = PUSH_LOCK_STATIC_INIT(gThreadContextsLock);
u32 gLiveCallbackContexts;
ZR_OBJECT_CACHE* gCallbackCache;
ZR_OBJECT_CACHE* gSyntheticFileCache;

// Callers rely on this not returning: FreeCallbackContext, for one, reads the context right after
// its NULL check.
void BugCheckOn(u32 code, const void* object) { hobix::BugCheck(code, reinterpret_cast<u64>(object), 0); }

// A context counts as listed unless Flink holds the poison value, which AllocateCallbackContext
// stores at the start.
bool OnList(const CallbackContext* context) {
    return reinterpret_cast<uptr>(context->Link.Flink) != kListPoisonForward;
}

void* DentryOf(const CallbackContext* context) {
    return context->File ? hobix::file::Dentry(context->File) : nullptr;
}

bool NoRegisteredContexts() { return !AnyThreadCallbackContexts(); }

}  // namespace

u32 gThreadCallbackContextCount;

// Calling it again while a cache exists is a bug check. If only the second cache fails, the first
// stays behind; DestroyCallbackContextCaches copes with either one missing.
bool CreateCallbackContextCaches() {
    if (gCallbackCache) BugCheckOn(hobix::kBugCallbackCacheExists, gCallbackCache);
    gCallbackCache = ZrCreateObjectCache("zr_callback_ctx", sizeof(CallbackContext), 0);
    if (!gCallbackCache) return false;
    if (gSyntheticFileCache) BugCheckOn(hobix::kBugSyntheticFileCacheExists, gSyntheticFileCache);
    gSyntheticFileCache = ZrCreateObjectCache("zr_synth_file", static_cast<u32>(KCONST(FileSize)), 0);
    return gSyntheticFileCache != nullptr;
}

void DestroyCallbackContextCaches() {
    if (ZR_OBJECT_CACHE* cache = gSyntheticFileCache) {
        // Cleared before the destruction, so that a later AllocateSyntheticFile stops with a bug
        // check instead of using a dying cache.
        gSyntheticFileCache = nullptr;
        ZrDestroyObjectCache(cache);
        LogInfo("", "ctx: synthetic file cache 0x%px has been destroyed\n", cache);
    }
    if (ZR_OBJECT_CACHE* cache = gCallbackCache) {
        gCallbackCache = nullptr;
        ZrDestroyObjectCache(cache);
        LogInfo("", "ctx: callback context cache 0x%px has been destroyed\n", cache);
    }
}

void* AllocateSyntheticFile() {
    if (!gSyntheticFileCache) BugCheckOn(hobix::kBugSyntheticFileCacheMissing, nullptr);
    void* file = ZrAllocateFromCache(gSyntheticFileCache, true);
    // A synthetic file starts with every field zero, so its dentry is NULL until someone sets it.
    // The size is that of the running kernel's struct file.
    if (file) __builtin_memset(file, 0, KCONST(FileSize));
    return file;
}

void FreeSyntheticFile(void* file) {
    if (!file || !gSyntheticFileCache) BugCheckOn(hobix::kBugSyntheticFileFree, file);
    ZrFreeToCache(gSyntheticFileCache, file);
}

// The flag pairs one path_get with one dput: a second call takes no further reference, and
// ReleaseSyntheticFile drops one only if the flag is set.
void HoldSyntheticFileDentry(CallbackContext* context) {
    if (context->State & kCallbackHoldsDentry) return;
    // path_get with no mount takes the dentry's reference alone.
    const hobix::KernelPath path{nullptr, hobix::file::Dentry(context->File)};
    hobix::KernelFn<void (*)(const void*)>(hobix::kKPathGet)(&path);
    context->State |= kCallbackHoldsDentry;
}

void ReleaseSyntheticFile(CallbackContext* context) {
    if (context->State & kCallbackHoldsDentry) {
        context->State &= ~kCallbackHoldsDentry;
        // The dentry is read out of the synthetic file, so this must come before the file is
        // freed.
        hobix::KernelFn<void (*)(void*)>(hobix::kKDput)(hobix::file::Dentry(context->File));
    }
    FreeSyntheticFile(context->File);
}

CallbackContext* AllocateCallbackContext() {
    if (!gCallbackCache) BugCheckOn(hobix::kBugCallbackCacheMissing, nullptr);
    auto* context = static_cast<CallbackContext*>(hobix::MemAllocZeroed(sizeof(CallbackContext)));
    if (!context) return nullptr;
    context->Magic1 = kCallbackContextMagic1;
    context->Magic2 = kCallbackContextMagic2;
    PoisonListEntry(&context->Link);
    __atomic_fetch_add(&gLiveCallbackContexts, 1, __ATOMIC_RELAXED);
    return context;
}

// Ends both allocated contexts and those marked kCallbackLocal. A local one passes the same
// checks, so its owner must have set both magics and poisoned its Link.
void FreeCallbackContext(CallbackContext* context) {
    if (!context) BugCheckOn(hobix::kBugCallbackContextNull, context);
    if (context->Magic1 != kCallbackContextMagic1) BugCheckOn(hobix::kBugCallbackContextMagic1, context);
    if (context->Magic2 != kCallbackContextMagic2) BugCheckOn(hobix::kBugCallbackContextMagic2, context);
    if (OnList(context)) BugCheckOn(hobix::kBugCallbackContextOnList, context);
    if (!gCallbackCache) BugCheckOn(hobix::kBugCallbackContextNull, context);
    if ((context->State & kCallbackOwnsSyntheticFile) && context->File) ReleaseSyntheticFile(context);
    // With the magics cleared, freeing a local context a second time ends in a bug check.
    context->Magic1 = context->Magic2 = 0;
    context->CompletionContext = nullptr;
    context->SuperBlock = nullptr;
    context->File = nullptr;
    // The memory belongs to someone else and was never counted in gLiveCallbackContexts, so
    // neither the free nor the decrement applies.
    if (context->State & kCallbackLocal) return;
    hobix::MemFree(context);
    __atomic_fetch_sub(&gLiveCallbackContexts, 1, __ATOMIC_RELAXED);
}

// Call it before registering, since the finders compare these fields. State is left alone: the
// file is given back by FreeCallbackContext only if kCallbackOwnsSyntheticFile is also set.
void InitCallbackContextForDir(CallbackContext* context, void* superBlock, void* syntheticFile) {
    if (!hobix::file::Dentry(syntheticFile)) BugCheckOn(hobix::kBugCallbackContextNoDentry, context);
    context->Thread = hobix::CurrentTask();
    context->File = syntheticFile;
    context->SuperBlock = superBlock;
}

void RegisterThreadCallbackContext(CallbackContext* context) {
    PushLockExclusiveGuard guard(&gThreadContextsLock);
    // Inserting at the head makes the finders see the newest first: if a thread registers A and
    // then B, FindAnyThreadCallbackContext returns B.
    InsertHeadList(&gThreadContexts, &context->Link);
    __atomic_add_fetch(&gThreadCallbackContextCount, 1, __ATOMIC_RELAXED);
}

void UnregisterThreadCallbackContext(CallbackContext* context) {
    PushLockExclusiveGuard guard(&gThreadContextsLock);
    // Tested under the lock; a context that was never registered is left alone and the count stays
    // right.
    if (!OnList(context)) return;
    RemoveEntryList(&context->Link);
    __atomic_sub_fetch(&gThreadCallbackContextCount, 1, __ATOMIC_RELAXED);
}

// Finds the current thread's newest context for a dentry. No reference is taken and the lock is
// dropped on return, so the context must be kept alive by other means while it is used. A NULL
// dentry matches a context that has no file.
CallbackContext* FindThreadCallbackContext(void* dentry) {
    // With nothing registered anywhere, the search ends without touching the push lock.
    if (NoRegisteredContexts()) return nullptr;
    void* task = hobix::CurrentTask();
    PushLockSharedGuard guard(&gThreadContextsLock);
    for (LIST_ENTRY* e = gThreadContexts.Flink; e != &gThreadContexts; e = e->Flink) {
        auto* context = CONTAINING_RECORD(e, CallbackContext, Link);
        if (context->Thread == task && DentryOf(context) == dentry) return context;
    }
    return nullptr;
}

CallbackContext* FindAnyThreadCallbackContext() {
    if (NoRegisteredContexts()) return nullptr;
    void* task = hobix::CurrentTask();
    PushLockSharedGuard guard(&gThreadContextsLock);
    for (LIST_ENTRY* e = gThreadContexts.Flink; e != &gThreadContexts; e = e->Flink) {
        auto* context = CONTAINING_RECORD(e, CallbackContext, Link);
        if (context->Thread == task) return context;
    }
    return nullptr;
}

// Matches on the superblock alone, so it also finds a context whose dentry differs from the one at
// hand.
CallbackContext* FindThreadCallbackContextOnSuperBlock(void* superBlock) {
    if (NoRegisteredContexts()) return nullptr;
    void* task = hobix::CurrentTask();
    PushLockSharedGuard guard(&gThreadContextsLock);
    for (LIST_ENTRY* e = gThreadContexts.Flink; e != &gThreadContexts; e = e->Flink) {
        auto* context = CONTAINING_RECORD(e, CallbackContext, Link);
        if (context->Thread == task && context->SuperBlock == superBlock) return context;
    }
    return nullptr;
}

u32 RegisteredCallbackContexts() { return __atomic_load_n(&gThreadCallbackContextCount, __ATOMIC_RELAXED); }
// Counts contexts from AllocateCallbackContext that are not yet freed, registered or not. The
// relaxed load gives a momentary number and orders nothing else.
u32 LiveCallbackContexts() { return __atomic_load_n(&gLiveCallbackContexts, __ATOMIC_RELAXED); }

}  // namespace fltmgr
