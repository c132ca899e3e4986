// Offline queues and queued indications: the depth limit and its two drop
// rules, fetches in arrival order, the automatic switch to offline mode when
// a sink goes and its time-out, queueing with interrupts disabled, and the
// queued copy itself (byte for byte, outliving its client, released later
// when freed with interrupts off).
#include <atomic>
#include <chrono>
#include <thread>

#include "EventCoreFixture.h"
#include "dexil/events/EvOfflineClient.h"
#include "dexil/events/EvQueuedIndication.h"
#include "runtime/Memory.h"

namespace {

// Raises events for clients in offline mode and checks what the queue kept, what it dropped and
// what a fetch hands back. Raise sends an event that carries its number as a parameter, and Fetch
// empties the queue into a vector of those numbers, so order and loss can be read off directly, as
// in {2, 3}. Other tests call the enqueue, build, copy and free routines without a filter, or
// close and reopen connections to move the mode and the timer. Releases are counted in static or
// global counters, which are read after the work queue was drained, since a release may be
// deferred to it.
constexpr u32 kHook = 5, kMj = 2, kMi = 0;
constexpr u32 kParam = 600;
const u32 kKey = Key(kHook, kMj, kMi);

class OfflineQueueTest : public EventCoreTest {
protected:
    // A maxDepth of 0 skips the setter, which refuses 0, and so leaves the limit the client was
    // created with. Limit and log flags are in place before offline mode starts, so the first
    // event already meets them.
    EV_CLIENT* OfflineClient(u32 maxDepth, u32 logFlags) {
        EV_CLIENT* client = NewClient(0);
        AddFilter(client, kKey, EV_FILTER_NOTIFY | EV_FILTER_OFFLINE_ROUTE, 1);
        if (maxDepth) {
            EXPECT_EQ(EvSetMaxQueueDepthClient(client, maxDepth), 0);
        }
        EXPECT_EQ(EvUpdateOfflineLogFlagsClient(client, logFlags, 0), 0);
        EXPECT_EQ(EvStartOfflineLogClient(client, 0), 0);
        return client;
    }
    // The event numbered n, told apart by a parameter record.
    static TestEvent Numbered(u32 n) {
        TestEvent e = MakeEvent(kHook, kMj, kMi);
        AddParameter(e, kParam, U32Bytes(n));
        return e;
    }
    // The event lives only as long as this call, so whatever the queue keeps has to be a copy.
    static u32 Raise(u32 n) {
        TestEvent e = Numbered(n);
        return EvProcessEventEx2(e.get(), nullptr, nullptr, EV_PROCESS_ORIGIN_FILLED, nullptr, nullptr);
    }
    // The value lies directly behind the record header. It is copied out bytewise, because a
    // record may start at an unaligned address, for instance behind a 3-byte value. An event
    // without the record gives ~0, which no test raises.
    static u32 NumberOf(EvQueuedFilterIndicationItem* item) {
        const EV_PARAMETER_RECORD* r = EvpFindEventRecord(item->Indication->Event, kParam);
        u32 n = ~0u;
        if (r) __builtin_memcpy(&n, r + 1, 4);
        return n;
    }
    // The fetch hands the items over to the caller, so the numbers and the dropped count are read
    // first and the batch is freed last.
    static std::vector<u32> Fetch(EV_CLIENT* client, u32* dropped) {
        EV_OFFLINE_BATCH batch;
        EXPECT_EQ(EvFetchOfflineQueueClient(client, &batch), 0);
        std::vector<u32> numbers;
        for (LIST_ENTRY* e = batch.Items.Flink; e != &batch.Items; e = e->Flink) numbers.push_back(NumberOf(EvpQueuedItemOf(e)));
        *dropped = batch.Dropped;
        EvFreeQueuedIndicationBatch(&batch);
        return numbers;
    }
};

TEST_F(OfflineQueueTest, DepthLimitDropsAsTheLogFlagsSay) {
    // With a maximum of 2, event 3 either pushes out event 1, leaving {2, 3} and no error, or with
    // flag 0x8 is itself lost, leaving {1, 2} and an error for event 3. Both count one drop. With
    // a maximum of 0 all three raise an error, yet the dropped count stays 0.
    struct Case {
        const char* why;
        u32 maxDepth;  // 0: left as created
        u32 logFlags;
        std::vector<bool> errors;  // per raised event
        std::vector<u32> kept;
        u32 dropped;
    } cases[] = {
        {"full: the oldest makes room", 2, 0, {false, false, false}, {2, 3}, 1},
        {"full with 0x8: the newest is lost and reported", 2, EV_OFFLINE_LOG_DROP_NEWEST, {false, false, true}, {1, 2}, 1},
        {"maximum 0: nothing can be queued", 0, 0, {true, true, true}, {}, 0},
        {"room for all", 5, 0, {false, false, false}, {1, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        EV_CLIENT* client = OfflineClient(c.maxDepth, c.logFlags);
        for (u32 n = 1; n <= 3; ++n) {
            u32 result = Raise(n);
            EXPECT_EQ((result & EV_VERDICT_ERROR) != 0, c.errors[n - 1]) << c.why << ", event " << n;
        }
        // Read before the fetch, which sets the depth back to 0.
        EXPECT_EQ(client->Queue.Depth, c.kept.size()) << c.why;
        u32 dropped = ~0u;
        EXPECT_EQ(Fetch(client, &dropped), c.kept) << c.why;
        EXPECT_EQ(dropped, c.dropped) << c.why;
        // A fetch resets depth and dropped count.
        EXPECT_EQ(client->Queue.Depth, 0u) << c.why;
        EXPECT_EQ(Fetch(client, &dropped), std::vector<u32>{}) << c.why;
        EXPECT_EQ(dropped, 0u) << c.why;
        // All rows use the same key. A client left over from an earlier row would take the next
        // row's events as well, and the one with maximum 0 could add its errors to the results of
        // the last row.
        EvUnregisterAllFiltersClient(client);
    }
}

TEST_F(OfflineQueueTest, MaximumZeroIsRefusedWithItsOwnStatus) {
    EV_CLIENT* client = NewClient(0);
    EV_OFFLINE_QUEUE* queue = EvGetClientQueue(client);
    // The mode is set directly, without a filter or a call to start, and the maximum is still the
    // one from creation, 0.
    queue->Mode = EV_OFFLINE_MODE_QUEUE;
    TestEvent e = Numbered(1);
    EV_EVENT_CONTEXT context = {};
    InitializeListHead(&context.Indications);
    EV_FILTER_INDICATION indication = {};
    bool taken = false;
    EXPECT_EQ(EvpEnqueueOffline(queue, e.get(), &context, &indication, &taken), STATUS_UNSUCCESSFUL);
    // The status and this flag answer different questions. The event was the queue's to handle
    // even though it was refused, so the caller must not send it to the sink; the flag on the
    // indication stays clear because nothing was stored.
    EXPECT_TRUE(taken);
    EXPECT_EQ(indication.IndicationFlags & EV_INDICATION_QUEUED_OFFLINE, 0u);
    EXPECT_EQ(EvSetMaxQueueDepthClient(client, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EvSetMaxQueueDepthClient(client, 1), 0);
    EXPECT_EQ(EvpEnqueueOffline(queue, e.get(), &context, &indication, &taken), 0);
    EXPECT_TRUE(indication.IndicationFlags & EV_INDICATION_QUEUED_OFFLINE);
    // Not in offline mode: the caller delivers to the sink.
    EXPECT_EQ(EvStopOfflineLogClient(client, 1), 0);
    EXPECT_EQ(EvGetOfflineLogModeClient(client), 1u) << "a non-zero value leaves the mode";
    EXPECT_EQ(EvStopOfflineLogClient(client, 0), 0);
    EXPECT_EQ(EvpEnqueueOffline(queue, e.get(), &context, &indication, &taken), 0);
    // Success with the flag false means the queue did not want the event. The depth of 1 is the
    // event queued earlier: stopping offline mode does not discard it.
    EXPECT_FALSE(taken);
    EXPECT_EQ(queue->Depth, 1u);
}

TEST_F(OfflineQueueTest, ClientSlotsKeepWhatTheyAreGiven) {
    EV_CLIENT* client = NewClient(0);
    EXPECT_EQ(EvSetOfflineQueueTimeoutClient(client, -1), STATUS_INVALID_PARAMETER);
    // The unit is 100 ns, so 10000 make a millisecond and this is 250 ms.
    EXPECT_EQ(EvSetOfflineQueueTimeoutClient(client, 250 * 10000ll), 0);
    EXPECT_EQ(EvGetOfflineQueueTimeoutClient(client), 250 * 10000ll);
    EXPECT_EQ(EvUpdateOfflineLogFlagsClient(client, 0xD, 0), 0);
    // The second argument sets bits and the third clears them: 0xD without 0x5 is 0x8, and with
    // 0x2 it becomes 0xA.
    EXPECT_EQ(EvUpdateOfflineLogFlagsClient(client, 0x2, 0x5), 0);
    EXPECT_EQ(EvGetOfflineLogFlagsClient(client), 0xAu);
    // The start call does not store its argument as the mode, since 1 gives mode 2. The setter
    // below stores the value as given.
    EXPECT_EQ(EvStartOfflineLogClient(client, 1), 0);
    EXPECT_EQ(EvGetOfflineLogModeClient(client), 2u);
    EXPECT_EQ(EvSetOfflineLogModeClient(client, 1), 0);
    EXPECT_EQ(EvGetOfflineLogModeClient(client), 1u);
    EXPECT_EQ(EvSetMaxQueueDepthClient(client, 1024), 0);
    EXPECT_EQ(EvGetMaxQueueDepthClient(client), 1024u);
    EXPECT_EQ(EvUnsupportedClientOperation(), STATUS_NOT_SUPPORTED);
}

TEST_F(OfflineQueueTest, TimeoutConvertsHundredsOfNanosecondsWithoutWrapping) {
    // One unit is 100 ns, so 10000 units are 1000000 ns. Negative values count as 0. The largest
    // input times 100 does not fit into 64 bits and is held at 2^62 instead.
    struct Case {
        s64 timeout;
        u64 ns;
    } cases[] = {{0, 0}, {-5, 0}, {1, 100}, {10000, 1000000}, {0x7FFFFFFFFFFFFFFFll, 1ull << 62}};
    for (const Case& c : cases) EXPECT_EQ(EvpOfflineTimeoutNanoseconds(c.timeout), c.ns) << c.timeout;
}

// Returns as soon as the condition holds, so a generous limit costs time only on failure. The
// condition is asked once more after the deadline, in case it came true while the thread was
// asleep.
bool AwaitMs(int ms, const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(OfflineQueueTest, LosingTheSinkSwitchesToOfflineModeUntilTheTimeout) {
    TestSink sink;
    EV_CLIENT* client = NewClient(0, &sink);
    // A permanent filter stays when the connection goes.
    ASSERT_EQ(EvRegisterClient(client, 41), 0);
    EV_GUID guid = {};
    guid.Bytes[0] = 9;
    AddFilter(client, kKey, EV_FILTER_NOTIFY | EV_FILTER_OFFLINE_ROUTE, 1,
              [&](EV_FILTER* f) { ASSERT_EQ(EvAttachGuidFilter(f, &guid), 0); });
    ASSERT_EQ(EvSetMaxQueueDepthClient(client, 8), 0);
    // Raised while connected, so it reaches the sink and must not turn up in the fetch at the end.
    Raise(1);
    EXPECT_EQ(sink.passes.size(), 1u) << "connected: the sink gets it";
    EXPECT_EQ(client->Queue.Depth, 0u);

    // 30 ms in 100-ns units.
    ASSERT_EQ(EvSetOfflineQueueTimeoutClient(client, 300000), 0);
    // The time-out is set before the connection closes, because losing the sink is what arms the
    // timer.
    EvCloseConnection(connections_.back());
    EXPECT_EQ(EvGetOfflineLogModeClient(client), EV_OFFLINE_MODE_QUEUE);
    // This event has to be raised before the 30 ms are over, or it is no longer queued. Keep slow
    // steps out from between the close and this line.
    Raise(2);
    EXPECT_EQ(client->Queue.Depth, 1u) << "queued while away";
    EXPECT_TRUE(AwaitMs(5000, [&] { return EvGetOfflineLogModeClient(client) == 0; })) << "the time-out ends queueing";
    EXPECT_EQ(client->Queue.TimerState & EV_OFFLINE_TIMER_ARMED, 0u);
    Raise(3);
    EXPECT_EQ(client->Queue.Depth, 1u) << "after the time-out nothing more is queued; what was stays";

    // Reconnecting before the expiry cancels the timer; the mode stays.
    TestSink second;
    ASSERT_EQ(EvSetOfflineQueueTimeoutClient(client, 100000000), 0);  // 10 s
    Connect(client, &second);
    // This time the time-out is 10 s, long enough for the timer to be seen armed and for the
    // reconnect to come before it expires.
    EvCloseConnection(connections_.back());
    EXPECT_TRUE(client->Queue.TimerState & EV_OFFLINE_TIMER_ARMED);
    TestSink third;
    Connect(client, &third);
    EXPECT_EQ(client->Queue.TimerState & EV_OFFLINE_TIMER_ARMED, 0u);
    EXPECT_EQ(EvGetOfflineLogModeClient(client), EV_OFFLINE_MODE_QUEUE);
    u32 dropped = 0;
    // Event 1 went to the sink and event 3 came after the time-out. Event 2 has stayed in the
    // queue through the expiry and both reconnects.
    EXPECT_EQ(Fetch(client, &dropped), std::vector<u32>{2});
}

TEST_F(OfflineQueueTest, LogFlagOneKeepsTheQueueOffWhenTheSinkGoes) {
    TestSink sink;
    EV_CLIENT* client = NewClient(0, &sink);
    ASSERT_EQ(EvUpdateOfflineLogFlagsClient(client, EV_OFFLINE_LOG_NO_AUTO_MODE, 0), 0);
    // With a time-out set, the log flag is the only thing that keeps the timer from being armed.
    // In the test above the same close without the flag switched the mode.
    ASSERT_EQ(EvSetOfflineQueueTimeoutClient(client, 100000000), 0);
    EvCloseConnection(connections_.back());
    EXPECT_EQ(EvGetOfflineLogModeClient(client), 0u);
    EXPECT_EQ(client->Queue.TimerState & EV_OFFLINE_TIMER_ARMED, 0u);
}

// A buffer reference whose release routine notes the interrupt state.
std::atomic<int> gBufferFrees;
std::atomic<bool> gFreedWithIrqsOff;
// The interrupt state is noted here, inside the release, as the test could not tell it afterwards.
// The flag is never cleared here, so one release at the wrong time is enough to fail the test. The
// data must come from the matching MemAlloc.
void NoteBufferFree(void* data) {
    gBufferFrees++;
    if (!hobix::InterruptsEnabled()) gFreedWithIrqsOff = true;
    hobix::MemFree(data);
}

// The header has to stay the first member, because Destroy casts the header's address back to the
// whole object. Destroy also deletes it, so instances must be created with new. The counter is
// static in order to outlive them, and a test sets it to 0 before use.
struct CountedObject {
    ObjectHeader header;
    static std::atomic<int> destroyed;
    static u32 Destroy(ObjectHeader* h) {
        destroyed++;
        delete reinterpret_cast<CountedObject*>(h);
        return 0;
    }
};
std::atomic<int> CountedObject::destroyed;

TEST_F(OfflineQueueTest, QueuedCopyIsByteExactAndOutlivesItsClient) {
    EV_CLIENT* client = nullptr;
    ASSERT_EQ(EvCreateBasicClient(0, 0, &client), 0);
    CountedObject::destroyed = 0;
    // Starts with one reference, the test's own, which is given up once the filter has taken
    // another.
    auto* extra = new CountedObject{{0x7A72000A, 1, nullptr, CountedObject::Destroy}};
    Conditions c;
    c.Add(kParam, 2, U32Bytes(7), EV_COND_REPORTED).Add(kParam + 1, 2, "abc", EV_COND_REPORTED);
    EV_FILTER* filter = nullptr;
    ASSERT_EQ(EvCreateFilter(client, kKey, EV_FILTER_NOTIFY | EV_FILTER_OFFLINE_ROUTE, 77, 1, &filter), 0);
    // Conditions and both verdicts are attached before the filter is registered and enabled, so no
    // event meets it half set up.
    ASSERT_EQ(EvSetFilterConditions(filter, c.count, c.bytes.data(), c.bytes.size()), 0);
    ASSERT_EQ(EvAttachVerdictFilter(filter, EV_VERDICT_POST_CALLBACK), 0);
    ASSERT_EQ(EvAttachExVerdictFilter(filter, &extra->header), 0);
    DereferenceObject(&extra->header);  // the filter holds it now
    ASSERT_EQ(EvRegisterFilterClient(client, filter), 0);
    EvEnableFilterClient(client, filter);
    // The id is saved while the test still holds the filter; after the reference is dropped, the
    // copy is checked by id alone.
    const u32 filterId = EvGetFilterId(filter);
    EvDereferenceFilter(filter);
    ASSERT_EQ(EvSetMaxQueueDepthClient(client, 4), 0);
    ASSERT_EQ(EvStartOfflineLogClient(client, 0), 0);

    TestEvent e = MakeEvent(kHook, kMj, kMi, 4321, 4322);
    AddParameter(e, kParam, U32Bytes(7));
    AddParameter(e, kParam + 1, "abc");
    // No condition asks for this record. It makes the event more than 3000 bytes long, so that the
    // comparison below also covers data the filter never looked at.
    AddParameter(e, kParam + 2, std::string(3000, 'z'));
    // Distinct values show which word ends up where: the second, 22, comes back as the sequence
    // number and the fourth, 44, as the thread id.
    EV_PROCESS_PARAMETERS words = {11, 22, 33, 44, 55};
    u32 delivery = 0;
    u32 result = EvProcessEventEx2(e.get(), nullptr, &words, EV_PROCESS_ORIGIN_FILLED, &delivery, nullptr);
    EXPECT_EQ(result & EV_VERDICT_ERROR, 0u);
    EXPECT_TRUE(delivery & EV_DELIVERY_OFFLINE);

    EV_OFFLINE_BATCH batch;
    ASSERT_EQ(EvFetchOfflineQueueClient(client, &batch), 0);
    // The client goes with its filter; the copy stays.
    EvDereferenceClient(client);
    // Runs whatever part of the client's teardown was deferred, so that the copy is read only
    // after that work is done.
    host::DrainFakeWorkQueue();
    ASSERT_FALSE(IsListEmpty(&batch.Items));
    EvQueuedFilterIndicationItem* item = EvpQueuedItemOf(batch.Items.Flink);
    EvQueuedFilterIndication* q = item->Indication;
    // The size is asserted first, because the comparison reads that many bytes from the copy.
    ASSERT_EQ(EvpGetEventSize(q->Event), e.bytes.size());
    EXPECT_EQ(__builtin_memcmp(q->Event, e.bytes.data(), e.bytes.size()), 0);
    // The copy names its filter by id, parameter and flags and holds no pointer, since the filter
    // may be gone by the time the copy is read.
    EXPECT_EQ(q->Indication.Filter, nullptr);
    EXPECT_EQ(q->Indication.FilterId, filterId);
    EXPECT_EQ(q->Indication.FilterParameter, 77u);
    EXPECT_EQ(q->Indication.Verdict, EV_VERDICT_POST_CALLBACK);
    EXPECT_TRUE(q->Indication.FilterFlags & EV_FILTER_OFFLINE_ROUTE);
    // Reported conditions as parameter records {size, id, flags 2, value}.
    std::string expected;
    // The size field counts the value only, 4 for the number and 3 for "abc", and the next record
    // follows without padding.
    auto record = [&](u32 id, const std::string& value) {
        EV_PARAMETER_RECORD h = {static_cast<u32>(value.size()), id, 2};
        expected.append(reinterpret_cast<const char*>(&h), sizeof(h));
        expected += value;
    };
    record(kParam, U32Bytes(7));
    record(kParam + 1, "abc");
    ASSERT_EQ(q->Indication.ConditionCount, 2u);
    EXPECT_EQ(std::string(static_cast<const char*>(q->Indication.Conditions), expected.size()), expected);
    EXPECT_EQ(q->Indication.ExtraVerdict, &extra->header);
    EXPECT_EQ(CountedObject::destroyed.load(), 0) << "the copy holds its own reference";
    EXPECT_EQ(q->SequenceNumber, 22u);
    EXPECT_EQ(q->ThreadUniqueId, 44u);
    EXPECT_TRUE(q->Flags & EV_QUEUED_SLEEPING_MEMORY);
    EvFreeQueuedIndicationBatch(&batch);
    // The last release of the extra verdict may have been deferred, so the count is read only
    // after the drain.
    host::DrainFakeWorkQueue();
    EXPECT_EQ(CountedObject::destroyed.load(), 1);
}

TEST_F(OfflineQueueTest, FreedWithInterruptsOffTheObjectGoesLater) {
    gBufferFrees = 0;
    gFreedWithIrqsOff = false;
    TestEvent e = Numbered(1);
    void* data = hobix::MemAlloc(16);
    ZR_BUFFER_REF* buffer = nullptr;
    ASSERT_EQ(ZrAssignBufferRef(data, 16, 0, NoteBufferFree, &buffer), 0);
    EV_EVENT_CONTEXT context = {};
    InitializeListHead(&context.Indications);
    context.Buffer = buffer;
    EV_FILTER_INDICATION indication = {};
    // Built directly from the event and context, without client or filter. The object takes its
    // own reference to the buffer, which is why the test can drop its own below.
    EvQueuedFilterIndicationItem* item = EvpBuildQueuedIndication(e.get(), &context, &indication);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->Indication->Indication.Conditions, nullptr) << "no reported conditions, no buffer";
    LIST_ENTRY copies;
    InitializeListHead(&copies);
    LIST_ENTRY one;
    InitializeListHead(&one);
    InsertTailList(&one, &item->Links);
    // Copies the list items but not the object behind them: both lists share it, and it goes with
    // the second of the two frees below.
    ASSERT_EQ(EvpCopyQueuedIndicationList(&one, &copies), 0);
    ZrDereferenceBufferRef(buffer);  // the object holds the last reference

    unsigned long flags = hobix::LocalIrqSave();
    EvpFreeQueuedIndicationList(&one);
    EXPECT_EQ(gBufferFrees.load(), 0) << "the copy still holds the object";
    EvpFreeQueuedIndicationList(&copies);
    EXPECT_EQ(gBufferFrees.load(), 0) << "not with interrupts off";
    // Interrupts must be on again before the queue is drained. The deferred release runs inside
    // the drain, and would otherwise note that they were off.
    hobix::LocalIrqRestore(flags);
    host::DrainFakeWorkQueue();
    EXPECT_EQ(gBufferFrees.load(), 1);
    EXPECT_FALSE(gFreedWithIrqsOff.load());

    LIST_ENTRY empty;
    InitializeListHead(&empty);
    EXPECT_EQ(EvpCopyQueuedIndicationList(&empty, &copies), STATUS_NO_MORE_ENTRIES);
}

TEST_F(OfflineQueueTest, QueueingWithInterruptsOffUsesNoWaitMemory) {
    EV_CLIENT* client = OfflineClient(4, 0);
    // The caller collects the filters beforehand, as code with interrupts
    // disabled must (the table's lock may sleep).
    u32 result = 0;
    // The results are combined with OR, so an error from either event is still visible after the
    // loop.
    for (u32 n = 1; n <= 2; ++n) {
        TestEvent e = Numbered(n);
        LIST_ENTRY list;
        InitializeListHead(&list);
        EvGetFiltersByKey(kKey, &list);
        unsigned long flags = hobix::LocalIrqSave();
        // Works on the list collected above and so needs no table lookup while interrupts are off.
        // The list is freed only after they are on again.
        result |= EvProcessEventOnListEx2(e.get(), nullptr, nullptr, &list,
                                          EV_PROCESS_ORIGIN_FILLED | EV_PROCESS_NO_EXEMPTION, nullptr, nullptr);
        hobix::LocalIrqRestore(flags);
        EvFreeFilterList(&list);
    }
    EXPECT_EQ(result & EV_VERDICT_ERROR, 0u);
    EV_OFFLINE_BATCH batch;
    ASSERT_EQ(EvFetchOfflineQueueClient(client, &batch), 0);
    u32 n = 0;
    for (LIST_ENTRY* e = batch.Items.Flink; e != &batch.Items; e = e->Flink, ++n) {
        // The clear flag shows that the copy was not made in memory whose allocation may sleep,
        // unlike the one queued with interrupts on in the byte-exact test.
        EXPECT_EQ(EvpQueuedItemOf(e)->Indication->Flags & EV_QUEUED_SLEEPING_MEMORY, 0u);
        EXPECT_EQ(NumberOf(EvpQueuedItemOf(e)), n + 1);
    }
    // An empty batch would skip the loop and its checks, so the count is compared as well.
    EXPECT_EQ(n, 2u);
    EvFreeQueuedIndicationBatch(&batch);
}

}  // namespace
