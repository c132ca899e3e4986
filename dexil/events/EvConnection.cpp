/*
 * Connects event consumers to clients: a connection holds a list of clients and one sink through
 * which their events reach the owner's callback. A new connection's sink starts run down, so the
 * owner sets a callback and re-arms the sink before deliveries can take a rundown reference.
 * ClientLock guards the list, Sink.Lock orders rundown against re-arming, and the rundown count
 * tracks deliveries in flight. Closing detaches the clients one by one, then runs the sink down.
 */
#include "EvConnection.h"

#include "../ZrObjectCache.h"
#include "runtime/NtStatus.h"
#include "EvLocks.h"
#include "runtime/BugCheck.h"
#include "runtime/IrqSpinLock.h"
#include "runtime/Log.h"

namespace {

ZR_OBJECT_CACHE* gConnectionCache;
// Generated client ids start again at every start-up: the first is 0x09000001.
constexpr u32 kFirstGeneratedClientId = 0x09000000;
// Shared by all connections, each with its own ClientLock, hence the atomic increment where ids
// are handed out.
u32 gGeneratedClientId = kFirstGeneratedClientId;

// Does not walk Clients, whose entries each hold a client reference, so EvCloseConnection has to
// empty the list before the last connection reference goes.
u32 EvpDestroyConnection(ObjectHeader* header) {
    auto* connection = reinterpret_cast<EV_CONNECTION*>(header);
    __atomic_or_fetch(&connection->Sink.Word, EV_SINK_TERMINATED, __ATOMIC_RELEASE);
    EvpDeleteLock(&connection->ClientLock);
    EvpDeleteLock(&connection->Sink.Lock);
    ZrFreeToCache(gConnectionCache, connection);
    return 0;
}

bool IsZeroGuid(const EV_GUID* guid) {
    for (u8 b : guid->Bytes)
        if (b) return false;
    return true;
}

// The caller holds ClientLock. The result carries no reference, so one must be taken before the
// lock is dropped if the client is used afterwards.
EV_CLIENT* FindByGuidLocked(EV_CONNECTION* connection, const EV_GUID* guid) {
    for (LIST_ENTRY* e = connection->Clients.Flink; e != &connection->Clients; e = e->Flink) {
        EV_CLIENT* c = CONTAINING_RECORD(e, EV_CLIENT, ConnectionLinks);
        if (__builtin_memcmp(&c->Guid, guid, sizeof(EV_GUID)) == 0) return c;
    }
    return nullptr;
}

// Takes the client off the connection under the client-list lock: its
// transient filters go, its sink is disconnected (waiting for deliveries in
// flight), its offline queue takes over.
void DetachClientLocked(EV_CLIENT* client) {
    RemoveEntryList(&client->ConnectionLinks);
    // Leaves the entry linked to itself, with no pointer back into this connection's list.
    InitializeListHead(&client->ConnectionLinks);
    __atomic_and_fetch(&client->Flags, ~CLIENT_FLAG_REGISTERED, __ATOMIC_RELAXED);
    EvUnregisterTransientFiltersClient(client);
    EvDisconnectSink(client);
}

}  // namespace

void EvpRearmRundown(RundownRef* rundown) {
    rundown->SpinWord = 0;
    rundown->Task = nullptr;
    // Stored last with release order: whoever acquires on a count of 0 also sees the cleared
    // SpinWord and Task.
    __atomic_store_n(&rundown->Count, 0, __ATOMIC_RELEASE);
}

void EvpRundownAndCheck(RundownRef* rundown) {
    WaitForRundown(rundown);
    // After the wait only 0 or 1 is acceptable; a higher count means a reference is still held,
    // and going on would let the sink's user disappear under it.
    u32 count = __atomic_load_n(&rundown->Count, __ATOMIC_ACQUIRE);
    if (count > 1) hobix::BugCheck(EV_BUG_RUNDOWN_LEFT, reinterpret_cast<u64>(rundown), count);
}

