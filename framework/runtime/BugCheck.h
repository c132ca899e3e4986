// The module's fatal stop: every inconsistency treated as fatal ends here.
#pragma once
#include "Types.h"

namespace hobix {

// Every bug-check code of the module, framework and library; the first
// argument of a shared code tells its callers apart (a sub-code or the object).
inline namespace bug_codes {
enum BugCheckCode : u32 {
    // Memory and the unload leak check.
    kBugZeroedAllocIrqOff = 0xBADA10C0,
    kBugAllocIrqOff = 0xBADA10C1,
    kBugNoWaitTooLarge = 0xBADA10C2,
    kBugLeakAtUnload = 0xDEADBEEF,
    // Test builds: a sleeping call with interrupts or preemption disabled.
    kBugSleepInAtomic = 0xBADA10C3,
    kBugCxxRuntime = 0xBADC0DE0,
    // Push locks: a damaged lock word, wait block or wake chain.
    kBugPushLockWaitBlockMagic = 0x98765431,
    kBugPushLockWakeBlockMagic = 0x98765432,
    kBugPushLockMagic = 0x98765433,
    kBugPushLockWalkMagic = 0x98765434,
    kBugPushLockExclusiveHeldExclusive = 0x98765435,
    kBugPushLockExclusiveHeldShared = 0x98765436,
    kBugPushLockEndMagic = 0x98765437,
    kBugListNotEmpty = 0xBEEFDEAD,
    // Rundown protection: released more often than acquired; references
    // left after the owner's wait.
    kBugRundownOverRelease = 0xDEAD2340,
    kBugRundownLeft = 0xDEAD2341,
    // The object header's reference count (sub-codes 16 to 18).
    kBugReferenceCount = 0x0BAD0012,
    // The library's references and the contracts of its callers (sub-codes:
    // 2 queueing with interrupts off, 18 a freed entry still referenced,
    // 19 deferred release from zero, 32 to 37 string and buffer references).
    kBugLibraryContract = 0x0BAD0011,
    // A hook whose live-patch original is its own handler.
    kBugHandlerIsOriginal = 0xDEADDEAD,
    // Filter contexts: contexts left at module exit, a damaged context list or
    // filter lock, the last reference of a context still attached.
    kBugFltContextsLeft = 0xBAADC001,
    kBugFltContextListNotEmpty = 0xBAADC002,
    kBugFltContextReleasedAttached = 0xBAADC003,
    kBugFltContextLinkNotPoisoned = 0xBAADC004,
    // Superblock, inode and inode-file contexts (first argument the object):
    // a reference taken on a dead object, a broken invariant at the last
    // release, a cache missing or created twice.
    kBugInodeFileContextDead = 0xBAADC005,
    kBugInodeContextDead = 0xBAADC006,
    kBugSbContextDead = 0xBAADC007,
    kBugInodeFileContextMagic1 = 0xBAADCF11,
    kBugInodeFileContextMagic2 = 0xBAADCF12,
    kBugInodeFileContextNoCache = 0xBAADCF13,
    kBugInodeContextMagic1 = 0xBAADCF21,
    kBugInodeContextMagic2 = 0xBAADCF22,
    kBugInodeContextNoCache = 0xBAADCF23,
    kBugInodeContextLinked = 0xBAADCF24,
    kBugInodeContextInodeSet = 0xBAADCF25,
    kBugInodeContextFilesLeft = 0xBAADCF27,
    kBugInodeContextCount = 0xBAADCF28,
    kBugSbContextMagic1 = 0xBAADCF31,
    kBugSbContextMagic2 = 0xBAADCF32,
    kBugSbContextNoCache = 0xBAADCF33,
    kBugSbContextLinked = 0xBAADCF34,
    kBugSbContextSuperBlockSet = 0xBAADCF35,
    kBugSbContextInodesLeft = 0xBAADCF36,
    kBugSbContextInodeCount = 0xBAADCF37,
    kBugSbContextCount = 0xBAADCF38,
    kBugSbCacheExists = 0xBAADCCF1,
    kBugSbCacheMissing = 0xBAADCCF3,
    kBugInodeCacheExists = 0xBAADCCF4,
    kBugInodeFileCacheExists = 0xBAADCCF5,
    kBugInodeCacheMissing = 0xBAADCCF7,
    kBugInodeFileCacheMissing = 0xBAADCCF8,
    // Callback contexts of the create path.
    kBugCallbackContextNull = 0xBAADCF40,
    kBugCallbackContextMagic1 = 0xBAADCF41,
    kBugCallbackContextMagic2 = 0xBAADCF42,
    kBugCallbackContextOnList = 0xBAADCF43,
    kBugCallbackContextNoDentry = 0xBAADCF44,
    kBugSyntheticFileFree = 0xBAADCF46,
    kBugCallbackCacheMissing = 0xBAADCCE1,
    kBugSyntheticFileCacheMissing = 0xBAADCCEF,
    kBugCallbackCacheExists = 0xBAADCCF6,
    kBugSyntheticFileCacheExists = 0xBAADCCFA,
    // Filter-manager start and stop.
    kBugFltMgrStartedTwice = 0xBAADC000,
    kBugFltMgrNoSbCache = 0xBAADCCF2,
    kBugLeakInodeFileContexts = 0xBAADCC01,
    kBugLeakStreamHandleContexts = 0xBAADCC02,
    kBugLeakInodeContexts = 0xBAADCC03,
    kBugLeakStreamContexts = 0xBAADCC04,
    kBugLeakSbContexts = 0xBAADCC05,
    kBugLeakInstanceContexts = 0xBAADCC06,
    kBugCallbackContextsListed = 0xBAADFF03,
    kBugCallbackContextsLive = 0xBAADFF04,
    // VFS hooks: the create path and the release path.
    kBugDoDentryOpenPost = 0xBAAD1000,
    kBugDoDentryOpenStatus = 0xBAAD1001,
    kBugDoDentryOpenNoCallback = 0xBAAD1002,
    kBugDoDentryOpenNoDentry = 0xBAAD1004,
    kBugDoDentryOpenNoInode = 0xBAAD1005,
    kBugDoDentryOpenContextState = 0xBAAD1006,
    kBugDoDentryOpenCompleted = 0xBAAD1008,
    kBugVfsCreateNotCreatePath = 0xBAAD1009,
    kBugVfsCreateNoInode = 0xBAAD100B,
    kBugVfsCreatePost = 0xBAAD100C,
    kBugVfsCreateStatus = 0xBAAD100D,
    kBugVfsCreateNoCallback = 0xBAAD100E,
    kBugSecurityInodeCreateCompleted = 0xBAAD100F,
    kBugSecurityInodeCreatePost = 0xBAAD1010,
    kBugSecurityInodeCreateStatus = 0xBAAD1011,
    kBugSecurityInodeCreateNoCallback = 0xBAAD1012,
    kBugDoFilpOpenNotCreatePath = 0xBAAD1013,
    kBugDoFilpOpenStatus = 0xBAAD1014,
    kBugDoFilpOpenPost = 0xBAAD1015,
    kBugCleanupPost = 0xBAAD2000,
    kBugCleanupStatus = 0xBAAD2001,
    kBugCleanupNoCallback = 0xBAAD2002,
    kBugVfsRenameCompleted = 0xBAAD5001,
    kBugFileNameOfCreatePost = 0xBAAD7701,
    kBugVfsRenameNoCompletion = 0xBAAD5002,
};
}  // namespace bug_codes

GAZO_NORETURN void BugCheck(u32 code, u64 arg1, u64 arg2);

}  // namespace hobix
