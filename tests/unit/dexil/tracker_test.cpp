// The process tracker over a fake task list: the start-up walk, lookups,
// attributes and counters, registrations and the notification paths.
#include <gmock/gmock.h>

#include "dexil/TrackerFixture.h"
#include "runtime/NtStatus.h"
#include "host/HostBackend.h"
#include "runtime/CpuState.h"

using host::FakeTask;
using testing::ElementsAre;

namespace {

// Adds the child to the task list first, then reports the process and after it its first thread,
// the order in which the tracker files them. The creator is given by the parent's tgid, so parent
// must not be null; the argument true marks a fork, in contrast to the exec cases that pass false.
// The status check is non-fatal, so the thread is reported even when the creation failed.
FakeTask* Fork(host::FakeTasks& tasks, FakeTask* parent, u32 pid, const char* image = "/bin/child") {
    FakeTask* child = tasks.AddProcess(pid, parent, image);
    EXPECT_EQ(PstCreateProcessNotifyCb(parent->tgid, child, true), 0);
    PstCreateThreadNotifyCb(child, child);
    return child;
}

// Takes the task off the live list before the tracker hears of it. The ids are read from the task
// after Exit, so the FakeTask has to outlive that call.
void ExitProcess(host::FakeTasks& tasks, FakeTask* task) {
    tasks.Exit(task);
    PstExitLastThreadNotify(task->pid, task->tgid);
}

// PstGetImagePathProcess hands out a reference that has to be dropped again. The text is copied
// before that drop, since the buffer belongs to the referenced string. A null Buffer is replaced
// by an empty literal.
std::string ImageOf(PST_PROCESS* p) {
    ZR_STRING_REF* ref = PstGetImagePathProcess(p);
    STRING* s = ZrGetStringRefString(ref);
    std::string text(s->Buffer ? s->Buffer : "", s->Length);
    ZrDereferenceStringRef(ref);
    return text;
}

// The tasks are added before Start, so no notification announces them and only the start-up walk
// can find them. The ids differ from task to task, so a value taken from the wrong task shows up.
TEST_F(TrackerTest, StartUpRecordsEveryTaskWithItsOwnIdsAndTearsDownClean) {
    FakeTask* shell = tasks_.AddProcess(100, nullptr, "/bin/sh");
    shell->loginUid = 1000;
    FakeTask* worker = tasks_.AddThread(shell, 101);
    tasks_.AddKernelThread(50);
    FakeTask* daemon = tasks_.AddProcess(200, nullptr, "/usr/sbin/daemon");
    // The largest u32 has to come back unchanged from the token, not be treated as an error or
    // replaced by another task's id.
    daemon->loginUid = 0xFFFFFFFF;
    FakeTask* dying = tasks_.AddProcess(300, nullptr, "/bin/dying");
    dying->liveThreads = 0;  // its last thread is already in do_exit
    ASSERT_EQ(Start(), 0);

    PST_PROCESS* p = nullptr;
    ASSERT_EQ(PstLookupByPidProcess(100, &p), 0);
    EXPECT_EQ(ImageOf(p), "/bin/sh");
    EXPECT_EQ(p->Flags & PST_PROCESS_CREATE_NOTIFIED, PST_PROCESS_CREATE_NOTIFIED);
    // Each process's own login uid, not that of the loading task.
    EXPECT_EQ(ZrGetTokenLoginUid(PstGetTokenInformationProcess(p)), 1000u);
    // PstGetTokenInformationProcess returned the token with a reference of its own, dropped here
    // through the same object in p->Token. The later check of process 200 reads p->Token directly
    // and so has nothing to release.
    DereferenceObject(&p->Token->Header);
    // The command line gets no release of its own; its text is compared while p is still
    // referenced.
    STRING* line = PstGetCommandLineProcess(p);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line->Buffer, line->Length), "/bin/sh --arg");
    PstDereferenceProcess(p);
    ASSERT_EQ(PstLookupByPidProcess(200, &p), 0);
    EXPECT_EQ(ZrGetTokenLoginUid(p->Token), 0xFFFFFFFFu);
    PstDereferenceProcess(p);

    PST_THREAD* t = nullptr;
    // The second thread of process 100 is found by its own id but reports the id of the process it
    // belongs to.
    ASSERT_EQ(PstLookupByTidThread(worker->pid, &t), 0);
    EXPECT_EQ(PstGetPidThread(t), 100u);
    PstDereferenceThread(t);
    // Kernel threads are threads of kthreadd's process.
    ASSERT_EQ(PstLookupByTidThread(50, &t), 0);
    EXPECT_EQ(PstGetPidThread(t), 2u);
    PstDereferenceThread(t);
    // A kernel thread's id names a thread only, so a process lookup with the same number finds
    // nothing.
    EXPECT_EQ(PstLookupByPidProcess(50, &p), STATUS_NOT_FOUND);

    // A task already exiting is terminated through the normal path, not
    // counted live forever.
    EXPECT_EQ(PstLookupByPidProcess(300, &p), STATUS_NOT_FOUND);
    // The Ex lookup also returns terminated processes, which the plain lookup above hides. It is
    // the way to reach an exited process that is still in the tables.
    ASSERT_EQ(PstLookupByPidExProcess(300, &p), 0);
    EXPECT_TRUE(p->Flags & PST_PROCESS_TERMINATED);
    PstDereferenceProcess(p);
    // Process 300 can still be found by the Ex lookup but no longer counts as live, and its thread
    // is missing from the thread count too.
    EXPECT_EQ(PstGlobals.LiveProcessCount, 3u);  // kthreadd, 100, 200
    EXPECT_EQ(PstGlobals.ThreadCount, 5u);       // 100, 101, 200, 50 and kthreadd
}