NTSTATUS EvCreateConnection(void* owner, EV_CONNECTION** out) {
    auto* connection =
        gConnectionCache ? static_cast<EV_CONNECTION*>(ZrAllocateFromCache(gConnectionCache, false)) : nullptr;
    if (!connection) return STATUS_INSUFFICIENT_RESOURCES;
    __builtin_memset(connection, 0, sizeof(*connection));
    // The initial reference belongs to the caller, who gives it up with EvDereferenceConnection.
    connection->Header = {EV_OBJECT_TYPE_CONNECTION, 1, nullptr, EvpDestroyConnection};
    EvpInitLock(&connection->ClientLock);
    InitializeListHead(&connection->Clients);
    connection->Sink.Rundown.Count = 1;  // run down until the owner re-arms it
    EvpInitLock(&connection->Sink.Lock);
    connection->Sink.Owner = owner;
    *out = connection;
    return STATUS_SUCCESS;
}

void EvReferenceConnection(EV_CONNECTION* connection) { ReferenceObject(&connection->Header); }
void EvDereferenceConnection(EV_CONNECTION* connection) { DereferenceObject(&connection->Header); }

void EvSetCallbackConnection(EV_CONNECTION* connection, EV_SINK_CALLBACK callback, u32 flags) {
    __atomic_store_n(&connection->Sink.Callback, callback, __ATOMIC_RELEASE);
    // Only this one bit is taken from flags; a call without it leaves the word unchanged.
    if (flags & EV_SINK_ONE_PER_CALL) __atomic_store_n(&connection->Sink.Word, EV_SINK_ONE_PER_CALL, __ATOMIC_RELEASE);
}

// Waits with Sink.Lock held, so a thread holding a rundown reference must not call this or
// EvResetSinkConnection: each side would wait for the other.
void EvRundownSinkConnection(EV_CONNECTION* connection) {
    EvExclusiveGuard guard(&connection->Sink.Lock);
    EvpRundownAndCheck(&connection->Sink.Rundown);
}

void EvResetSinkConnection(EV_CONNECTION* connection) {
    EvExclusiveGuard guard(&connection->Sink.Lock);
    EvpRearmRundown(&connection->Sink.Rundown);
}

void EvCloseConnection(EV_CONNECTION* connection) {
    // Takes the head client each round and drops ClientLock before the registry call and the
    // dereference. The list's reference keeps the client alive in between. A client with flags 0x1
    // leaves the global registry, while one with 0x3 stays there with its permanent filters.
    for (;;) {
        EV_CLIENT* client;
        {
            EvExclusiveGuard guard(&connection->ClientLock);
            if (IsListEmpty(&connection->Clients)) break;
            client = CONTAINING_RECORD(connection->Clients.Flink, EV_CLIENT, ConnectionLinks);
            DetachClientLocked(client);
        }
        // A registered client without permanent filters has nothing left to
        // come back for.
        if ((EvGetClientFlags(client) & (CLIENT_FLAG_GLOBAL | CLIENT_FLAG_PERMANENT_FILTERS)) == CLIENT_FLAG_GLOBAL)
            EvUnregisterClient(client);
        EvDereferenceClient(client);
    }
    EvRundownSinkConnection(connection);
}

