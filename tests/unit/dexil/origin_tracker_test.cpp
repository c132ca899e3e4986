// The tracker's answers to event processing (the originator's image path,
// flags, counters and unique ids): installed while the tracker runs, and the
// same facts the tracker's own attribute calls give.
#include <gmock/gmock.h>

#include "dexil/TrackerFixture.h"
#include "dexil/events/EvOriginTracker.h"
#include "runtime/NtStatus.h"

using host::FakeTask;

namespace {

// The string is built from pointer and length because the text has no terminator. An empty
// reference holds a null Buffer, which is swapped for "" so that std::string never gets a null
// pointer.
std::string Text(ZR_STRING_REF* ref) {
    STRING* s = ZrGetStringRefString(ref);
    return std::string(s->Buffer ? s->Buffer : "", s->Length);
}

// The getter doubles as the sign of a running tracker: null before Start, the address of the one
// static table while it runs, null again after Stop.
TEST_F(TrackerTest, OriginQueriesAreInstalledWhileTheTrackerRuns) {
    tasks_.AddProcess(100, nullptr, "/bin/sh");
    EXPECT_EQ(EvpGetOriginTracker(), nullptr);
    ASSERT_EQ(Start(), 0);
    EXPECT_EQ(EvpGetOriginTracker(), &EvPstOriginTracker);
    Stop();
    EXPECT_EQ(EvpGetOriginTracker(), nullptr) << "removed before the objects leave";
}

TEST_F(TrackerTest, OriginQueriesGiveTheTrackedFacts) {
    FakeTask* shell = tasks_.AddProcess(100, nullptr, "/bin/sh");
    tasks_.AddThread(shell, 101);
    ASSERT_EQ(Start(), 0);
    PST_PROCESS* p = nullptr;
    ASSERT_EQ(PstLookupByPidProcess(100, &p), 0);
    // Slots 3 and 1 are each raised once, so the bitmap checked below is (1 << 3) | (1 << 1) = 0xA
    // and Counters[1] is 1, while the untouched slot 0 stays 0.
    ASSERT_EQ(PstIncrementCounterProcess(p, 3), 0);
    ASSERT_EQ(PstIncrementCounterProcess(p, 1), 0);
    PstUpdateAuxFlagsProcess(p, 0, EV_AUX_PROCESS_BYPASS, 0);
    ASSERT_EQ(PstIncrementCounterByTidThread(101, 2), 0);
    ASSERT_EQ(PstIncrementCounterByTidThread(101, 6), 0);

    const EV_ORIGIN_TRACKER& t = EvPstOriginTracker;
    EV_ORIGIN_PROCESS process = {};
    ASSERT_TRUE(t.FindProcess(0, 100, 0, &process));
    EXPECT_EQ(process.UniqueId, PstGetUidProcess(p));
    EXPECT_EQ(process.Flags, PstGetFlagsProcess(p));
    EXPECT_EQ(process.CounterBitmap, 0xAu);
    EXPECT_EQ(process.Counters[0], 0u);
    EXPECT_EQ(process.Counters[1], 1u);
    EXPECT_EQ(process.AuxFlags0 & EV_AUX_PROCESS_BYPASS, EV_AUX_PROCESS_BYPASS);
    ASSERT_NE(process.ImagePath, nullptr);
    EXPECT_EQ(Text(process.ImagePath), "/bin/sh");
    // A successful FindProcess hands the caller a reference on ImagePath. Each successful query in
    // this test drops its own.
    ZrDereferenceStringRef(process.ImagePath);
    // By unique id, and by pid at a time the process was alive.
    EV_ORIGIN_PROCESS byUid = {};
    ASSERT_TRUE(t.FindProcess(PstGetUidProcess(p), 0, 0, &byUid));
    EXPECT_EQ(byUid.UniqueId, process.UniqueId);
    ZrDereferenceStringRef(byUid.ImagePath);
    EV_ORIGIN_PROCESS atTime = {};
    // One unit past the start time lies within the life of a process that has not exited, so the
    // pid still resolves to it.
    ASSERT_TRUE(t.FindProcess(0, 100, static_cast<s64>(PstGetStartTimeProcess(p)) + 1, &atTime));
    ZrDereferenceStringRef(atTime.ImagePath);
    EV_ORIGIN_PROCESS none = {};
    EXPECT_FALSE(t.FindProcess(0, 999, 0, &none));

    EV_ORIGIN_THREAD thread = {};
    ASSERT_TRUE(t.FindThread(101, &thread));
    PST_THREAD* th = nullptr;
    ASSERT_EQ(PstLookupByTidThread(101, &th), 0);
    EXPECT_EQ(thread.UniqueId, PstGetUidThread(th));
    EXPECT_EQ(thread.Flags, PstGetFlagsThread(th));
    EXPECT_EQ(thread.StartTime, static_cast<s64>(PstGetStartTimeThread(th)));
    // Slots 2 and 6 were raised through the tid: 0x04 | 0x40 = 0x44.
    EXPECT_EQ(thread.CounterBitmap, 0x44u);
    EXPECT_EQ(thread.Counters[2], 1u);
    EXPECT_EQ(thread.Counters[6], 1u);
    PstDereferenceThread(th);
    EXPECT_FALSE(t.FindThread(999, &thread));
    // The reference from the pid lookup is kept until here, since p's unique id and start time are
    // read for the later queries.
    PstDereferenceProcess(p);
}

}  // namespace
