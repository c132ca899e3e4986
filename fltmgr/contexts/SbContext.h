// Superblock contexts: the emulation's per-superblock object, kept in a spare
// member of the kernel's super_block (the "hole"), owner of the instance
// context and of the superblock's inode contexts.
#pragma once
#include "fltmgr/contexts/FltContext.h"
#include "kernel/KernelFields.h"
#include "runtime/KernelConstants.h"

namespace fltmgr {

constexpr u64 kSbContextMagic1 = 0x77CC00111100CC77ull;
constexpr u64 kSbContextMagic2 = 0x77CC00222200CC77ull;
// The hole's value once this module has claimed it and holds no context.
constexpr u64 kSbHoleClaimed = 0x1234DEADDEAD4321ull;
// First word of a hole larger than 8 bytes.
constexpr u64 kSbHoleMagic = 0x807F6E5D4C3B2A19ull;
constexpr u32 kSbTeardownStarted = 0x1;

struct SbContext {
    u64 Magic1;
    FltContextSlot Instance;
    LIST_ENTRY Link;  // in the global list; poisoned when unlinked
    void* SuperBlock;  // cleared at teardown
    PushLock InodesLock;
    LIST_ENTRY Inodes;  // InodeContext.SbLink
    u32 InodeCount;
    u32 ReferenceCount;  // one for the hole
    u32 TeardownFlags;
    u64 Magic2;
};

// The hole's layout (per-kernel constants). Inline, with the look-up below:
// every filtered open, write and last close asks for the context.
inline bool HasHole() {
    return KCONST(SuperBlockContext) != hobix::kConstAbsent && KCONST(SuperBlockContextSize) != 0;
}
inline bool LargeHole() { return KCONST(SuperBlockContextSize) > 8; }
inline u64* HoleWords(void* superBlock) { return hobix::FieldAddress<u64>(superBlock, KCONST(SuperBlockContext)); }
// The value word, or NULL when the large layout lacks its magic.
inline u64* HoleValue(void* superBlock) {
    u64* words = HoleWords(superBlock);
    if (!LargeHole()) return words;
    return __atomic_load_n(&words[0], __ATOMIC_RELAXED) == kSbHoleMagic ? &words[1] : nullptr;
}
// The hole's value when it names a context (a foreign value included),
// without reading the context.
inline u64 HoleContextValue(void* superBlock) {
    if (!HasHole() || !superBlock) return 0;
    u64* value = HoleValue(superBlock);
    if (!value) return 0;
    const u64 v = __atomic_load_n(value, __ATOMIC_ACQUIRE);
    return v == kSbHoleClaimed ? 0 : v;
}
inline SbContext* DecodeHole(void* superBlock) {
    const u64 v = HoleContextValue(superBlock);
    if (v == 0) return nullptr;
    auto* context = reinterpret_cast<SbContext*>(v);
    if (context->Magic1 != kSbContextMagic1 || context->Magic2 != kSbContextMagic2) return nullptr;
    return context;
}

// Process context for all of these; they take the global context push lock
// and the context's own locks as their names say.
void CreateSbContextCache();
void DestroySbContextCache();
bool SbContextCacheExists();
// Claims the hole of a superblock seen for the first time; a value owned by
// someone else is logged and left alone.
void ClaimSbHole(void* superBlock);
bool AttachSbContext(void* superBlock);
// Without a reference: valid while the caller keeps the superblock alive
// and holds a rundown that the stop's clean-up waits for.
inline SbContext* GetSbContext(void* superBlock) { return DecodeHole(superBlock); }
// Any context: the superblock's hole holds a context pointer (or a foreign
// value). Reads the superblock alone, never the context, so it is safe while
// a teardown frees the context; the caller keeps the superblock alive.
// Inline: the ftrace callback's pre-filters ask on every hooked call.
inline bool SbHoleNamesContext(void* superBlock) { return HoleContextValue(superBlock) != 0; }
SbContext* ReferenceSbContext(void* superBlock);
SbContext* GetOrCreateSbContext(void* superBlock);
void ReleaseSbContext(SbContext* context);
// Caller holds a reference, which this drops.
void TeardownSbContext(SbContext* context);
void DestroySbContextForSuperBlock(void* superBlock);
void CleanupSbContexts();
inline bool InodeSbHasContext(void* inode) {
    return inode && GetSbContext(hobix::inode::SuperBlock(inode)) != nullptr;
}
bool FileSbHasContext(void* file);
// A reference on a context the caller already holds one on (or reached under
// a lock that keeps it alive); stops on a dead one.
void AddSbContextReference(SbContext* context);

u32 LiveSbContexts();

}  // namespace fltmgr
