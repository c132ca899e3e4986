// Events raised by several threads while others add, replace, enable,
// disable and delete filters and close connections: every indication
// reaches its sink at most once per event, never a closed connection, no
// filter is used after it was freed, and everything is given back (run
// under ASan/UBSan and again under TSAN).
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "EventCoreFixture.h"

namespace {

constexpr int kClients = 10;
constexpr int kFiltersPerClient = 100;
constexpr int kKeys = 4;
constexpr int kEventThreads = 4;
constexpr int kEventsPerThread = 150;
// The change thread keeps each client between these counts. A filter it
// adds takes a new id, so it tracks the ids itself; picking ids from the
// first ones only would add filters for as long as events run.
constexpr size_t kFewestFilters = kFiltersPerClient - 20;
constexpr size_t kMostFilters = kFiltersPerClient + 20;

struct Channel {
    std::atomic<bool> closed{false};
    std::atomic<u64> deliveries{0};
    std::atomic<u64> afterClose{0};
    bool blocks = false;
};

// One per raised event, handed through as the caller context.
struct EventRecord {
    std::set<std::pair<u32, u32>> seen;
    u64 duplicates = 0;
};

NTSTATUS ChannelSink(void* owner, const EV_EVENT*, void* callerContext, EV_EVENT_CONTEXT* context, u32) {
    auto* channel = static_cast<Channel*>(owner);
    auto* record = static_cast<EventRecord*>(callerContext);
    if (channel->closed.load()) channel->afterClose++;
    for (LIST_ENTRY* e = context->Indications.Flink; e != &context->Indications; e = e->Flink) {
        auto* ind = CONTAINING_RECORD(e, EV_FILTER_INDICATION, Links);
        if (!record->seen.insert({ind->ClientId, ind->FilterId}).second) record->duplicates++;
        // Reading the filter proves it is alive while the event holds it.
        if (EvGetFilterId(ind->Filter) != ind->FilterId) record->duplicates++;
        channel->deliveries++;
    }
    // Like a verdict wait: the thread stays in the sink for a while.
    if (channel->blocks) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return 0;
}

class EventCoreConcurrencyTest : public EventCoreTest {};

TEST_F(EventCoreConcurrencyTest, EventsAgainstChangingFiltersAndClosingConnections) {
    std::vector<std::unique_ptr<Channel>> channels;
    std::vector<EV_CLIENT*> clients;
    std::vector<EV_CONNECTION*> connections(kClients);
    std::mutex connectionLock;
    auto connect = [&](int i) {
        EV_CONNECTION* c = nullptr;
        ASSERT_EQ(EvCreateConnection(channels[i].get(), &c), 0);
        EvSetCallbackConnection(c, ChannelSink, 0);
        EvResetSinkConnection(c);
        ASSERT_EQ(EvRegisterClientConnection(c, clients[i]), 0);
        connections[i] = c;
    };
    for (int i = 0; i < kClients; ++i) {
        channels.push_back(std::make_unique<Channel>());
        channels.back()->blocks = i == 0;
        EV_CLIENT* client = nullptr;
        ASSERT_EQ(EvCreateClient(0, i, nullptr, nullptr, &client), 0);
        ASSERT_EQ(EvRegisterClient(client, 100 + i), 0);  // survives its connections
        clients.push_back(client);
        connect(i);
    }
    // The ids of each client's filters; the change thread's alone once it runs.
    std::vector<std::vector<u32>> filterIds(kClients);
    auto addFilter = [&](int client, u32 key, u32 priority) {
        EV_FILTER* f = nullptr;
        if (EvCreateFilter(clients[client], key, EV_FILTER_NOTIFY | EV_FILTER_WAITS_FOR_VERDICT, 0, priority, &f) != 0)
            return;
        EV_GUID guid = {};
        guid.Bytes[0] = 1;
        EvAttachGuidFilter(f, &guid);  // permanent: kept across reconnects
        if (EvRegisterFilterClient(clients[client], f) == 0) {
            filterIds[client].push_back(EvGetFilterId(f));
            EvEnableFilterClient(clients[client], f);
        }
        EvDereferenceFilter(f);
    };
    for (int i = 0; i < kClients; ++i)
        for (int j = 0; j < kFiltersPerClient; ++j) addFilter(i, Key(3, j % kKeys, 0), j);

    std::atomic<bool> stop{false};
    std::atomic<u64> duplicates{0}, events{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kEventThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int n = 0; n < kEventsPerThread; ++n) {
                TestEvent e = MakeEvent(3, (t + n) % kKeys, 0);
                EventRecord record;
                EvProcessEventEx2(e.get(), &record, nullptr, EV_PROCESS_ORIGIN_FILLED, nullptr, nullptr);
                duplicates += record.duplicates;
                events++;
            }
        });
    }
    threads.emplace_back([&] {  // filter changes
        std::mt19937 rng(7);
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            int c = rng() % kClients;
            EV_CLIENT* client = clients[c];
            std::vector<u32>& ids = filterIds[c];
            size_t slot = ids.empty() ? 0 : rng() % ids.size();
            u32 id = ids.empty() ? 0 : ids[slot];
            EV_FILTER* f = nullptr;
            switch (rng() % 5) {
            case 0:
                if (ids.size() < kMostFilters) addFilter(c, Key(3, rng() % kKeys, 0), rng() % 100);
                break;
            case 1:
                if (ids.size() > kFewestFilters && EvOpenFilterClient(client, id, &f) == 0) {
                    EvUnregisterFilterClient(client, f);
                    EvEnableFilterClient(client, f);  // must not revive it
                    EvDereferenceFilter(f);
                    ids[slot] = ids.back();
                    ids.pop_back();
                }
                break;
            case 2:
                if (EvOpenFilterClient(client, id, &f) == 0) {
                    EvDisableFilterClient(client, f);
                    EvDereferenceFilter(f);
                }
                break;
            case 3:
                if (EvOpenFilterClient(client, id, &f) == 0) {
                    EvEnableFilterClient(client, f);
                    EvDereferenceFilter(f);
                }
                break;
            case 4:
                if (EvOpenFilterClient(client, id, &f) == 0) {
                    EV_FILTER* clone = nullptr;
                    if (EvCloneFilter(f, &clone) == 0) {
                        EvReplaceFilterClient(client, clone);
                        EvDereferenceFilter(clone);
                    }
                    EvDereferenceFilter(f);
                }
                break;
            }
        }
    });
    threads.emplace_back([&] {  // connections closed while events are in flight
        std::mt19937 rng(11);
        while (!stop.load()) {
            int i = rng() % kClients;
            EV_CONNECTION* c = connections[i];
            EvCloseConnection(c);
            channels[i]->closed = true;  // from here on no delivery may arrive
            EvDereferenceConnection(c);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            channels[i]->closed = false;
            connect(i);
        }
    });
    for (int t = 0; t < kEventThreads; ++t) threads[t].join();
    stop = true;
    for (size_t t = kEventThreads; t < threads.size(); ++t) threads[t].join();

    EXPECT_EQ(events.load(), static_cast<u64>(kEventThreads * kEventsPerThread));
    EXPECT_EQ(duplicates.load(), 0u);
    u64 delivered = 0;
    for (auto& ch : channels) {
        EXPECT_EQ(ch->afterClose.load(), 0u) << "a delivery reached a closed connection";
        delivered += ch->deliveries.load();
    }
    EXPECT_GT(delivered, 0u);
    for (int i = 0; i < kClients; ++i) {
        EvCloseConnection(connections[i]);
        EvDereferenceConnection(connections[i]);
        EvUnregisterClient(clients[i]);
        EvDereferenceClient(clients[i]);
    }
}

}  // namespace