// One pid goes through fork, exec and exit. An exec keeps the pid but gets a new process object,
// so for a while two objects carry pid 400 and each kind of lookup has to pick the right one.
TEST_F(TrackerTest, ForkExecExitKeepTheTablesTrue) {
    FakeTask* shell = tasks_.AddProcess(100, nullptr, "/bin/sh");
    ASSERT_EQ(Start(), 0);
    FakeTask* child = Fork(tasks_, shell, 400);
    // Puts time between the fork and the exec, so that the lookup by time further down can tell
    // the old object from the new one.
    tasks_.now += 1000;
    PST_PROCESS* before = nullptr;
    // This reference is kept across the exec. Without it the old object could be freed and its
    // address used again, and comparing the two pointers would prove nothing.
    ASSERT_EQ(PstLookupByPidProcess(400, &before), 0);
    EXPECT_TRUE(before->Flags & PST_PROCESS_FORKED);
    EXPECT_EQ(before->CreatorPid, 100u);

    // An exec: thread and process exit, then a creation by itself.
    child->image = "/usr/bin/new";
    PstExitThreadNotify(400);
    PstExitProcessNotify(400);
    // The creator is the process's own pid and the last argument is false, which makes this an
    // exec and not a fork.
    ASSERT_EQ(PstCreateProcessNotifyCb(400, child, false), 0);
    PstCreateThreadNotifyCb(child, child);
    PST_PROCESS* after = nullptr;
    ASSERT_EQ(PstLookupByPidProcess(400, &after), 0);
    EXPECT_NE(after, before);
    EXPECT_EQ(ImageOf(after), "/usr/bin/new");
    EXPECT_EQ(after->CreatorUid, before->Uid) << "an exec's creator is its own earlier object";
    EXPECT_TRUE(before->State & PST_STATE_SUPERSEDED);
    PST_PROCESS* ex = nullptr;
    // Both objects of pid 400 are candidates here, because the Ex lookup does not skip terminated
    // ones. The newer one has to win.
    ASSERT_EQ(PstLookupByPidExProcess(400, &ex), 0);
    EXPECT_EQ(ex, after);
    PstDereferenceProcess(ex);
    // By time: before the exec the old object, after it the new one.
    ASSERT_EQ(PstLookupByPidAndTimeProcess(400, before->StartTime, &ex), 0);
    EXPECT_EQ(ex, before);
    PstDereferenceProcess(ex);
    PstDereferenceProcess(before);
    PstDereferenceProcess(after);

    // The thread by its unique id (the table's entry 80).
    PST_THREAD* byTid = nullptr;
    PST_THREAD* byUid = nullptr;
    ASSERT_EQ(PstLookupByTidThread(400, &byTid), 0);
    ASSERT_EQ(PstLookupByUidThread(byTid->Uid, &byUid), 0);
    EXPECT_EQ(byUid, byTid);
    // Both lookups returned the same thread, yet each took its own reference, so two drops are
    // needed.
    PstDereferenceThread(byUid);
    PstDereferenceThread(byTid);
    EXPECT_EQ(PstLookupByUidThread(0, &byUid), STATUS_NOT_FOUND);

    ExitProcess(tasks_, child);
    EXPECT_EQ(PstLookupByPidProcess(400, &ex), STATUS_NOT_FOUND);
    PST_THREAD* t = nullptr;
    EXPECT_EQ(PstLookupByTidThread(400, &t), STATUS_NOT_FOUND);
    // Zero is neither a valid pid nor a valid unique id; such lookups end as not found and do not
    // match some entry with an unset field.
    EXPECT_EQ(PstLookupByPidProcess(0, &ex), STATUS_NOT_FOUND);
    EXPECT_EQ(PstLookupByUidProcess(0, &ex), STATUS_NOT_FOUND);
}

