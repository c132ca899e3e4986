// The callback context of one create or open in progress: it carries the
// minifilter create records from the hook that runs the pre-create to the
// hook that runs the post-create, on a per-thread list.
#pragma once
#include "fltmgr/callbacks/MinifilterRecords.h"
#include "kernel/KernelFields.h"
#include "kernel/ListEntry.h"
#include "runtime/BugCheck.h"
#include "runtime/CpuState.h"

namespace fltmgr {

constexpr u64 kCallbackContextMagic1 = 0xFFCC00955900CCFFull;
constexpr u64 kCallbackContextMagic2 = 0xFFCC00844800CCFFull;

// State bits.
constexpr u32 kCallbackCreatePath = 0x1;
constexpr u32 kCallbackOwnsSyntheticFile = 0x2;
constexpr u32 kCallbackRealFile = 0x4;
constexpr u32 kCallbackFinishedByVfsCreate = 0x8;
constexpr u32 kCallbackInodeSetByHook = 0x10;
constexpr u32 kCallbackHoldsDentry = 0x20;  // the synthetic file's dentry is referenced
constexpr u32 kCallbackLocal = 0x40;        // in its hook's frame, not allocated

struct CallbackContext {
    u64 Magic1;
    LIST_ENTRY Link;  // on the per-thread list; poisoned when off it
    void* Thread;
    void* File;  // synthetic or real
    void* SuperBlock;
    FLT_CALLBACK_DATA Data;
    FLT_IO_PARAMETER_BLOCK Iopb;
    IO_SECURITY_CONTEXT Security;
    void* CompletionContext;
    u32 OpenFlags;
    u32 State;
    s32 Status;  // the pre status, after a post call the post status
    s32 Result;  // 0 or a negative errno
    u64 Magic2;
};

// Process context. NULL when memory is exhausted (the hook then calls the
// kernel function unfiltered).
CallbackContext* AllocateCallbackContext();
void FreeCallbackContext(CallbackContext* context);
// A context in the frame of the one hook call that runs both its pre and its
// post call (the open of an existing file): no allocation per open.
// FreeCallbackContext ends it like an allocated one but frees nothing. The
// create records are left as they are: the pre-create builds them whole.
// Inline, as the next two: they run on every filtered open.
inline __attribute__((always_inline)) void InitLocalCallbackContext(CallbackContext* context) {
    context->Thread = context->File = context->SuperBlock = nullptr;
    context->CompletionContext = nullptr;
    context->OpenFlags = 0;
    context->Status = context->Result = 0;
    context->Magic1 = kCallbackContextMagic1;
    context->Magic2 = kCallbackContextMagic2;
    context->State = kCallbackLocal;
    PoisonListEntry(&context->Link);
}
// The file's path dentry must be set. superBlock: the directory's.
void InitCallbackContextForDir(CallbackContext* context, void* superBlock, void* syntheticFile);
inline __attribute__((always_inline)) void InitCallbackContext(CallbackContext* context, void* file) {
    if (!hobix::file::Dentry(file))
        hobix::BugCheck(hobix::kBugCallbackContextNoDentry, reinterpret_cast<u64>(context), 0);
    context->Thread = hobix::CurrentTask();
    context->File = file;
    void* mnt = hobix::file::Vfsmount(file);
    context->SuperBlock = mnt ? hobix::ReadField<void*>(mnt, KCONST(VfsmountMntSb)) : nullptr;
}
// Ends a context of InitLocalCallbackContext that never owned a synthetic
// file or went on the list (the open of an existing file).
inline __attribute__((always_inline)) void EndLocalCallbackContext(CallbackContext* context) {
    if (context->Magic1 != kCallbackContextMagic1)
        hobix::BugCheck(hobix::kBugCallbackContextMagic1, reinterpret_cast<u64>(context), 0);
    if (context->Magic2 != kCallbackContextMagic2)
        hobix::BugCheck(hobix::kBugCallbackContextMagic2, reinterpret_cast<u64>(context), 0);
    context->Magic1 = context->Magic2 = 0;
}

// The per-thread list, under its own push lock.
void RegisterThreadCallbackContext(CallbackContext* context);
void UnregisterThreadCallbackContext(CallbackContext* context);
// Contexts on the per-thread list (changed under its lock, read without).
extern u32 gThreadCallbackContextCount;
// Only the task itself registers its contexts, so a list seen empty holds
// none of the current task's: the open of an existing file needs no look-up.
inline bool AnyThreadCallbackContexts() {
    return __atomic_load_n(&gThreadCallbackContextCount, __ATOMIC_RELAXED) != 0;
}
// The current task's context for this dentry, or NULL. A stacking file system
// runs a nested create of another dentry in the same task: matching on the
// task alone would hand the outer create's context to the inner one.
CallbackContext* FindThreadCallbackContext(void* dentry);
// Any context of the current task, or NULL (for the open's failure path,
// which knows no dentry).
CallbackContext* FindAnyThreadCallbackContext();
// A context of the current task on superBlock, or NULL.
CallbackContext* FindThreadCallbackContextOnSuperBlock(void* superBlock);
u32 RegisteredCallbackContexts();
u32 LiveCallbackContexts();

// The callback-context cache (which must exist but holds nothing: contexts
// come from the general allocator) and the synthetic-file cache. False when
// either cannot be created.
bool CreateCallbackContextCaches();
void DestroyCallbackContextCaches();
// A zeroed object of the kernel's struct file size standing for the file
// being created; only its flags and path dentry are set by the caller.
void* AllocateSyntheticFile();
void FreeSyntheticFile(void* file);
// A context that outlives the create's hook keeps the new dentry, which its
// synthetic file names: the open may fail and the dentry go before the
// post-create reads it. Process context.
void HoldSyntheticFileDentry(CallbackContext* context);
// Drops that reference (if held) and frees the synthetic file; may sleep.
void ReleaseSyntheticFile(CallbackContext* context);

}  // namespace fltmgr
