/*
 * Backs the tracker's task seam with in-memory FakeTask records. The Pstp functions cast their
 * opaque task pointer back to a FakeTask, or ask the one installed FakeTasks for its list and
 * clocks. Lookups and snapshots hand out counted references which the caller gives back; text and
 * environment queries hand out fresh blocks from hobix::MemAlloc, and the Ref forms turn those
 * into reference blocks. A FakeTasks must be installed before the seam is used and must outlive
 * the tracker, because its destructor deletes the tasks and checks their counts.
 */
#include "FakeTasks.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/NtStatus.h"
#include "dexil/process/PstHooks.h"
#include "dexil/process/PstStartup.h"
#include "runtime/Memory.h"

namespace host {
namespace {
// Set by the constructor and cleared by the destructor. The seam's free functions have no other
// way to the test's instance, so one instance at a time can serve them.
FakeTasks* gCurrent;
// One per thread, so that threads of a test can pose as different tasks. A new thread starts with
// null until it calls SetCurrent itself.
thread_local FakeTask* tCurrentTask;

FakeTask* T(void* task) { return static_cast<FakeTask*>(task); }

// Header and text share one block, so a single MemFree of the STRING releases both. No terminating
// zero is stored: readers must go by Length.
NTSTATUS StringResult(const std::string& text, STRING** out) {
    auto* s = static_cast<STRING*>(hobix::MemAlloc(sizeof(STRING) + text.size()));
    if (!s) return STATUS_INSUFFICIENT_RESOURCES;
    s->Length = s->MaximumLength = static_cast<u16>(text.size());
    s->Buffer = reinterpret_cast<char*>(s + 1);
    memcpy(s->Buffer, text.data(), text.size());
    *out = s;
    return STATUS_SUCCESS;
}
}  // namespace

// Both tasks go into all, which owns them, but not into list, so snapshots do not return them.
FakeTasks::FakeTasks() {
    init_ = new FakeTask{.pid = 1, .tgid = 1};
    kthreadd_ = new FakeTask{.pid = 2, .tgid = 2, .parent = nullptr, .flags = PstTaskKthreadFlag(), .image = ""};
    all = {init_, kthreadd_};
    gCurrent = this;
}

FakeTasks::~FakeTasks() {
    for (FakeTask* t : all) {
        // One reference is the list's own. A higher count means that the tracker kept a reference,
        // a lower one that it released too often.
        EXPECT_EQ(t->references, 1) << "task " << t->pid << " references left";
        delete t;
    }
    gCurrent = nullptr;
}

FakeTasks& FakeTasks::Current() { return *gCurrent; }

FakeTask* FakeTasks::AddProcess(u32 pid, FakeTask* parent, const std::string& image) {
    // Without a parent the process becomes a child of init. The start time follows the pid, so pid
    // 100 starts at 100000 ns and processes with different pids never share a start time.
    auto* t = new FakeTask{.pid = pid, .tgid = pid, .parent = parent ? parent : init_, .startBoot = pid * 1000ull};
    t->image = image;
    t->commandLine = image + " --arg";
    t->directory = "/home";
    t->environment = "PATH=/bin";
    all.push_back(t);
    list.push_back(t);
    return t;
}

FakeTask* FakeTasks::AddThread(FakeTask* leader, u32 tid) {
    // The copy takes over the leader's tgid, parent, start time and texts. Its count must go back
    // to 1, since references held on the leader do not belong to the new thread.
    auto* t = new FakeTask(*leader);
    t->pid = tid;
    t->references = 1;
    all.push_back(t);
    list.push_back(t);
    // Raised after the copy and on the leader alone; the thread's own record keeps the earlier
    // number.
    ++leader->liveThreads;
    return t;
}

FakeTask* FakeTasks::AddKernelThread(u32 pid) {
    auto* t = new FakeTask{.pid = pid, .tgid = pid, .parent = kthreadd_, .flags = PstTaskKthreadFlag()};
    all.push_back(t);
    list.push_back(t);
    return t;
}

// The task stays in all, so a pointer the tracker still holds remains valid until the FakeTasks is
// destroyed. Find and the snapshots no longer see it. The leader's liveThreads is left as it was.
void FakeTasks::Exit(FakeTask* task) {
    task->exitState = 0x10;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (*it == task) {
            list.erase(it);
            break;
        }
}

FakeTask* FakeTasks::Find(u32 pid) {
    // kthreadd is not on the list and needs its own answer. Init has none: pid 1 gives null unless
    // a test adds such a process.
    if (pid == 2) return kthreadd_;
    for (FakeTask* t : list)
        if (t->pid == pid) return t;
    return nullptr;
}

void FakeTasks::SetCurrent(FakeTask* task) { tCurrentTask = task; }
FakeTask* FakeTasks::CurrentTask() { return tCurrentTask; }

}  // namespace host

