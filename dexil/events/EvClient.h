// Clients: the library's representative of one consumer of events. A client
// owns filters, collections and an offline queue, reaches its consumer
// through the sink of a connection, and may be entered in the global
// registry under a GUID. Process context throughout (push locks).
#pragma once
#include "../collections/EvCollection.h"
#include "EvOfflineQueue.h"
#include "kernel/HashTable.h"
#include "kernel/PushLock.h"

struct EV_CLIENT;
struct EV_FILTER;
struct EV_SINK;

typedef void (*EV_CLIENT_PRE_CALLBACK)(EV_CLIENT* client, const EV_EVENT* event, void* callerContext,
                                       EV_FILTER* filter, u32* verdict, u32* filterFlags);
typedef void (*EV_CLIENT_POST_CALLBACK)(EV_CLIENT* client, const EV_EVENT* event, void* callerContext,
                                        EV_FILTER* filter, u32 verdict);

struct EV_CLIENT {
    ObjectHeader Header;
    LIST_ENTRY RegistryLinks;
    LIST_ENTRY ConnectionLinks;
    EV_GUID Guid;
    u32 Flags;
    u32 Value;
    EV_CLIENT_PRE_CALLBACK PreCallback;
    EV_CLIENT_POST_CALLBACK PostCallback;
    EV_OFFLINE_QUEUE Queue;
    RundownRef SinkGuard;
    EV_SINK* Sink;
    PushLock FilterLock;
    HashTable* Filters;
    u32 NextFilterId;
    u32 PermanentCount;
    PushLock CollectionLock;
    LIST_ENTRY Collections;
    u32 NextCollectionIndex;
    u64 Statistics[3];
    u32 StatisticsState;
};

constexpr u32 CLIENT_FLAG_GLOBAL = 0x1;
constexpr u32 CLIENT_FLAG_PERMANENT_FILTERS = 0x2;
constexpr u32 CLIENT_FLAG_REGISTERED = 0x4;
constexpr u32 CLIENT_FLAG_FROZEN = 0x8;

constexpr u32 EV_OBJECT_TYPE_CLIENT = 0x7A720001;
constexpr u32 EV_CLIENT_FILTER_BUCKETS = 512;
constexpr u32 EV_CLIENT_FILTER_TABLE_TAG = 0x63756666;

NTSTATUS EvCreateClient(u32 flags, u32 value, EV_CLIENT_PRE_CALLBACK pre, EV_CLIENT_POST_CALLBACK post,
                        EV_CLIENT** out);
NTSTATUS EvCreateBasicClient(u32 flags, u32 value, EV_CLIENT** out);
void EvReferenceClient(EV_CLIENT* client);
void EvDereferenceClient(EV_CLIENT* client);
NTSTATUS EvRegisterClient(EV_CLIENT* client, u32 id);
NTSTATUS EvRegisterExClient(EV_CLIENT* client, const EV_GUID* guid);
NTSTATUS EvUnregisterClient(EV_CLIENT* client);
NTSTATUS EvOpenClient(u32 id, EV_CLIENT** out);
NTSTATUS EvOpenExClient(const EV_GUID* guid, EV_CLIENT** out);
u32 EvGetClientId(EV_CLIENT* client);
const EV_GUID* EvGetClientGuid(EV_CLIENT* client);
EV_OFFLINE_QUEUE* EvGetClientQueue(EV_CLIENT* client);
u32 EvGetClientParam(EV_CLIENT* client);
u32 EvGetClientFlags(EV_CLIENT* client);
u32 EvGetClientReserved();

// Activation only of a filter that is registered in this client's table,
// decided under the filter lock.
void EvEnableFilterClient(EV_CLIENT* client, EV_FILTER* filter);
void EvDisableFilterClient(EV_CLIENT* client, EV_FILTER* filter);
NTSTATUS EvEnableDisableFilterSetClient(EV_CLIENT* client, LIST_ENTRY* enable, LIST_ENTRY* disable);
NTSTATUS EvFreezeFiltersClient(EV_CLIENT* client);
NTSTATUS EvUnfreezeFiltersClient(EV_CLIENT* client);
NTSTATUS EvRegisterFilterClient(EV_CLIENT* client, EV_FILTER* filter);
NTSTATUS EvReplaceFilterClient(EV_CLIENT* client, EV_FILTER* filter);
NTSTATUS EvUnregisterFilterClient(EV_CLIENT* client, EV_FILTER* filter);
NTSTATUS EvUnregisterTransientFiltersClient(EV_CLIENT* client);
NTSTATUS EvUnregisterPermanentFiltersClient(EV_CLIENT* client);
NTSTATUS EvUnregisterAllFiltersClient(EV_CLIENT* client);
NTSTATUS EvOpenFilterClient(EV_CLIENT* client, u32 filterId, EV_FILTER** out);
NTSTATUS EvOpenFilterByGuidClient(EV_CLIENT* client, const EV_GUID* guid, EV_FILTER** out);

NTSTATUS EvAttachCollectionClient(EV_CLIENT* client, EV_COLLECTION* collection);
NTSTATUS EvOpenCollectionClient(EV_CLIENT* client, s32 index, u32 type, EV_COLLECTION** out);
NTSTATUS EvDetachCollectionClient(EV_CLIENT* client, EV_COLLECTION* collection);

void EvSetStatisticsStateClient(EV_CLIENT* client, u8 state);
void EvClearStatisticsClient(EV_CLIENT* client);
u64 EvGetStatisticsCounterClient(EV_CLIENT* client, s32 index);
void EvIncrementStatisticsCounterClient(EV_CLIENT* client, s32 index);

// Used by connections.
NTSTATUS EvConnectSink(EV_CLIENT* client, EV_SINK* sink);
void EvDisconnectSink(EV_CLIENT* client);
// The connected sink with a sink rundown reference, or NULL. Any context.
EV_SINK* EvpReferenceClientSink(EV_CLIENT* client);

NTSTATUS EvpInitClients();
// Sleeps until every client is destroyed.
void EvpUninitClients();
