// The write family: vfs_write, vfs_writev, do_splice_direct,
// vfs_copy_file_range and vfs_clone_file_range. The driver sees one write of
// the target file before the kernel's; a completed pre call refuses it.
#include "fltmgr/callbacks/WriteAdapters.h"
#include "fltmgr/hooks/FsHookHolders.h"
#include "fltmgr/hooks/FsHooks.h"
#include "hooks/HookBoundary.h"
#include "hooks/HookHandler.h"
#include "kernel/KernelFields.h"
#include "runtime/BugCheck.h"
#include "runtime/CpuState.h"
#include "runtime/Log.h"

namespace fltmgr {

namespace {

using hobix::HookBoundary;
using hobix::HookHolder;

// This is -EACCES, which the caller gets as the result of a refused write.
constexpr long kAccessDenied = -13;
// Size of the zeroed stack block shown to the driver where the hooked call has no single flat data
// buffer to offer.
constexpr u32 kScratchLength = 16;

// Bug-check codes of one hook, from its base: completed with a completion
// context, post call non-zero, unexpected pre status, no-callback status
// with a completion context.
constexpr u32 kWriteBugs = 0xBAAD4000;
// The bases lie four apart because FilterWrite adds 0 to 3 to them: 0xBAAD4006 is vfs_writev with
// an unexpected pre status.
constexpr u32 kWriteVBugs = 0xBAAD4004;
// Serves both do_splice_direct and vfs_clone_file_range, which therefore share the codes
// 0xBAAD4008 to 0xBAAD400B.
constexpr u32 kSpliceBugs = 0xBAAD4008;
constexpr u32 kCopyBugs = 0xBAAD400C;

// Threads inside a hooked copy, clone or splice: the kernel's fallback of
// vfs_copy_file_range runs do_splice_direct on the same files, which would
// report the one write twice. A full table only loses that suppression.
constexpr u32 kOuterWriteSlots = 64;
// An entry holds the task pointer of a marked thread, or null when it is free; static storage
// starts all of them free.
void* gOuterWriteThreads[kOuterWriteSlots];

// Marks the current thread for the life of the object. The hook bodies create it inside the lambda
// that runs the kernel function, so the mark covers that call alone and is gone before PostWrite.
class OuterWriteMark {
public:
    OuterWriteMark() {
        void* task = hobix::CurrentTask();
        for (u32 i = 0; i < kOuterWriteSlots; ++i) {
            // Reset on each turn, since a failed exchange overwrites it with the task found in the
            // slot.
            void* expected = nullptr;
            // Swapping only a null entry keeps two threads from claiming the same slot without a
            // lock.
            if (__atomic_compare_exchange_n(&gOuterWriteThreads[i], &expected, task, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_RELAXED)) {
                slot_ = &gOuterWriteThreads[i];
                return;
            }
        }
    }
    // A mark left behind would hide later splices of the same task from the driver. With a full
    // table slot_ stayed null and there is nothing to clear.
    ~OuterWriteMark() {
        if (slot_) __atomic_store_n(slot_, nullptr, __ATOMIC_RELEASE);
    }
    // A copy would clear the slot a second time, perhaps after another thread had claimed it.
    OuterWriteMark(const OuterWriteMark&) = delete;
    OuterWriteMark& operator=(const OuterWriteMark&) = delete;

private:
    void** slot_ = nullptr;
};

// Needs no lock: a thread looks only for its own pointer, which it alone stores, so slots changing
// under the scan cannot alter the answer.
bool InsideOuterWrite() {
    void* task = hobix::CurrentTask();
    for (u32 i = 0; i < kOuterWriteSlots; ++i)
        if (__atomic_load_n(&gOuterWriteThreads[i], __ATOMIC_ACQUIRE) == task) return true;
    return false;
}

// What the driver is told about a write, fixed before the kernel function runs. It is separate
// from the arguments that function receives, which pass on unchanged.
struct WriteDescription {
    void* file;
    void* buffer;
    u32 length;
    s64 offset;
};

// Saturates where a plain cast would wrap: 0x100000010 becomes 0xFFFFFFFF, not 0x10.
u32 ClampLength(u64 length) { return length > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(length); }

void* SuperBlockOf(void* file) {
    void* mnt = hobix::file::Vfsmount(file);
    return mnt ? hobix::ReadField<void*>(mnt, KCONST(VfsmountMntSb)) : nullptr;
}

// One write around the kernel's call; callOriginal runs the kernel function.
template <typename R, typename CallOriginal>
inline __attribute__((always_inline)) R FilterWrite(const char* completeText, u32 bugBase, u32* counter,
                                                WriteDescription d, CallOriginal&& callOriginal) {
    // Lives until the function returns, so one reference spans the pre call, the kernel's write
    // and the post call.
    GlobalRundownReference consumers(&gConsumersRundown);
    // Without the reference, or for a file that is not filtered, the write still happens but is
    // neither reported nor counted.
    if (!consumers.Held() || !IsFilteredRegularFileReferenced(d.file)) return callOriginal();
    CountHookCall(counter);
    void* completion = nullptr;
    s64 offset = d.offset;
    const u32 status = PreWrite(d.file, d.buffer, d.length, &offset, &completion);
    if (status == FLT_PREOP_COMPLETE) {
        LogError("", "%s(): PreWrite returned FLT_PREOP_COMPLETE file 0x%px sb 0x%px inode 0x%px\n", completeText,
                 d.file, SuperBlockOf(d.file), hobix::file::Inode(d.file));
        // A refused write gets no post call, so nobody would take over a completion context.
        if (completion) hobix::BugCheck(bugBase, reinterpret_cast<u64>(d.file), 0);
        return static_cast<R>(kAccessDenied);
    }
    const R result = callOriginal();
    // Both statuses lead to the same post call, made in this thread right after the kernel
    // function returns.
    if (status == FLT_PREOP_SUCCESS_WITH_CALLBACK || status == FLT_PREOP_SYNCHRONIZE) {
        // PreWrite had the address of this copy and may have changed it. The post call gets the
        // starting position again: for 100 bytes written at 4096 it is told 4096, even though the
        // caller's position may have moved to 4196.
        offset = d.offset;
        if (PostWrite(d.file, d.buffer, d.length, &offset, static_cast<s64>(result), completion) != 0)
            hobix::BugCheck(bugBase + 1, reinterpret_cast<u64>(d.file), 0);
    } else if (status == FLT_PREOP_SUCCESS_NO_CALLBACK) {
        if (completion) hobix::BugCheck(bugBase + 3, reinterpret_cast<u64>(d.file), 0);
    } else {
        // An unknown status is caught only after the kernel function has run; the status itself is
        // the last bug-check argument.
        hobix::BugCheck(bugBase + 2, reinterpret_cast<u64>(d.file), status);
    }
    return result;
}

// The one body that shows the driver the caller's own buffer, which for vfs_write is a user-space
// address; the const_cast only fits it to the description's type.
inline __attribute__((always_inline)) long VfsWriteBody(void* file, const char* buffer, u64 count,
                                                        s64* position) noexcept {
    return HookBoundary<long>(gVfsWriteHolder, [&](auto& original) __attribute__((always_inline)) {
        // The position is read before the kernel advances it; a caller that passes no position is
        // described as writing at 0.
        const WriteDescription d{file, const_cast<char*>(buffer), ClampLength(count), position ? *position : 0};
        return FilterWrite<long>("VfsWrite::Hook", kWriteBugs, &gFsHookCounters.VfsWrite, d,
                                 [&] { return original(file, buffer, count, position); });
    }, file, buffer, count, position);
}

// Here count is the number of vector segments, not of bytes, so it is not used as the length: the
// driver sees a fixed 16-byte write from the scratch block.
long VfsWriteVBody(void* file, const void* vector, u64 count, s64* position, int flags) noexcept {
    return HookBoundary<long>(gVfsWriteVHolder, [&](auto& original) __attribute__((always_inline)) {
        u8 scratch[kScratchLength] = {};
        const WriteDescription d{file, scratch, kScratchLength, position ? *position : 0};
        return FilterWrite<long>("VfsWriteV::Hook", kWriteVBugs, &gFsHookCounters.VfsWriteV, d,
                                 [&] { return original(file, vector, count, position, flags); });
    }, file, vector, count, position, flags);
}

long DoSpliceDirectBody(void* in, s64* inPosition, void* out, s64* outPosition, u64 length, u32 flags) noexcept {
    return HookBoundary<long>(gDoSpliceDirectHolder, [&](auto& original) __attribute__((always_inline)) {
        // Checked ahead of FilterWrite, so a nested splice is not counted either; the outer hook
        // has already dealt with the target file.
        if (InsideOuterWrite()) return original(in, inPosition, out, outPosition, length, flags);
        u8 scratch[kScratchLength] = {};
        const WriteDescription d{out, scratch, ClampLength(length), outPosition ? *outPosition : 0};
        return FilterWrite<long>("DoSpliceDirect::Hook", kSpliceBugs, &gFsHookCounters.DoSpliceDirect, d, [&] {
            // Set even when FilterWrite skips the file, as the same lambda runs on that path.
            OuterWriteMark mark;
            return original(in, inPosition, out, outPosition, length, flags);
        });
    }, in, inPosition, out, outPosition, length, flags);
}

// Both positions come by value, so unlike in the splice hook there is no null case. The mark
// around the original call is what silences the fallback's do_splice_direct.
long VfsCopyFileRangeBody(void* in, s64 inPosition, void* out, s64 outPosition, u64 length, u32 flags) noexcept {
    return HookBoundary<long>(gVfsCopyFileRangeHolder, [&](auto& original) __attribute__((always_inline)) {
        u8 scratch[kScratchLength] = {};
        const WriteDescription d{out, scratch, ClampLength(length), outPosition};
        return FilterWrite<long>("VfsCopyFileRange::Hook", kCopyBugs, &gFsHookCounters.VfsCopyFileRange, d, [&] {
            OuterWriteMark mark;
            return original(in, inPosition, out, outPosition, length, flags);
        });
    }, in, inPosition, out, outPosition, length, flags);
}

s64 VfsCloneFileRangeBody(void* in, s64 inPosition, void* out, s64 outPosition, s64 length, u32 flags) noexcept {
    return HookBoundary<s64>(gVfsCloneFileRangeHolder, [&](auto& original) __attribute__((always_inline)) {
        u8 scratch[kScratchLength] = {};
        // A length of 0 clones to the end of the source.
        const u32 described = length == 0 ? kScratchLength : ClampLength(static_cast<u64>(length));
        // A clone to the end is described as 16 bytes, so it does not look like an empty write. A
        // negative length turns into a huge unsigned one and is clamped: -1 gives 0xFFFFFFFF.
        const WriteDescription d{out, scratch, described, outPosition};
        return FilterWrite<s64>("VfsCloneFileRange::Hook", kSpliceBugs, &gFsHookCounters.VfsCloneFileRange, d, [&] {
            OuterWriteMark mark;
            return original(in, inPosition, out, outPosition, length, flags);
        });
    }, in, inPosition, out, outPosition, length, flags);
}

}  // namespace

// Each of these functions binds a body to the holder that the body itself uses; the result carries
// the ftrace and live-patch handlers that FtraceHook::Install stores.
hobix::HookEntryPoints VfsWriteEntries() { return hobix::HookHandler<gVfsWriteHolder, VfsWriteBody>::Entries(); }
hobix::HookEntryPoints VfsWriteVEntries() { return hobix::HookHandler<gVfsWriteVHolder, VfsWriteVBody>::Entries(); }
hobix::HookEntryPoints DoSpliceDirectEntries() {
    return hobix::HookHandler<gDoSpliceDirectHolder, DoSpliceDirectBody>::Entries();
}
hobix::HookEntryPoints VfsCopyFileRangeEntries() {
    return hobix::HookHandler<gVfsCopyFileRangeHolder, VfsCopyFileRangeBody>::Entries();
}
hobix::HookEntryPoints VfsCloneFileRangeEntries() {
    return hobix::HookHandler<gVfsCloneFileRangeHolder, VfsCloneFileRangeBody>::Entries();
}

}  // namespace fltmgr
