// Set-up of the tracker's host tests: the fake task list, the fake work
// queue with deferred release, and the tracker started over them and torn
// down in the library's order.
#pragma once
#include <mutex>
#include "dexil/DexilFixture.h"
#include "dexil/FakeTasks.h"
#include "dexil/ZrDeferredDelete.h"
#include "dexil/process/PstApi.h"
#include "dexil/process/PstInternal.h"
#include "dexil/process/PstNotify.h"
#include "dexil/process/PstStartup.h"
#include "wq/FakeWorkQueue.h"

// The task list is a member, so it exists before SetUp and goes after TearDown. Its check for
// leftover references therefore runs once the tracker and the queue have let go of everything.
class TrackerTest : public DexilTest {
protected:
    void SetUp() override {
        DexilTest::SetUp();
        host::InstallLogCapture();
        host::StartFakeWorkQueue();
        ASSERT_EQ(ZrDeferredDeleteInitialize(), 0);
    }
    void TearDown() override {
        // A test may have called Stop itself; the flag keeps the tracker from being torn down
        // twice.
        if (started_) Stop();
        ZrDeferredDeleteUninitialize();
        host::StopFakeWorkQueue();
        DexilTest::TearDown();
    }
    NTSTATUS Start() {
        // Set before the result is known, so TearDown runs the whole stop sequence after a failed
        // start as well.
        started_ = true;
        return PstpInitialize();
    }
    void Stop() {
        PstpUninitializeFirstPhase();
        // Work still queued after the first phase has to run while the tracker's state exists,
        // hence before the second phase.
        host::DrainFakeWorkQueue();
        PstpUninitialize();
        started_ = false;
    }
    host::FakeTasks tasks_;

private:
    bool started_ = false;
};

// A registration that records what it hears, in order.
struct Recorder {
    std::vector<std::string> events;
    NTSTATUS refuseStatus = 0;
    u32 refusePid = 0;
    std::mutex lock;
    // Callbacks may arrive on several threads. Events read like "+100" or "t-101".
    void Add(const char* what, u64 id) {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(std::string(what) + std::to_string(id));
    }
    static NTSTATUS Create(void* ctx, PST_PROCESS* p, u64) {
        auto* r = static_cast<Recorder*>(ctx);
        r->Add("+", p->Pid);
        // With the default status of 0 nothing is refused, whatever the pid.
        return p->Pid == r->refusePid ? r->refuseStatus : 0;
    }
    static void Terminate(void* ctx, PST_PROCESS* p) { static_cast<Recorder*>(ctx)->Add("-", p->Pid); }
    static NTSTATUS ThreadCreate(void* ctx, PST_THREAD* t, u64) {
        static_cast<Recorder*>(ctx)->Add("t+", t->Tid);
        return 0;
    }
    static void ThreadTerminate(void* ctx, PST_THREAD* t) { static_cast<Recorder*>(ctx)->Add("t-", t->Tid); }
    // The callbacks cast their context to Recorder, so this object must be given as the context
    // and outlive the registration.
    PST_REGISTRATION Registration() const {
        PST_REGISTRATION r = {};
        r.Version = 1;
        r.ProcessCreate = Create;
        r.ProcessTerminate = Terminate;
        r.ThreadCreate = ThreadCreate;
        r.ThreadTerminate = ThreadTerminate;
        return r;
    }
};
