// Connections: one consumer channel each, owning the sink through which
// event processing hands over indications. The sink is guarded by rundown
// protection so that the channel can be drained while events are in flight.
#pragma once
#include "EvClient.h"
#include "kernel/PushLock.h"
#include "kernel/Rundown.h"

// (owner context, event, caller context, event context, processing state).
typedef NTSTATUS (*EV_SINK_CALLBACK)(void* owner, const EV_EVENT* event, void* callerContext,
                                     EV_EVENT_CONTEXT* eventContext, u32 state);

struct EV_SINK {
    RundownRef Rundown;
    PushLock Lock;  // serialises rundowns
    EV_SINK_CALLBACK Callback;
    void* Owner;
    u32 Word;  // bit 0: one indication per call; above 0x0FFFFFFF: terminated
};

struct EV_CONNECTION {
    ObjectHeader Header;
    PushLock ClientLock;
    LIST_ENTRY Clients;  // through EV_CLIENT::ConnectionLinks
    EV_SINK Sink;
};

constexpr u32 EV_OBJECT_TYPE_CONNECTION = 0x7A720000;
constexpr u32 EV_SINK_ONE_PER_CALL = 0x1;
constexpr u32 EV_SINK_TERMINATED = 0xF0000000u;
constexpr u32 EV_BUG_SINK_OVER_RELEASE = 0xDEAD2340;
constexpr u32 EV_BUG_RUNDOWN_LEFT = 0xDEAD2341;

NTSTATUS EvCreateConnection(void* owner, EV_CONNECTION** out);
void EvReferenceConnection(EV_CONNECTION* connection);
void EvDereferenceConnection(EV_CONNECTION* connection);
void EvSetCallbackConnection(EV_CONNECTION* connection, EV_SINK_CALLBACK callback, u32 flags);
// Sleeps until every delivery in progress has returned.
void EvRundownSinkConnection(EV_CONNECTION* connection);
void EvResetSinkConnection(EV_CONNECTION* connection);
// Unregisters every client, then runs the sink down. Sleeps.
void EvCloseConnection(EV_CONNECTION* connection);
NTSTATUS EvRegisterClientConnection(EV_CONNECTION* connection, EV_CLIENT* client);
NTSTATUS EvUnregisterClientConnection(EV_CONNECTION* connection, EV_CLIENT* client);
NTSTATUS EvOpenClientConnection(EV_CONNECTION* connection, u32 id, EV_CLIENT** out);

// Event processing's side; any context except the callback's own needs.
NTSTATUS EvExecuteCallbackConnectionSink(EV_SINK* sink, const EV_EVENT* event, void* callerContext,
                                         EV_EVENT_CONTEXT* eventContext, u32 state);
bool EvpAcquireSinkRundown(EV_SINK* sink);
void EvpReleaseSink(EV_SINK* sink);
u32 EvpGetSinkFlags(EV_SINK* sink);
// Re-arms a guard word set: spin word, waiting task and count to 0.
void EvpRearmRundown(RundownRef* rundown);
// Starts the rundown, waits, and stops the kernel when references remain.
void EvpRundownAndCheck(RundownRef* rundown);

NTSTATUS EvpInitConnections();
void EvpUninitConnections();