using host::FakeTasks;

// The facts are cleared first, so fields without a fake counterpart read as zero.
void PstpReadTaskFacts(void* task, PST_TASK_FACTS* f) {
    host::FakeTask* t = host::T(task);
    *f = {};
    f->Pid = t->pid;
    f->Tgid = t->tgid;
    f->ParentTgid = t->parent ? t->parent->tgid : 0;
    f->Uid = t->uid;
    f->Euid = t->euid;
    f->Gid = t->gid;
    f->Egid = t->egid;
    f->LoginUid = t->loginUid;
    f->Flags = t->flags;
    f->ExitState = t->exitState;
    f->LiveThreads = t->liveThreads;
    f->StartTimeNs = t->startBoot;
    f->RealParent = t->parent;
    // Derived from the tgid: threads of one process share the id, and tgid 100 gives 0xF0000064.
    f->MountNamespaceId = 0xF0000000u + t->tgid;
}
void PstpReadTaskIds(void* task, PST_TASK_FACTS* f) {
    PstpReadTaskFacts(task, f);
    f->SessionId = 0;
}
void PstpReferenceTask(void* task) { __atomic_add_fetch(&host::T(task)->references, 1, __ATOMIC_RELAXED); }
// Frees nothing, as the tasks belong to FakeTasks. The list's own reference must survive each
// release, so a result below 1 is reported here, close to the call that caused it.
void PstpDereferenceTask(void* task) {
    const int left = __atomic_sub_fetch(&host::T(task)->references, 1, __ATOMIC_RELAXED);
    EXPECT_GE(left, 1) << "task " << host::T(task)->pid << " over-released";
}
void* PstpReferenceTaskByPid(u32 pid) {
    host::FakeTask* t = FakeTasks::Current().Find(pid);
    // A found task comes back with a reference that the caller owns; an unknown pid gives null and
    // takes none.
    if (t) PstpReferenceTask(t);
    return t;
}
void* PstpKthreadParent() { return FakeTasks::Current().Kthreadd(); }
void* PstpCurrentTask() { return FakeTasks::Current().CurrentTask(); }
u64 PstpCurrentTime() { return __atomic_load_n(&FakeTasks::Current().now, __ATOMIC_RELAXED); }
// Nanoseconds become 100-ns units: a start at 5000 ns adds 50. The base lies below the default of
// now, so start times are in the past.
u64 PstpStartTimeToRealTime(u64 bootNs) { return 120000000000000000ull + bootNs / 100; }
u64 PstpTickStamp() { return __atomic_load_n(&FakeTasks::Current().tickStamp, __ATOMIC_RELAXED); }
u64 PstpClockNs() {
    FakeTasks& f = FakeTasks::Current();
    // Every read advances the clock and returns the new value. With a step of 10 the first reads
    // give 10 and 20; with the default step of 0 time stands still.
    return __atomic_add_fetch(&f.clockNs, f.clockStepNs, __ATOMIC_RELAXED);
}
bool PstpTaskInExec(void* task) { return host::T(task)->inExec; }
void PstpKillTask(void* task) { host::T(task)->killed = true; }

// Returns the full number of tasks, even past the capacity, but stores and references only those
// that fit. Five tasks with room for three give 5 and three references, which tells the caller to
// retry with more room.
u32 PstpSnapshotTasks(void** tasks, u32 capacity) {
    auto& list = FakeTasks::Current().list;
    u32 n = 0;
    for (host::FakeTask* t : list) {
        if (n < capacity) {
            PstpReferenceTask(t);
            tasks[n] = t;
        }
        ++n;
    }
    return n;
}

u32 PstpSnapshotGroupThreads(void* task, void** threads, u32 capacity) {
    host::FakeTask* leader = host::T(task);
    u32 n = 0;
    auto add = [&](host::FakeTask* t) {
        if (n < capacity) {
            PstpReferenceTask(t);
            threads[n] = t;
        }
        ++n;
    };
    // The leader comes first and is added even when it has left the list; the loop then skips it
    // so that it is not counted twice. Overflow works as in PstpSnapshotTasks.
    add(leader);
    for (host::FakeTask* t : FakeTasks::Current().list)
        if (t != leader && t->tgid == leader->tgid) add(t);
    return n;
}

