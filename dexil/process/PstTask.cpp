// The tracker's task seam on the kernel: facts and walks through the
// installer's wrappers, clocks and signals through the import tables, the
// process queries of the framework.
#include "PstTask.h"

#include "runtime/NtStatus.h"
#include "kernel/ProcessQueries.h"
#include "runtime/CpuState.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "runtime/KernelWrappers.h"

using hobix::BaseImportTable;
using hobix::KernelFn;
using hobix::KernelImportTable;

namespace {

// KernelFn casts an import table entry to one of these types, so nothing checks a signature
// against the kernel's. Arguments and result must match the kernel function exactly.
typedef void* (*FindPidNsFn)(int nr, void* ns);
typedef void* (*PidTaskFn)(void* pid, int type);
typedef s64 (*KtimeWithOffsetFn)(int offset);
typedef s64 (*KtimeMonoToAnyFn)(s64 time, int offset);
typedef u64 (*KtimeFastFn)();
typedef s64 (*KtimeSecondsFn)();
typedef int (*SendSigFn)(int sig, void* task, int priv);
typedef void (*FileFn)(void* file);

// PIDTYPE_PID in the kernel: the look-up matches the single thread with that id, whether or not it
// leads its group.
constexpr int kPidTypePid = 0;
constexpr int kOffsetReal = 0;  // TK_OFFS_REAL
constexpr int kOffsetBoot = 1;  // TK_OFFS_BOOT
constexpr u64 kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100-ns units

constexpr u32 kPagedPool = 1;

// A query's text written into a string reference of its own size.
class StringRefSink final : public hobix::TextSink {
public:
    StringRefSink() = default;
    // A copy would hold the same pointer without a reference of its own, and both destructors
    // would release it.
    StringRefSink(const StringRefSink&) = delete;
    StringRefSink& operator=(const StringRefSink&) = delete;
    ~StringRefSink() { Drop(); }
    // Dropping the earlier reference first lets a query reserve again with another size without
    // leaking the first allocation. A null result tells the query there is no room.
    char* Reserve(u32 capacity) override {
        Drop();
        // A counted string's lengths are 16 bits wide. Without this check a capacity of 0x10000
        // would be cast to 0 and the query would get far less room than it asked for.
        if (capacity > 0xFFFF) return nullptr;
        if (!NT_SUCCESS(ZrAllocateStringRefBySize(static_cast<u16>(capacity), kPagedPool, &ref_))) {
            // Whatever the failed allocation left in the pointer must not reach Drop(), which
            // releases anything that is not null.
            ref_ = nullptr;
            return nullptr;
        }
        return ref_->String.Buffer;
    }
    // The reference is the text's size (a command line's room is a byte
    // larger than its text); the allocation stays as it is.
    void Commit(u32 length) override { ref_->String.Length = ref_->String.MaximumLength = static_cast<u16>(length); }
    // The reference of a successful query.
    NTSTATUS Finish(NTSTATUS status, ZR_STRING_REF** out) {
        // On success the reference moves to the caller, and clearing ref_ keeps the destructor
        // from releasing it. On failure *out is not touched and the destructor frees what was
        // reserved.
        if (NT_SUCCESS(status)) {
            *out = ref_;
            ref_ = nullptr;
        }
        return status;
    }

private:
    void Drop() {
        if (ref_) ZrDereferenceStringRef(ref_);
        ref_ = nullptr;
    }
    // Null, or the one reference this sink owns. Commit() uses it unchecked, so it may only follow
    // a Reserve() that succeeded.
    ZR_STRING_REF* ref_ = nullptr;
};

// The environment read into a buffer reference that holds its data inline.
class BufferRefSink final : public hobix::TextSink {
public:
    BufferRefSink() = default;
    BufferRefSink(const BufferRefSink&) = delete;
    BufferRefSink& operator=(const BufferRefSink&) = delete;
    ~BufferRefSink() { Drop(); }
    // Unlike the string sink this needs no 16-bit limit, as the capacity goes to the allocator as
    // a full u32.
    char* Reserve(u32 capacity) override {
        Drop();
        if (!NT_SUCCESS(ZrAllocateBufferRefBySize(capacity, kPagedPool, &ref_))) {
            ref_ = nullptr;
            return nullptr;
        }
        return static_cast<char*>(ZrGetBufferRefData(ref_));
    }
    // Only the recorded size changes to the bytes really written; the allocation keeps its
    // reserved capacity.
    void Commit(u32 length) override { ref_->Size = length; }
    NTSTATUS Finish(NTSTATUS status, ZR_BUFFER_REF** out) {
        if (NT_SUCCESS(status)) {
            *out = ref_;
            ref_ = nullptr;
        }
        return status;
    }

private:
    void Drop() {
        if (ref_) ZrDereferenceBufferRef(ref_);
        ref_ = nullptr;
    }
    ZR_BUFFER_REF* ref_ = nullptr;
};

u64 RealNowNs() {
    // A zero table entry means the kernel function was not found. The fallback counts whole
    // seconds, so its result is a multiple of 1000000000 ns.
    if (KernelImportTable[hobix::kKKtimeGetWithOffset])
        return static_cast<u64>(KernelFn<KtimeWithOffsetFn>(hobix::kKKtimeGetWithOffset)(kOffsetReal));
    return static_cast<u64>(KernelFn<KtimeSecondsFn>(hobix::kKKtimeGetReal)()) * 1000000000ull;
}

}  // namespace