// Exited processes stay in the tables for a grace period, and a later process creation removes
// those that are old enough. The test drives the tick count for the age of the entries and a
// separate clock for the time the reaper spends.
TEST_F(TrackerTest, ReaperKeepsTheGracePeriodAndLeavesAfterItsBudgetOnAClock) {
    FakeTask* shell = tasks_.AddProcess(100, nullptr, "/bin/sh");
    ASSERT_EQ(Start(), 0);
    // Five processes are created and ended at once. They remain in the tables, so the count taken
    // next includes them.
    for (u32 pid = 500; pid < 505; ++pid) ExitProcess(tasks_, Fork(tasks_, shell, pid));
    const u32 inTables = PstGlobals.ProcessCount;
    // 0x47868C00 is 1,200,000,000 ticks. At 10,000,000 ticks a second that is 120 s, and taking
    // off one second leaves 119 s.
    tasks_.tickStamp += 0x47868C00 - 10'000'000;  // 119 s later: nothing reaped
    Fork(tasks_, shell, 600);
    // The creation of 600 ran the reaper as well; a rise of exactly one shows that it removed
    // nothing.
    EXPECT_EQ(PstGlobals.ProcessCount, inTables + 1);
    // 121 s, and every reaped entry takes 0.6 s on the clock (the tick count
    // does not move with interrupts off): the reaper stops after two.
    tasks_.tickStamp += 20'000'000;
    // 600,000,000 ns are 0.6 s, so two entries cost 1.2 s. The step is set back to zero after the
    // fork, so that it slows this one reaper run only.
    tasks_.clockStepNs = 600'000'000;
    Fork(tasks_, shell, 601);
    tasks_.clockStepNs = 0;
    // Processes 600 and 601 add two and the reaper takes two away. Three of the five expired
    // entries are left for later runs.
    EXPECT_EQ(PstGlobals.ProcessCount, inTables + 2 - 2);
    EXPECT_EQ(PstGlobals.ReaperWarnings, 1u);
    EXPECT_THAT(host::CapturedLog(), testing::HasSubstr("leaving to prevent softlockup"));
}