NTSTATUS PstpQueryImagePath(void* task, STRING** out) {
    // This switch reaches the image path alone. The command line has its own switch in each task
    // and also fails during exec.
    if (FakeTasks::Current().failQueries) return STATUS_INSUFFICIENT_RESOURCES;
    return host::StringResult(host::T(task)->image, out);
}
NTSTATUS PstpQueryCommandLine(void* task, STRING** out) {
    if (host::T(task)->commandLineFails || host::T(task)->inExec) return STATUS_UNSUCCESSFUL;
    return host::StringResult(host::T(task)->commandLine, out);
}
NTSTATUS PstpQueryCurrentDirectory(void* task, STRING** out) { return host::StringResult(host::T(task)->directory, out); }
NTSTATUS PstpQueryEnvironment(void* task, u8** block, u32* length) {
    const std::string& env = host::T(task)->environment;
    *block = static_cast<u8*>(hobix::MemAlloc(env.size() ? env.size() : 1));
    // An empty environment still gets a one-byte block, so null here means a failed allocation and
    // nothing else.
    if (!*block) return STATUS_INSUFFICIENT_RESOURCES;
    memcpy(*block, env.data(), env.size());
    *length = static_cast<u32>(env.size());
    return STATUS_SUCCESS;
}
namespace {
// The reference forms as the module's seam gives them: the query's text
// in a string reference of its own.
NTSTATUS AsStringRef(NTSTATUS (*query)(void*, STRING**), void* task, ZR_STRING_REF** out) {
    // Starts as null because a failed query leaves it untouched, while the free below runs on both
    // paths.
    STRING* text = nullptr;
    NTSTATUS status = query(task, &text);
    if (NT_SUCCESS(status)) status = ZrAllocateStringRef(text, 1, out);
    hobix::MemFree(text);
    return status;
}
}  // namespace
NTSTATUS PstpQueryImagePathRef(void* task, ZR_STRING_REF** out) { return AsStringRef(PstpQueryImagePath, task, out); }
NTSTATUS PstpQueryCommandLineRef(void* task, ZR_STRING_REF** out) {
    return AsStringRef(PstpQueryCommandLine, task, out);
}
NTSTATUS PstpQueryCurrentDirectoryRef(void* task, ZR_STRING_REF** out) {
    return AsStringRef(PstpQueryCurrentDirectory, task, out);
}
NTSTATUS PstpQueryEnvironmentRef(void* task, ZR_BUFFER_REF** out) {
    u8* block = nullptr;
    u32 length = 0;
    NTSTATUS status = PstpQueryEnvironment(task, &block, &length);
    if (NT_SUCCESS(status)) {
        status = ZrAllocateBufferRefBySize(length, 1, out);
        // The copy waits for the allocation's success, since only then does *out refer to a
        // buffer.
        if (NT_SUCCESS(status)) memcpy(ZrGetBufferRefData(*out), block, length);
    }
    hobix::MemFree(block);
    return status;
}
// The fake tasks keep their texts apart: the tracker asks the two queries.
NTSTATUS PstpQueryCommandLineAndEnvironmentRef(void*, ZR_STRING_REF**, ZR_BUFFER_REF**) { return STATUS_NOT_SUPPORTED; }
// A fake task changes only when a test changes it: the new-task forms are
// the plain queries.
NTSTATUS PstpQueryNewTaskImagePathRef(void* task, ZR_STRING_REF** out) { return PstpQueryImagePathRef(task, out); }
NTSTATUS PstpQueryNewTaskCurrentDirectoryRef(void* task, ZR_STRING_REF** out) {
    return PstpQueryCurrentDirectoryRef(task, out);
}
NTSTATUS PstpQueryNewTaskCommandLineAndEnvironmentRef(void* task, ZR_STRING_REF** commandLine,
                                                      ZR_BUFFER_REF** environment) {
    // Passes on STATUS_NOT_SUPPORTED, so for a new task too the two texts must be asked for one by
    // one.
    return PstpQueryCommandLineAndEnvironmentRef(task, commandLine, environment);
}
NTSTATUS PstpReferenceExeFile(void*, void**) { return STATUS_NOT_FOUND; }
void PstpReferenceFile(void*) {}
void PstpReleaseFile(void*) {}
u64 PstpFileInodeNumber(void*) { return 0; }

// The hooks are the kernel's business; the host start-up only records
// kthreadd's process as the real installation does first.
int PstSetupNotifyCallbacks() { return PstpCreateKernelThreadParentProcess(); }
void PstRemoveNotifyCallbacks() {}