void PstpReadTaskFacts(void* task, PST_TASK_FACTS* facts) { HobixTaskReadFacts(task, facts); }
void PstpReadTaskIds(void* task, PST_TASK_FACTS* facts) { HobixTaskReadIds(task, facts); }
void PstpReferenceTask(void* task) { HobixGetTaskStruct(task); }
void PstpDereferenceTask(void* task) { HobixPutTaskStruct(task); }

void* PstpReferenceTaskByPid(u32 pid) {
    if (pid == 0) return nullptr;
    void* task = nullptr;
    // The RCU read lock keeps the pid and the task from being freed between the look-up and the
    // reference. Taking the reference after the unlock could touch a freed task.
    HobixRcuReadLock();
    // The entry is the address of the namespace object itself and is passed on as it is.
    void* initNs = reinterpret_cast<void*>(KernelImportTable[hobix::kKInitPidNs]);
    void* found = KernelFn<FindPidNsFn>(hobix::kKFindPidNs)(static_cast<int>(pid), initNs);
    if (found) task = KernelFn<PidTaskFn>(hobix::kKPidTask)(found, kPidTypePid);
    if (task) HobixGetTaskStruct(task);
    HobixRcuReadUnlock();
    return task;
}

// Here the entry is the address of a pointer variable, so one load is needed to get the task.
void* PstpKthreadParent() { return *reinterpret_cast<void**>(BaseImportTable[hobix::kBaseKthreaddTask]); }
void* PstpCurrentTask() { return hobix::CurrentTask(); }

// One second after the start of 1970 gives 1000000000 / 100 + 116444736000000000 =
// 116444736010000000.
u64 PstpCurrentTime() { return RealNowNs() / 100 + kEpochDifference; }

u64 PstpStartTimeToRealTime(u64 startNs) {
    u64 realNs;
    if (KernelImportTable[hobix::kKKtimeMonoToAny]) {
        realNs = static_cast<u64>(KernelFn<KtimeMonoToAnyFn>(hobix::kKKtimeMonoToAny)(static_cast<s64>(startNs), kOffsetReal));
    } else {
        const u64 monoNow = KernelFn<KtimeFastFn>(hobix::kKKtimeGetBoot)();
        // Without the conversion function the task's age is taken off the present time: clock 5 s,
        // start 2 s and real time 1000 s give 997 s. A start later than the clock reading counts
        // as age 0, as the unsigned subtraction would wrap to a huge age.
        realNs = RealNowNs() - (monoNow > startNs ? monoNow - startNs : 0);
    }
    return realNs / 100 + kEpochDifference;
}

u64 PstpTickStamp() {
    const u64 jiffies = *reinterpret_cast<volatile u64*>(BaseImportTable[hobix::kBaseJiffies]);
    // With 250 ticks a second a tick is 4000000 ns, or 40000 units, so 10 ticks give 400000.
    // Dividing before multiplying keeps the product small.
    return (KCONST(NsecPerTick) / 100) * jiffies;
}

// The boot offset includes time spent suspended, so an interval measured across a suspend contains
// it.
u64 PstpClockNs() {
    if (KernelImportTable[hobix::kKKtimeGetWithOffset])
        return static_cast<u64>(KernelFn<KtimeWithOffsetFn>(hobix::kKKtimeGetWithOffset)(kOffsetBoot));
    return KernelFn<KtimeFastFn>(hobix::kKKtimeGetBoot)();
}

bool PstpTaskInExec(void* task) { return HobixTaskInExecve(task); }

void PstpKillTask(void* task) { KernelFn<SendSigFn>(hobix::kKSendSig)(9, task, 1); }

u32 PstpSnapshotTasks(void** tasks, u32 capacity) {
    void* init = reinterpret_cast<void*>(BaseImportTable[hobix::kBaseInitTask]);
    return HobixSnapshotTasks(init, tasks, capacity);
}

u32 PstpSnapshotGroupThreads(void* task, void** threads, u32 capacity) {
    return HobixSnapshotGroupThreads(task, threads, capacity);
}