NTSTATUS EvRegisterClientConnection(EV_CONNECTION* connection, EV_CLIENT* client) {
    EvExclusiveGuard guard(&connection->ClientLock);
    // The old value decides who wins: two connections hold different locks, so only an atomic set
    // stops both from registering the same client.
    if (__atomic_fetch_or(&client->Flags, CLIENT_FLAG_REGISTERED, __ATOMIC_ACQ_REL) & CLIENT_FLAG_REGISTERED) {
        LogError("DEXIL: ", "Client {%pU} is already registered (CLIENT_FLAG_REGISTERED is set)\n", &client->Guid);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = EvConnectSink(client, &connection->Sink);
    if (!NT_SUCCESS(status)) {
        LogError("DEXIL: ", "EvConnectSink failed with 0x%08x\n", status);
        // Gives the claim back, so that a later registration can succeed.
        __atomic_and_fetch(&client->Flags, ~CLIENT_FLAG_REGISTERED, __ATOMIC_RELAXED);
        return status;
    }
    InsertTailList(&connection->Clients, &client->ConnectionLinks);
    // This reference belongs to the list and is dropped after detaching, in
    // EvUnregisterClientConnection or EvCloseConnection.
    EvReferenceClient(client);
    if (IsZeroGuid(&client->Guid)) {
        u32 id = __atomic_add_fetch(&gGeneratedClientId, 1, __ATOMIC_RELAXED);
        // The id fills the last four GUID bytes and the other twelve stay zero, which is the form
        // EvOpenClientConnection builds for its lookup.
        __builtin_memcpy(&client->Guid.Bytes[12], &id, 4);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EvUnregisterClientConnection(EV_CONNECTION* connection, EV_CLIENT* client) {
    {
        EvExclusiveGuard guard(&connection->ClientLock);
        // The flag alone could come from another connection; the lookup ties the client to this
        // one's list.
        if (!(EvGetClientFlags(client) & CLIENT_FLAG_REGISTERED) || FindByGuidLocked(connection, &client->Guid) != client)
            return STATUS_UNSUCCESSFUL;
        DetachClientLocked(client);
    }
    // Done outside ClientLock, since this may be the last reference and destroy the client.
    EvDereferenceClient(client);
    return STATUS_SUCCESS;
}

NTSTATUS EvOpenClientConnection(EV_CONNECTION* connection, u32 id, EV_CLIENT** out) {
    EV_GUID guid = {};
    __builtin_memcpy(&guid.Bytes[12], &id, 4);
    EvSharedGuard guard(&connection->ClientLock);
    EV_CLIENT* client = FindByGuidLocked(connection, &guid);
    if (!client) return STATUS_UNSUCCESSFUL;
    EvReferenceClient(client);
    *out = client;
    return STATUS_SUCCESS;
}

// Takes no rundown reference itself; the caller holds one across the call, so that a rundown waits
// for the callback to return.
NTSTATUS EvExecuteCallbackConnectionSink(EV_SINK* sink, const EV_EVENT* event, void* callerContext,
                                         EV_EVENT_CONTEXT* eventContext, u32 state) {
    u32 word = EvpGetSinkFlags(sink);
    // True when any of the top four bits is set: 0x10000000 is refused, 0x0FFFFFFF passes.
    if (word > 0x0FFFFFFF) {
        // Printk format: no translation step, which could allocate, on a
        // path that may run with interrupts disabled.
        LogError("DEXIL: ", "Connection sink terminated %X\n", word);
        return STATUS_UNSUCCESSFUL;
    }
    EV_SINK_CALLBACK callback = __atomic_load_n(&sink->Callback, __ATOMIC_ACQUIRE);
    // Without a callback the event is dropped and still counts as success.
    if (!callback) return STATUS_SUCCESS;
    return callback(sink->Owner, event, callerContext, eventContext, state);
}

bool EvpAcquireSinkRundown(EV_SINK* sink) { return AcquireRundown(&sink->Rundown); }

void EvpReleaseSink(EV_SINK* sink) {
    u32 count = __atomic_load_n(&sink->Rundown.Count, __ATOMIC_RELAXED);
    // At 0 or 1 no reference is outstanding, so releasing would corrupt the count.
    if (count <= 1) hobix::BugCheck(EV_BUG_SINK_OVER_RELEASE, reinterpret_cast<u64>(sink), count);
    ReleaseRundown(&sink->Rundown, 1);
}

u32 EvpGetSinkFlags(EV_SINK* sink) { return __atomic_load_n(&sink->Word, __ATOMIC_ACQUIRE); }

NTSTATUS EvpInitConnections() {
    gGeneratedClientId = kFirstGeneratedClientId;
    gConnectionCache = ZrCreateObjectCache("tag_evconnection", sizeof(EV_CONNECTION), 16);
    // A null cache is not reported here; it shows up later as STATUS_INSUFFICIENT_RESOURCES from
    // EvCreateConnection.
    return STATUS_SUCCESS;
}

// Every connection must be destroyed first, because EvpDestroyConnection returns its memory to
// this cache.
void EvpUninitConnections() {
    ZrDestroyObjectCache(gConnectionCache);
    gConnectionCache = nullptr;
}