// Pid and tid 100 both exist, so a refusal from the ByPid and ByTid forms comes from the index and
// not from a failed lookup.
TEST_F(TrackerTest, CountersRefuseIndicesOutOfRangeAndKeepTheirBitmap) {
    FakeTask* shell = tasks_.AddProcess(100, nullptr, "/bin/sh");
    ASSERT_EQ(Start(), 0);
    PST_PROCESS* p = nullptr;
    ASSERT_EQ(PstLookupByPidProcess(100, &p), 0);
    // A block of zeros to compare the process's counters with after the refused calls.
    const u32 counters[PST_COUNTER_COUNT] = {};
    // 16 is tried as the lowest of the refused indices, 31 as one further out, and 0xFFFFFFFF
    // because adding one to it wraps to 0 and could slip past a careless range check.
    for (u32 index : {16u, 31u, 0xFFFFFFFFu}) {
        EXPECT_EQ(PstIncrementCounterProcess(p, index), STATUS_INVALID_PARAMETER) << index;
        EXPECT_EQ(PstDecrementCounterProcess(p, index), STATUS_INVALID_PARAMETER) << index;
        EXPECT_EQ(PstResetCounterProcess(p, index), STATUS_INVALID_PARAMETER) << index;
        EXPECT_EQ(PstIncrementCounterByPidProcess(100, index), STATUS_INVALID_PARAMETER) << index;
        EXPECT_EQ(PstIncrementCounterByTidThread(100, index), STATUS_INVALID_PARAMETER) << index;
        // The getter has no status to return, so an index out of range reads as 0.
        EXPECT_EQ(PstGetCounterProcess(p, index), 0u);
    }
    EXPECT_EQ(memcmp(p->Counters, counters, sizeof(counters)), 0) << "nothing written beside the counters";
    // A counter at zero is not lowered below it, which would wrap an unsigned value; the call
    // reports not found and the mask stays empty.
    EXPECT_EQ(PstDecrementCounterProcess(p, 3), STATUS_NOT_FOUND);
    EXPECT_EQ(PstGetCounterMaskProcess(p), 0u);
    // Flag 0x4 cannot be set while counter 1 is raised; raising it clears it.
    PstUpdateFlagsExProcess(p, PST_PROCESS_CALLER_MARK, 0);
    ASSERT_EQ(PstIncrementCounterByPidProcess(100, 1), 0);
    EXPECT_FALSE(PstGetFlagsExProcess(p) & PST_PROCESS_CALLER_MARK);
    // Setting the mark while counter 1 is raised has no effect and gives no error, so a caller has
    // to read the flags back to know.
    PstUpdateFlagsExProcess(p, PST_PROCESS_CALLER_MARK, 0);
    EXPECT_FALSE(PstGetFlagsExProcess(p) & PST_PROCESS_CALLER_MARK);
    // Each raised counter has its bit in the mask: counter 1 gives 1 << 1, which is 0x2.
    EXPECT_EQ(PstGetCounterMaskProcess(p), 0x2u);
    // The same index is passed twice and counted twice: 1 + 1 = 2.
    EXPECT_EQ(PstGetCounterSumByPidProcess(100, 1, 1), 2u);
    // The counter returns from 1 to 0, and its mask bit has to go with it.
    ASSERT_EQ(PstDecrementCounterProcess(p, 1), 0);
    EXPECT_EQ(PstGetCounterMaskProcess(p), 0u);
    // A child of a process whose counter 1 is raised starts with it raised.
    ASSERT_EQ(PstIncrementCounterProcess(p, 1), 0);
    Fork(tasks_, shell, 700);
    EXPECT_EQ(PstGetCounterByPidProcess(700, 1), 1u);
    PstDereferenceProcess(p);
}

