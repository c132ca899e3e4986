// Common set-up of the event core's host tests: the library's building
// blocks over a fake one-thread work queue (for the deferred release), the
// event core started and stopped around each test, a test sink that answers
// like a client would, and builders for events, conditions and schedules.
#pragma once
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dexil/DexilFixture.h"
#include "dexil/ZrDeferredDelete.h"
#include "runtime/NtStatus.h"
#include "dexil/collections/EvCollectionRegistry.h"
#include "dexil/events/EvClient.h"
#include "dexil/events/EvConnection.h"
#include "dexil/events/EvEventCore.h"
#include "dexil/events/EvOrigin.h"
#include "dexil/events/EvProcessing.h"
#include "dexil/filters/EvActiveFilterTable.h"
#include "dexil/filters/EvConditions.h"
#include "dexil/filters/EvFilter.h"
#include "dexil/filters/EvFilterList.h"
#include "dexil/ZrReferences.h"
#include "dexil/events/EvEventRecords.h"
#include "runtime/CpuState.h"
#include "runtime/Imports.h"
#include "wq/FakeWorkQueue.h"

// An event record with its parameter records, in one buffer.
struct TestEvent {
    std::vector<u8> bytes;
    EV_EVENT* get() { return reinterpret_cast<EV_EVENT*>(bytes.data()); }
};

inline TestEvent MakeEvent(u32 hookId, u32 mj, u32 mi, u32 pid = 1234, u32 tid = 1235, u32 flags = 0) {
    TestEvent e;
    e.bytes.resize(sizeof(EV_EVENT));
    EV_EVENT* ev = e.get();
    ev->HookId = hookId;
    ev->Mj = mj;
    ev->Mi = mi;
    ev->ProcessId = pid;
    ev->ThreadId = tid;
    ev->Flags = flags;
    return e;
}

inline void AddParameter(TestEvent& e, u32 id, const std::string& data) {
    EV_PARAMETER_RECORD header = {static_cast<u32>(data.size()), id, 0};
    const u8* h = reinterpret_cast<const u8*>(&header);
    e.bytes.insert(e.bytes.end(), h, h + sizeof(header));
    e.bytes.insert(e.bytes.end(), data.begin(), data.end());
    e.get()->RecordCount++;
}

inline std::string U32Bytes(u32 v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string U64Bytes(u64 v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Packed condition records.
struct Conditions {
    std::string bytes;
    u32 count = 0;
    Conditions& Add(u32 parameterId, u32 op, const std::string& value, u32 flags = 0) {
        EV_CONDITION_RECORD header = {parameterId, flags, op, static_cast<u32>(value.size())};
        bytes.append(reinterpret_cast<const char*>(&header), sizeof(header));
        bytes += value;
        ++count;
        return *this;
    }
};

// A sink that records each call (one pass) and answers per filter id.
struct TestSink {
    struct Delivery {
        u32 clientId;
        u32 filterId;
        u32 indicationFlags;
        u32 verdict;
    };
    std::mutex lock;
    std::vector<std::vector<Delivery>> passes;
    std::map<u32, u32> answers;  // filter id -> verdict written into the indication
    NTSTATUS status = 0;

    static NTSTATUS Callback(void* owner, const EV_EVENT*, void*, EV_EVENT_CONTEXT* context, u32) {
        auto* self = static_cast<TestSink*>(owner);
        std::lock_guard<std::mutex> guard(self->lock);
        std::vector<Delivery> pass;
        for (LIST_ENTRY* e = context->Indications.Flink; e != &context->Indications; e = e->Flink) {
            auto* ind = CONTAINING_RECORD(e, EV_FILTER_INDICATION, Links);
            pass.push_back({ind->ClientId, ind->FilterId, ind->IndicationFlags, ind->Verdict});
            auto answer = self->answers.find(ind->FilterId);
            if (answer != self->answers.end()) ind->Verdict = answer->second;
        }
        self->passes.push_back(pass);
        return self->status;
    }
};

class EventCoreTest : public DexilTest {
protected:
    void SetUp() override {
        DexilTest::SetUp();
        host::InstallLogCapture();
        host::StartFakeWorkQueue();
        ASSERT_EQ(ZrDeferredDeleteInitialize(), 0);
        ASSERT_EQ(EvpInitEventCore(), 0);
    }
    void TearDown() override {
        for (EV_CONNECTION* c : connections_) {
            EvCloseConnection(c);
            EvDereferenceConnection(c);
        }
        for (EV_CLIENT* c : clients_) EvDereferenceClient(c);
        EvSetOriginTracker(nullptr);
        EvpUninitEventCore();
        host::DrainFakeWorkQueue();
        ZrDeferredDeleteUninitialize();
        host::StopFakeWorkQueue();
        DexilTest::TearDown();
    }

    // A client with its own connection and test sink; the test owns neither.
    EV_CLIENT* NewClient(u32 value = 0, TestSink* sink = nullptr, u32 sinkFlags = 0,
                         EV_CLIENT_PRE_CALLBACK pre = nullptr, EV_CLIENT_POST_CALLBACK post = nullptr) {
        EV_CLIENT* client = nullptr;
        EXPECT_EQ(EvCreateClient(0, value, pre, post, &client), 0);
        clients_.push_back(client);
        if (sink) Connect(client, sink, sinkFlags);
        return client;
    }
    EV_CONNECTION* Connect(EV_CLIENT* client, TestSink* sink, u32 sinkFlags = 0) {
        EV_CONNECTION* connection = nullptr;
        EXPECT_EQ(EvCreateConnection(sink, &connection), 0);
        EvSetCallbackConnection(connection, TestSink::Callback, sinkFlags);
        EvResetSinkConnection(connection);
        EXPECT_EQ(EvRegisterClientConnection(connection, client), 0);
        connections_.push_back(connection);
        return connection;
    }
    // Created, configured by the caller, registered and enabled. The client
    // keeps the filter; the returned pointer holds no reference.
    EV_FILTER* AddFilter(EV_CLIENT* client, u32 key, u32 flags, u32 priority,
                         const std::function<void(EV_FILTER*)>& configure = nullptr) {
        EV_FILTER* filter = nullptr;
        EXPECT_EQ(EvCreateFilter(client, key, flags, 0, priority, &filter), 0);
        if (configure) configure(filter);
        EXPECT_EQ(EvRegisterFilterClient(client, filter), 0);
        EvEnableFilterClient(client, filter);
        EvDereferenceFilter(filter);
        return filter;
    }
    EV_COLLECTION* NewCollection(u32 type, u32 flags = 0) {
        EV_COLLECTION* c = nullptr;
        EXPECT_EQ(EvCreateCollection(type, flags, &c), 0);
        return c;
    }

    std::vector<EV_CLIENT*> clients_;
    std::vector<EV_CONNECTION*> connections_;
};

inline u32 Key(u32 hook, u32 mj, u32 mi, u32 flags = 0) { return EvComputeEventKey(hook, mj, mi, flags); }
