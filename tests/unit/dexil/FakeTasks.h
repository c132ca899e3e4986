// A fake task list for the tracker's host tests: the tasks the tracker's
// task seam (dexil/process/PstTask.h) reads, with controllable clocks.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "dexil/process/PstTask.h"

namespace host {

struct FakeTask {
    u32 pid = 0;
    u32 tgid = 0;
    FakeTask* parent = nullptr;
    u32 flags = 0;
    u32 exitState = 0;
    s32 liveThreads = 1;
    u64 startBoot = 0;
    u32 uid = 0, euid = 0, gid = 0, egid = 0, loginUid = 0xFFFFFFFF;
    // Initialised here so that the designated initialisers of the fakes may
    // leave them out.
    std::string image{}, commandLine{}, directory{}, environment{};
    bool inExec = false;
    bool commandLineFails = false;
    int references = 1;  // the fake list's own
    bool killed = false;
};

class FakeTasks {
public:
    // Installs itself as the seam's backend with kthreadd (pid 2, parent
    // init pid 1, not listed) and an empty task list.
    FakeTasks();
    ~FakeTasks();
    static FakeTasks& Current();

    // A process (its leader thread) and further threads of it.
    FakeTask* AddProcess(u32 pid, FakeTask* parent, const std::string& image);
    FakeTask* AddThread(FakeTask* leader, u32 tid);
    FakeTask* AddKernelThread(u32 pid);
    void Exit(FakeTask* task);  // exit state set, off the list
    FakeTask* Find(u32 pid);
    FakeTask* Kthreadd() { return kthreadd_; }

    void SetCurrent(FakeTask* task);
    FakeTask* CurrentTask();

    u64 now = 130000000000000000ull;  // 100-ns units since 1601
    u64 tickStamp = 1000000000ull;    // 100-ns units since boot
    u64 clockNs = 0;
    u64 clockStepNs = 0;  // added at every read of the clock
    bool failQueries = false;

    std::vector<FakeTask*> list;  // the kernel's task list, in order
    // Every task ever made; references checked at the end.
    std::vector<FakeTask*> all;

private:
    FakeTask* kthreadd_;
    FakeTask* init_;
};

}  // namespace host