TEST_F(TrackerTest, ImagePathHashFoldsOnlyAsciiAndCategoriesMerge) {
    // The bytes 0xE4 and 0xC4 differ by 0x20, just as ASCII lower and upper case do. A folding
    // that reached beyond ASCII would therefore give the first and the third path the same hash.
    tasks_.AddProcess(100, nullptr, "/bin/Sh\xE4");
    tasks_.AddProcess(101, nullptr, "/BIN/sH\xE4");
    tasks_.AddProcess(102, nullptr, "/bin/Sh\xC4");
    ASSERT_EQ(Start(), 0);
    PST_PROCESS *a, *b, *c;
    ASSERT_EQ(PstLookupByPidProcess(100, &a), 0);
    ASSERT_EQ(PstLookupByPidProcess(101, &b), 0);
    ASSERT_EQ(PstLookupByPidProcess(102, &c), 0);
    EXPECT_EQ(PstGetImagePathHashProcess(a), PstGetImagePathHashProcess(b));
    EXPECT_NE(PstGetImagePathHashProcess(a), PstGetImagePathHashProcess(c));
    u8 entries[3][16] = {{1}, {2}, {3}};
    // A call with neither entries to add nor entries to remove is refused.
    EXPECT_EQ(PstUpdateCategoriesProcess(a, nullptr, 0, nullptr, 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(PstUpdateCategoriesProcess(a, entries, 3, nullptr, 0), 0);
    // The first list is added and the second removed. Entry 0 is already present and must not be
    // stored twice, and entry 1 goes, so 3 entries become 2.
    ASSERT_EQ(PstUpdateCategoriesProcess(a, entries[0], 1, entries[1], 1), 0);
    EXPECT_EQ(PstGetCategoryCountProcess(a), 2u);
    PstDereferenceProcess(a);
    PstDereferenceProcess(b);
    PstDereferenceProcess(c);
}

TEST_F(TrackerTest, LookupsWithInterruptsOffNeverDestroyThere) {
    FakeTask* shell = tasks_.AddProcess(100, nullptr, "/bin/sh");
    ASSERT_EQ(Start(), 0);
    FakeTask* child = Fork(tasks_, shell, 800);
    // With the queue held, deferred releases pile up instead of running, so they can be counted
    // below.
    host::HoldFakeWorkQueue(true);
    unsigned long flags = hobix::LocalIrqSave();
    PST_PROCESS* p = nullptr;
    // The statuses are only stored here. A failing ASSERT returns from the test at once and would
    // leave interrupts off, so the checks wait until they are restored.
    NTSTATUS status = PstLookupByPidProcess(800, &p);
    PST_THREAD* t = nullptr;
    NTSTATUS threadStatus = PstLookupByTidThread(800, &t);
    hobix::LocalIrqRestore(flags);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(threadStatus, 0);
    // The process leaves the tables while the interrupt-side reader still
    // holds its last references.
    ExitProcess(tasks_, child);
    // An exited process stays in the tables until the reaper comes. Removing it by hand takes away
    // the tables' hold on it, so that the drops below are the last ones.
    ASSERT_EQ(PstRemoveProcessObject(p), 0);
    // Read after the exit and the removal, so that work they queued is not mistaken for that of
    // the two drops.
    const u64 queuedBefore = host::FakeQueuedItems();
    flags = hobix::LocalIrqSave();
    PstDereferenceThread(t);
    PstDereferenceProcess(p);  // the sleep checks would stop a destruction here
    hobix::LocalIrqRestore(flags);
    EXPECT_GT(host::FakeQueuedItems(), queuedBefore) << "the destruction went to deferred release";
    // The held releases have to run before the fixture is torn down, since the objects exist until
    // then.
    host::HoldFakeWorkQueue(false);
    host::DrainFakeWorkQueue();
}

TEST_F(TrackerTest, RegistrationRecordValidation) {
    ASSERT_EQ(Start(), 0);
    Recorder recorder;
    PST_INSTANCE* instance = nullptr;
    // Each case starts from a complete record and spoils one thing in it, so the status can only
    // come from that change. The lambdas capture nothing, which lets them convert to plain
    // function pointers.
    struct Case {
        const char* why;
        void (*spoil)(PST_REGISTRATION&);
        NTSTATUS want;
    } cases[] = {
        {"no terminate", [](PST_REGISTRATION& r) { r.ProcessTerminate = nullptr; }, STATUS_INVALID_PARAMETER},
        {"version 1 without thread create", [](PST_REGISTRATION& r) { r.ThreadCreate = nullptr; },
         STATUS_INVALID_PARAMETER},
        {"half a process-context pair",
         [](PST_REGISTRATION& r) { r.ProcessContextCreate = [](void*, PST_PROCESS*) -> u64 { return 1; }; },
         STATUS_INVALID_PARAMETER_1},
        {"half a thread-context pair",
         [](PST_REGISTRATION& r) { r.ThreadContextDelete = [](void*, PST_THREAD*, u64) {}; },
         STATUS_INVALID_PARAMETER_2},
    };
    for (const Case& c : cases) {
        PST_REGISTRATION r = recorder.Registration();
        c.spoil(r);
        EXPECT_EQ(PstRegisterExFilter(&r, &recorder, &instance), c.want) << c.why;
    }
    // A refused registration must not leave an instance behind in the global list.
    EXPECT_TRUE(IsListEmpty(&PstGlobals.Instances));
}

TEST_F(TrackerTest, ReplayThenNotificationsInOrder) {
    FakeTask* shell = tasks_.AddProcess(100, nullptr, "/bin/sh");
    ASSERT_EQ(Start(), 0);
    Recorder recorder;
    PST_REGISTRATION r = recorder.Registration();
    PST_INSTANCE* instance = nullptr;
    ASSERT_EQ(PstRegisterExFilter(&r, &recorder, &instance), 0);
    // Registering replays what already exists: first the processes, then the threads, so that a
    // thread's process is known before the thread is reported. Pid 2 is kthreadd.
    EXPECT_THAT(recorder.events, ElementsAre("+2", "+100", "t+2", "t+100"));
    recorder.events.clear();
    FakeTask* child = Fork(tasks_, shell, 900);
    ExitProcess(tasks_, child);
    // The exit runs in the reverse order of the creation: the thread goes first, then its process.
    EXPECT_THAT(recorder.events, ElementsAre("+900", "t+900", "t-900", "-900"));
    // A refusal is the creation's status; a tracking failure is not one.
    recorder.refusePid = 901;
    recorder.refuseStatus = static_cast<NTSTATUS>(0xC0000022u);
    // Added by hand rather than through Fork, because Fork expects the creation to succeed.
    FakeTask* refused = tasks_.AddProcess(901, shell, "/bin/refused");
    EXPECT_EQ(PstCreateProcessNotifyCb(100, refused, true), static_cast<NTSTATUS>(0xC0000022u));
    tasks_.failQueries = true;
    FakeTask* untracked = tasks_.AddProcess(902, shell, "/bin/untracked");
    EXPECT_EQ(PstCreateProcessNotifyCb(100, untracked, true), 0) << "no memory must not kill the process";
    tasks_.failQueries = false;
    // The exits of a refused and of an untracked process still arrive and have to be accepted.
    ExitProcess(tasks_, refused);
    ExitProcess(tasks_, untracked);
    // The recorder is a local whose address was registered as the callback context, so the
    // instance has to be gone before the test returns.
    ASSERT_EQ(PstUnregisterFilter(instance), 0);
}

// The hooks' entry files the first thread with the process it just made:
// the thread belongs to that object, and a refused process gets no thread.
TEST_F(TrackerTest, ProcessAndFirstThreadInOneNotification) {
    FakeTask* shell = tasks_.AddProcess(100, nullptr, "/bin/sh");
    ASSERT_EQ(Start(), 0);
    Recorder recorder;
    PST_REGISTRATION r = recorder.Registration();
    PST_INSTANCE* instance = nullptr;
    ASSERT_EQ(PstRegisterExFilter(&r, &recorder, &instance), 0);
    recorder.events.clear();
    FakeTask* child = tasks_.AddProcess(910, shell, "/bin/child");
    EXPECT_EQ(PstCreateProcessAndThreadNotifyCb(100, child, true), 0);
    recorder.refusePid = 911;
    recorder.refuseStatus = static_cast<NTSTATUS>(0xC0000022u);
    FakeTask* refused = tasks_.AddProcess(911, shell, "/bin/refused");
    EXPECT_EQ(PstCreateProcessAndThreadNotifyCb(100, refused, true), static_cast<NTSTATUS>(0xC0000022u));
    // The observer is told of 911 and refuses it, so its creation is in the list. There is no
    // thread event for it, because the refusal stops the call before the thread.
    EXPECT_THAT(recorder.events, ElementsAre("+910", "t+910", "+911"));
    PST_PROCESS* process = nullptr;
    PST_THREAD* thread = nullptr;
    ASSERT_EQ(PstLookupByPidProcess(910, &process), 0);
    ASSERT_EQ(PstLookupByTidThread(910, &thread), 0);
    // Compares pointers and not pids, which shows that the thread is tied to the very object made
    // in the same call.
    EXPECT_EQ(thread->Process, process);
    EXPECT_EQ(ImageOf(process), "/bin/child");
    PstDereferenceThread(thread);
    PstDereferenceProcess(process);
    EXPECT_NE(PstLookupByTidThread(911, &thread), 0) << "a refused process has no thread";
    ExitProcess(tasks_, child);
    ExitProcess(tasks_, refused);
    ASSERT_EQ(PstUnregisterFilter(instance), 0);
}

// A new process takes its creator's token only where that records the
// child's own ids; a fork that changed them, or an exec of a set-uid image,
// gets a token of its own.
TEST_F(TrackerTest, NewProcessSharesItsCreatorsTokenOnlyForTheSameIds) {
    FakeTask* shell = tasks_.AddProcess(100, nullptr, "/bin/sh");
    shell->uid = 1000;
    shell->loginUid = 1000;
    ASSERT_EQ(Start(), 0);
    PST_PROCESS* parent = nullptr;
    // The parent stays referenced through the loop, so its token remains valid for the
    // comparisons.
    ASSERT_EQ(PstLookupByPidProcess(100, &parent), 0);
    // The shell runs with uid 1000 and login uid 1000. Row 931 differs in the uid alone and row
    // 932 in the login uid alone, so each id is shown to prevent sharing by itself.
    struct Case {
        u32 pid;
        u32 uid, loginUid;
        bool exec;  // the child's own exec after its fork
        bool shared;
    } cases[] = {
        {930, 1000, 1000, false, true},
        {931, 0, 1000, false, false},
        {932, 1000, 7, false, false},
        {933, 1000, 1000, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        FakeTask* child = tasks_.AddProcess(c.pid, shell, "/bin/child");
        child->uid = c.exec ? 1000 : c.uid;
        child->loginUid = c.exec ? 1000 : c.loginUid;
        ASSERT_EQ(PstCreateProcessAndThreadNotifyCb(100, child, true), 0);
        if (c.exec) {
            child->image = "/usr/bin/new";
            // An exec ends the old image first and then creates the process with its own pid as
            // creator.
            PstExitThreadAndProcessNotify(c.pid, c.pid);
            ASSERT_EQ(PstCreateProcessAndThreadNotifyCb(c.pid, child, false), 0);
        }
        PST_PROCESS* p = nullptr;
        ASSERT_EQ(PstLookupByPidProcess(c.pid, &p), 0);
        ZR_TOKEN_INFORMATION* token = PstGetTokenInformationProcess(p);
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(*ZrGetTokenUser(token), c.uid);
        EXPECT_EQ(ZrGetTokenLoginUid(token), c.loginUid);
        // For row 933 the creator is the child's earlier object, which already shared the shell's
        // token. The token is passed on twice and is still the same pointer.
        EXPECT_EQ(token == parent->Token, c.shared);
        DereferenceObject(&token->Header);
        PstDereferenceProcess(p);
        ExitProcess(tasks_, child);
    }
    PstDereferenceProcess(parent);
}

// The hooks' exit of a last thread (and an exec's old image) ends thread and
// process in one call: the same order and the same tables as the two calls,
// also when the thread itself was never filed.
TEST_F(TrackerTest, ThreadAndProcessExitInOneNotification) {
    FakeTask* shell = tasks_.AddProcess(100, nullptr, "/bin/sh");
    ASSERT_EQ(Start(), 0);
    Recorder recorder;
    PST_REGISTRATION r = recorder.Registration();
    PST_INSTANCE* instance = nullptr;
    ASSERT_EQ(PstRegisterExFilter(&r, &recorder, &instance), 0);
    struct Case {
        u32 pid;
        bool threadFiled;
        bool observer;  // the last thread's exit (an exec's tells no observer)
        std::vector<std::string> events;
    } cases[] = {
        {920, true, true, {"t-920", "-920"}},
        {921, true, false, {"t-921", "-921"}},
        {922, false, true, {"-922"}},
    };
    // A lambda turned into a plain function pointer cannot capture a local, so the list has static
    // storage and is cleared for each case.
    static std::vector<u32> observed;
    PstSetProcessExitObserver([](u32 tgid) { observed.push_back(tgid); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pid);
        FakeTask* child = tasks_.AddProcess(c.pid, shell, "/bin/child");
        if (c.threadFiled)
            ASSERT_EQ(PstCreateProcessAndThreadNotifyCb(100, child, true), 0);
        else
            ASSERT_EQ(PstCreateProcessNotifyCb(100, child, true), 0);
        // The counts are taken after the creation, so the differences below come from the exit
        // alone.
        const u64 threads = PstGlobals.ThreadCount;
        const u64 live = PstGlobals.LiveProcessCount;
        recorder.events.clear();
        observed.clear();
        tasks_.Exit(child);
        if (c.observer)
            PstExitLastThreadNotify(child->pid, child->tgid);
        else
            PstExitThreadAndProcessNotify(child->pid, child->tgid);
        EXPECT_EQ(recorder.events, c.events);
        EXPECT_EQ(observed, c.observer ? std::vector<u32>{c.pid} : std::vector<u32>{});
        // A thread that was never filed must not be subtracted, or the count would drift down.
        EXPECT_EQ(PstGlobals.ThreadCount, threads - (c.threadFiled ? 1 : 0));
        EXPECT_EQ(PstGlobals.LiveProcessCount, live - 1);
        PST_THREAD* thread = nullptr;
        EXPECT_EQ(PstLookupByTidThread(c.pid, &thread), STATUS_NOT_FOUND);
        PST_PROCESS* process = nullptr;
        EXPECT_EQ(PstLookupByPidProcess(c.pid, &process), STATUS_NOT_FOUND);
        ASSERT_EQ(PstLookupByPidExProcess(c.pid, &process), 0);
        EXPECT_TRUE(process->Flags & PST_PROCESS_TERMINATED);
        EXPECT_EQ(process->Task, nullptr) << "the exited process keeps no task";
        PstDereferenceProcess(process);
    }
    // The observer is global and would otherwise keep being called in later tests.
    PstSetProcessExitObserver(nullptr);
    ASSERT_EQ(PstUnregisterFilter(instance), 0);
}

// Context records make an object's destruction take the tracker lock; the
// reaper finds the last references of exited processes while holding that
// lock, and a drop there would hang the tracker on itself.
TEST_F(TrackerTest, LastReferencesGoAfterTheTrackerLock) {
    FakeTask* shell = tasks_.AddProcess(100, nullptr, "/bin/sh");
    ASSERT_EQ(Start(), 0);
    Recorder recorder;
    PST_REGISTRATION r = recorder.Registration();
    r.ProcessContextCreate = [](void*, PST_PROCESS*) -> u64 { return 7; };
    r.ProcessContextDelete = [](void* ctx, PST_PROCESS* p, u64 value) {
        // The pid and the context value are joined into one number: 410 * 10 + 7 = 4107. The event
        // thus proves that the value returned at creation came back for the right process.
        static_cast<Recorder*>(ctx)->Add("ctx-", p->Pid * 10 + value);
    };
    PST_INSTANCE* instance = nullptr;
    ASSERT_EQ(PstRegisterExFilter(&r, &recorder, &instance), 0);
    // No reference is kept here, so once 410 and 411 have exited the reaper's removal drops the
    // last ones.
    ExitProcess(tasks_, Fork(tasks_, shell, 410));
    ExitProcess(tasks_, Fork(tasks_, shell, 411));
    // One tick beyond the grace period of 1,200,000,000 ticks, enough for the next creation to
    // reap both.
    tasks_.tickStamp += 0x47868C00 + 1;
    Fork(tasks_, shell, 412);  // reaps 410 and 411
    // Creation and exit events are in the list as well, so the test only asks that both context
    // deletions are among them.
    EXPECT_THAT(recorder.events, testing::IsSupersetOf({"ctx-4107", "ctx-4117"}));
    // A duplicate creation is refused; its object goes after the lock.
    PST_PROCESS* dup = nullptr;
    // Pid 100 is already filed, so the new object is turned away.
    EXPECT_EQ(PstCreateProcessObject(shell, nullptr, 1, nullptr, &dup), STATUS_DUPLICATE_OBJECTID);
    ASSERT_EQ(PstUnregisterFilter(instance), 0);
}

}  // namespace