NTSTATUS PstpQueryImagePath(void* task, STRING** out) {
    *out = nullptr;
    return hobix::PspQueryProcessImageFileName(task, nullptr, out);
}
NTSTATUS PstpQueryCommandLine(void* task, STRING** out) {
    *out = nullptr;
    return hobix::PspQueryProcessCommandLine(task, out);
}
NTSTATUS PstpQueryCurrentDirectory(void* task, STRING** out) {
    *out = nullptr;
    return hobix::PspQueryProcessCurrentDirectory(task, out);
}
// Only *block is cleared beforehand; *length has a meaning only after success.
NTSTATUS PstpQueryEnvironment(void* task, u8** block, u32* length) {
    *block = nullptr;
    return hobix::PspQueryProcessEnvironmentVariables(task, block, length);
}

// The query fills the sink before Finish() looks at it. If it fails, *out keeps the caller's old
// value, unlike in PstpQueryImagePath, which clears it first.
NTSTATUS PstpQueryImagePathRef(void* task, ZR_STRING_REF** out) {
    StringRefSink sink;
    return sink.Finish(hobix::PspQueryProcessImageFileNameInto(task, nullptr, &sink), out);
}
NTSTATUS PstpQueryCommandLineRef(void* task, ZR_STRING_REF** out) {
    StringRefSink sink;
    return sink.Finish(hobix::PspQueryProcessCommandLineInto(task, &sink), out);
}
NTSTATUS PstpQueryCurrentDirectoryRef(void* task, ZR_STRING_REF** out) {
    StringRefSink sink;
    return sink.Finish(hobix::PspQueryProcessCurrentDirectoryInto(task, &sink), out);
}

NTSTATUS PstpQueryEnvironmentRef(void* task, ZR_BUFFER_REF** out) {
    BufferRefSink sink;
    return sink.Finish(hobix::PspQueryProcessEnvironmentVariablesInto(task, &sink), out);
}

// currentMemory: the task is the current one or a new child before it runs
// (its memory is read as the current task reads its own).
static NTSTATUS PstpQueryCommandLineAndEnvironmentRefOf(void* task, ZR_STRING_REF** commandLine,
                                                        ZR_BUFFER_REF** environment, bool currentMemory) {
    StringRefSink text;
    BufferRefSink block;
    const NTSTATUS status = hobix::PspQueryProcessCommandLineAndEnvironmentInto(task, &text, &block, currentMemory);
    // Returning before either Finish() leaves both outputs untouched, and the two destructors
    // release whatever was reserved. The caller never gets one result without the other.
    if (!NT_SUCCESS(status)) return status;
    text.Finish(status, commandLine);
    block.Finish(status, environment);
    return status;
}

NTSTATUS PstpQueryCommandLineAndEnvironmentRef(void* task, ZR_STRING_REF** commandLine, ZR_BUFFER_REF** environment) {
    return PstpQueryCommandLineAndEnvironmentRefOf(task, commandLine, environment, false);
}

NTSTATUS PstpQueryNewTaskImagePathRef(void* task, ZR_STRING_REF** out) {
    StringRefSink sink;
    return sink.Finish(hobix::PspQuerySettledTaskImageFileNameInto(task, &sink), out);
}
NTSTATUS PstpQueryNewTaskCurrentDirectoryRef(void* task, ZR_STRING_REF** out) {
    StringRefSink sink;
    return sink.Finish(hobix::PspQuerySettledTaskCurrentDirectoryInto(task, &sink), out);
}
NTSTATUS PstpQueryNewTaskCommandLineAndEnvironmentRef(void* task, ZR_STRING_REF** commandLine,
                                                      ZR_BUFFER_REF** environment) {
    return PstpQueryCommandLineAndEnvironmentRefOf(task, commandLine, environment, true);
}

// After success the caller owes a PstpReleaseFile().
NTSTATUS PstpReferenceExeFile(void* task, void** file) { return hobix::PsReferenceProcessFilePointer(task, file); }
void PstpReferenceFile(void* file) {
    // get_file(): the file count is the first word the constant names.
    __atomic_add_fetch(reinterpret_cast<long*>(static_cast<u8*>(file) + KCONST(FileFCount)), 1, __ATOMIC_RELAXED);
}
void PstpReleaseFile(void* file) { KernelFn<FileFn>(hobix::kKFput)(file); }
u64 PstpFileInodeNumber(void* file) {
    // file->f_path.dentry->d_inode->i_ino
    u8* path = static_cast<u8*>(file) + KCONST(FileFPath);
    void* dentry = *reinterpret_cast<void**>(path + KCONST(PathDentry));
    // A missing dentry or inode yields 0, which callers should read as no number.
    if (!dentry) return 0;
    void* inode = *reinterpret_cast<void**>(static_cast<u8*>(dentry) + KCONST(DentryInode));
    if (!inode) return 0;
    return *reinterpret_cast<u64*>(static_cast<u8*>(inode) + KCONST(InodeIno));
}
