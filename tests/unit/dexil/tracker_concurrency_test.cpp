// The tracker under concurrent creators, exiters and readers with
// interrupts disabled; also run under TSAN.
#include <atomic>
#include <thread>

#include "dexil/TrackerFixture.h"
#include "runtime/NtStatus.h"
#include "runtime/CpuState.h"

namespace {

TEST_F(TrackerTest, ReadersWithInterruptsOffRaceForksAndExits) {
    host::FakeTask* shell = tasks_.AddProcess(100, nullptr, "/bin/sh");
    std::vector<host::FakeTask*> children;
    for (u32 i = 0; i < 400; ++i) children.push_back(tasks_.AddProcess(1000 + i, shell, "/bin/c"));
    // Start picks up the tasks in this list. The children stay usable through their pointers and
    // enter the tracker only by the notify calls below.
    tasks_.list.resize(1);  // only the shell runs at start-up
    ASSERT_EQ(Start(), 0);
    std::atomic<bool> done{false};
    std::atomic<u64> found{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (u32 pid = 1000; pid < 1400; pid += 7) {
                // Lookup and release both happen with interrupts disabled, so neither may sleep.
                // The flags are restored on a hit and on a miss alike.
                unsigned long flags = hobix::LocalIrqSave();
                PST_PROCESS* p = nullptr;
                const bool hit = PstLookupByPidProcess(pid, &p) == 0;
                if (hit) {
                    // A hit must be the process asked for. An entry reused or freed during the
                    // lookup could carry another pid.
                    if (p->Pid != pid) ADD_FAILURE() << "wrong process";
                    PstDereferenceProcess(p);
                }
                hobix::LocalIrqRestore(flags);
                if (hit) ++found;
            }
        }
    });
    auto work = [&](u32 first) {
        // One thread takes the even indexes and the other the odd ones. Each child is thus created
        // and ended by a single thread, in order, while different children race.
        for (u32 i = first; i < 400; i += 2) {
            host::FakeTask* c = children[i];
            PstCreateProcessNotifyCb(100, c, true);
            PstCreateThreadNotifyCb(c, c);
            PstExitLastThreadNotify(c->pid, c->tgid);
        }
    };
    std::thread a(work, 0), b(work, 1);
    a.join();
    b.join();
    // Set only after both workers have ended, so the reader runs through the whole series of forks
    // and exits.
    done = true;
    reader.join();
    // All 400 children are gone from the counts before the work queue is drained, so the counts do
    // not wait for queued work.
    EXPECT_EQ(PstGlobals.LiveProcessCount, 2u);  // kthreadd and the shell
    EXPECT_EQ(PstGlobals.ThreadCount, 2u);  // the shell and kthreadd
    host::DrainFakeWorkQueue();
}

TEST_F(TrackerTest, RegistrationDuringForksHearsCreateBeforeExit) {
    host::FakeTask* shell = tasks_.AddProcess(100, nullptr, "/bin/sh");
    std::vector<host::FakeTask*> children;
    for (u32 i = 0; i < 600; ++i) children.push_back(tasks_.AddProcess(2000 + i, shell, "/bin/c"));
    tasks_.list.resize(1);
    ASSERT_EQ(Start(), 0);
    Recorder recorder;
    PST_REGISTRATION r = recorder.Registration();
    std::atomic<bool> go{false};
    auto work = [&](u32 first) {
        while (!go.load()) std::this_thread::yield();
        // Four threads with a step of 4 split the 600 children without overlap, and each child's
        // create comes before its exit.
        for (u32 i = first; i < 600; i += 4) {
            host::FakeTask* c = children[i];
            PstCreateProcessNotifyCb(100, c, true);
            PstExitLastThreadNotify(c->pid, c->tgid);
        }
    };
    std::vector<std::thread> loops;
    for (u32 k = 0; k < 4; ++k) loops.emplace_back(work, k);
    // The threads spin until this point, so that the registration below falls in the middle of
    // their forks and exits.
    go = true;
    PST_INSTANCE* instance = nullptr;
    ASSERT_EQ(PstRegisterExFilter(&r, &recorder, &instance), 0);
    for (auto& t : loops) t.join();
    // Per pid: never an exit without an earlier create.
    std::map<std::string, int> created;
    for (const std::string& e : recorder.events) {
        if (e[0] == '+') created[e.substr(1)]++;
        // Only an exit that no create came before is an error. Children that ended before the
        // registration may leave no events at all.
        if (e[0] == '-') {
            EXPECT_GT(created[e.substr(1)], 0) << "exit before create of " << e;
        }
    }
    // The recorder is a local that the callbacks write to, so the filter has to be removed before
    // it goes out of scope.
    ASSERT_EQ(PstUnregisterFilter(instance), 0);
}

}  // namespace
