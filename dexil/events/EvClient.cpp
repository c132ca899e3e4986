/*
 * Manages reference-counted clients, each with its own filter table, collection list, offline
 * queue, statistics and at most one connected sink, and a global registry that finds clients by
 * GUID. The registry has one lock, and each client has one for its filters and one for its
 * collections. Filters are registered and switched in the active table under the filter lock,
 * while observers are told and filter references dropped after it is released. EvpInitClients must
 * run before a client is created; EvpUninitClients empties the registry and waits until the
 * clients are destroyed.
 */
#include "EvClient.h"

#include "../ZrObjectCache.h"
#include "runtime/NtStatus.h"
#include "../collections/EvCollectionRegistry.h"
#include "../filters/EvActiveFilterTable.h"
#include "../filters/EvFilter.h"
#include "../filters/EvFilterStateObservers.h"
#include "EvConnection.h"
#include "EvLocks.h"
#include "runtime/BugCheck.h"
#include "runtime/Log.h"

namespace {

constexpr u32 kStateSetUp = 0x1;
constexpr u32 kStateCache = 0x2;
constexpr u32 kPagedPool = 1;

// Every living client, registered or not, holds Rundown once from EvCreateClient to
// EvpDestroyClient, so waiting on it waits for them all. List holds the registered clients with
// one reference each and is guarded by Lock.
struct EvClientRegistry {
    ZR_OBJECT_CACHE* Cache;
    PushLock Lock;
    LIST_ENTRY List;
    RundownRef Rundown;
    u32 State;
};
EvClientRegistry gClients;

// The hash table stores the address of TableLink, not of the filter, so each entry has to come
// back through here.
EV_FILTER* FilterOfLink(void* link) { return CONTAINING_RECORD(link, EV_FILTER, TableLink); }

bool CompareFilterId(HashTable*, const void* key, void* entry) {
    return FilterOfLink(entry)->Id == *static_cast<const u32*>(key);
}

// Equals id modulo the bucket count only while that count is a power of two. Insertion, lookup and
// removal must agree on this value.
u32 HashOf(u32 id) { return id & (EV_CLIENT_FILTER_BUCKETS - 1); }

// The caller holds the client's filter lock, shared or exclusive. No reference is taken, so the
// result may outlive the lock only if the caller has or takes one.
EV_FILTER* FindFilterLocked(EV_CLIENT* client, u32 id) {
    void* entry = HashTableLookup(client->Filters, HashOf(id), &id);
    return entry ? FilterOfLink(entry) : nullptr;
}

// Numeric ids share one space with GUIDs: the id fills the last four bytes and the rest is zero.
// On a little-endian machine id 0x1234 puts 34 12 00 00 in bytes 12 to 15, and a client registered
// under that very GUID would collide with it.
EV_GUID GuidOfId(u32 id) {
    EV_GUID guid = {};
    __builtin_memcpy(&guid.Bytes[12], &id, 4);
    return guid;
}

bool SameGuid(const EV_GUID* a, const EV_GUID* b) { return __builtin_memcmp(a, b, sizeof(EV_GUID)) == 0; }

// The caller holds the registry lock. The client comes without a reference, and a null result
// proves the GUID free only while the lock is held.
EV_CLIENT* FindClientLocked(const EV_GUID* guid) {
    for (LIST_ENTRY* e = gClients.List.Flink; e != &gClients.List; e = e->Flink) {
        EV_CLIENT* c = CONTAINING_RECORD(e, EV_CLIENT, RegistryLinks);
        if (SameGuid(&c->Guid, guid)) return c;
    }
    return nullptr;
}

// Permanent count and flag 0x2 follow each permanent filter in and out.
void CountPermanentLocked(EV_CLIENT* client, EV_FILTER* filter, bool added) {
    if (!(EvGetFilterFlags(filter) & EV_FILTER_PERMANENT)) return;
    // The flag changes only when the count leaves or reaches zero. The operations are atomic
    // although the filter lock is held, because CLIENT_FLAG_GLOBAL in the same word changes under
    // the registry lock.
    if (added) {
        if (client->PermanentCount++ == 0)
            __atomic_or_fetch(&client->Flags, CLIENT_FLAG_PERMANENT_FILTERS, __ATOMIC_RELAXED);
    } else if (client->PermanentCount && --client->PermanentCount == 0) {
        __atomic_and_fetch(&client->Flags, ~CLIENT_FLAG_PERMANENT_FILTERS, __ATOMIC_RELAXED);
    }
}

// Takes the filter out of the table and the active filter table; the
// table's reference is handed to the caller, who tells the observers
// (true: it was active) once the filter lock is released.
bool RemoveFilterLocked(EV_CLIENT* client, EV_FILTER* filter) {
    // The filter must be in the table, which the callers have just looked up or enumerated. With
    // EV_FILTER_REGISTERED cleared under the lock, a later EvEnableFilterClient cannot activate it
    // again.
    HashTableRemove(client->Filters, HashOf(filter->Id), &filter->TableLink);
    __atomic_and_fetch(&filter->Flags, ~EV_FILTER_REGISTERED, __ATOMIC_RELEASE);
    CountPermanentLocked(client, filter, false);
    return EvpDeactivateFilterWithoutNotify(filter);
}

enum class Selection { Transient, Permanent, All };

void RemoveFilters(EV_CLIENT* client, Selection selection) {
    // Chained through TableLink once out of the table; the first chain holds
    // the filters that were active, for the observers.
    void* deactivated = nullptr;
    void* released = nullptr;
    {
        EvExclusiveGuard guard(&client->FilterLock);
        HashTableEnumContext context;
        HashTableEnumStart(client->Filters, &context);
        while (void* entry = HashTableEnumNext(client->Filters, &context)) {
            EV_FILTER* filter = FilterOfLink(entry);
            bool permanent = (EvGetFilterFlags(filter) & EV_FILTER_PERMANENT) != 0;
            if ((selection == Selection::Transient && permanent) || (selection == Selection::Permanent && !permanent))
                continue;
            // chain is a reference to one of the two heads, so the assignment below makes this
            // filter the new head. The link can be reused because the filter has left the table.
            void*& chain = RemoveFilterLocked(client, filter) ? deactivated : released;
            filter->TableLink = chain;
            chain = &filter->TableLink;
        }
    }
    while (deactivated) {
        EV_FILTER* filter = FilterOfLink(deactivated);
        // Read before the dereference, which may free the filter. The observers are told while the
        // table's former reference still keeps it alive.
        deactivated = filter->TableLink;
        EvpNotifyFilterStateChange(filter, false);
        EvDereferenceFilter(filter);
    }
    while (released) {
        EV_FILTER* filter = FilterOfLink(released);
        released = filter->TableLink;
        EvDereferenceFilter(filter);
    }
}

// Runs when the last reference goes. A registered client does not get here, since the registry
// holds a reference of its own. Filters and collections leave first, the queue is run down before
// it is destroyed, and the table, locks and memory follow.
u32 EvpDestroyClient(ObjectHeader* header) {
    auto* client = reinterpret_cast<EV_CLIENT*>(header);
    RemoveFilters(client, Selection::All);
    {
        LIST_ENTRY detached;
        // The collections move to a private list through the same links, so that their references
        // are dropped outside the collection lock.
        InitializeListHead(&detached);
        {
            EvExclusiveGuard guard(&client->CollectionLock);
            while (!IsListEmpty(&client->Collections)) {
                EV_COLLECTION* c = CONTAINING_RECORD(RemoveHeadList(&client->Collections), EV_COLLECTION, ClientLinks);
                __atomic_and_fetch(&c->Flags, ~EV_COLLECTION_FLAG_ATTACHED, __ATOMIC_RELAXED);
                InsertTailList(&detached, &c->ClientLinks);
            }
        }
        while (!IsListEmpty(&detached)) {
            EV_COLLECTION* c = CONTAINING_RECORD(RemoveHeadList(&detached), EV_COLLECTION, ClientLinks);
            // Without this the links could still point at the list head on this stack after the
            // function has returned.
            InitializeListHead(&c->ClientLinks);
            EvDereferenceCollection(c);
        }
    }
    // Filters still held by events in flight keep the client until they go.
    EvpRundownOfflineQueue(&client->Queue);
    EvpDestroyOfflineQueue(&client->Queue);
    HashTableDestroy(client->Filters);
    EvpDeleteLock(&client->FilterLock);
    EvpDeleteLock(&client->CollectionLock);
    ZrFreeToCache(gClients.Cache, client);
    // This comes last because EvpUninitClients destroys the cache once the rundown is free, and
    // the client's memory must be back in it by then.
    ReleaseRundown(&gClients.Rundown, 1);
    return 0;
}

// The caller holds the registry lock exclusively and has checked that the client is not registered
// and the GUID is not taken. The reference taken here belongs to the registry until
// EvUnregisterClient or EvpUninitClients drops it.
NTSTATUS RegisterWithGuidLocked(EV_CLIENT* client, const EV_GUID* guid) {
    InsertTailList(&gClients.List, &client->RegistryLinks);
    __atomic_or_fetch(&client->Flags, CLIENT_FLAG_GLOBAL, __ATOMIC_RELAXED);
    client->Guid = *guid;
    EvReferenceClient(client);
    return STATUS_SUCCESS;
}

// The registry's reference keeps the client alive while the shared lock is held, and the caller's
// own is taken before the lock goes. The caller drops it with EvDereferenceClient.
NTSTATUS OpenByGuid(const EV_GUID* guid, EV_CLIENT** out) {
    EvSharedGuard guard(&gClients.Lock);
    EV_CLIENT* client = FindClientLocked(guid);
    if (!client) return STATUS_NOT_FOUND;
    EvReferenceClient(client);
    *out = client;
    return STATUS_SUCCESS;
}

// A null or empty list belongs to any client; one foreign filter makes the whole list fail.
bool BelongsTo(LIST_ENTRY* list, EV_CLIENT* client) {
    if (!list) return true;
    for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink)
        if (EvpFilterRefOf(e)->Filter->Client != client) return false;
    return true;
}

}  // namespace

NTSTATUS EvCreateClient(u32 flags, u32 value, EV_CLIENT_PRE_CALLBACK pre, EV_CLIENT_POST_CALLBACK post,
                        EV_CLIENT** out) {
    // CLIENT_FLAG_GLOBAL goes together with the registry's reference and list entry, so it may
    // come only from registration and not from the caller.
    if (flags & (CLIENT_FLAG_GLOBAL | CLIENT_FLAG_REGISTERED)) return STATUS_INVALID_PARAMETER;
    // The rundown taken here stays with the client until EvpDestroyClient. The failing paths below
    // must release it themselves, or EvpUninitClients would wait for ever.
    if (!(gClients.State & kStateSetUp) || !AcquireRundown(&gClients.Rundown)) return STATUS_DELETE_PENDING_SHUTDOWN;
    auto* client = gClients.Cache ? static_cast<EV_CLIENT*>(ZrAllocateFromCache(gClients.Cache, false)) : nullptr;
    if (!client) {
        ReleaseRundown(&gClients.Rundown, 1);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    __builtin_memset(client, 0, sizeof(*client));
    if (!NT_SUCCESS(HashTableCreate(&client->Filters, CompareFilterId, kPagedPool, EV_CLIENT_FILTER_BUCKETS,
                                    EV_CLIENT_FILTER_TABLE_TAG))) {
        ZrFreeToCache(gClients.Cache, client);
        ReleaseRundown(&gClients.Rundown, 1);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The new client starts with one reference, the caller's; dropping the last one runs
    // EvpDestroyClient. It cannot be found by id or GUID until it is registered.
    client->Header = {EV_OBJECT_TYPE_CLIENT, 1, nullptr, EvpDestroyClient};
    InitializeListHead(&client->RegistryLinks);
    InitializeListHead(&client->ConnectionLinks);
    client->Flags = flags;
    client->Value = value;
    client->PreCallback = pre;
    client->PostCallback = post;
    EvpInitOfflineQueue(&client->Queue);
    client->SinkGuard.Count = 1;  // run down: no sink can be referenced yet
    EvpInitLock(&client->FilterLock);
    // Filter ids, and collection indexes below, count up from 1, and removing an entry does not
    // give its number back.
    client->NextFilterId = 1;
    EvpInitLock(&client->CollectionLock);
    InitializeListHead(&client->Collections);
    client->NextCollectionIndex = 1;
    *out = client;
    return STATUS_SUCCESS;
}

NTSTATUS EvCreateBasicClient(u32 flags, u32 value, EV_CLIENT** out) {
    return EvCreateClient(flags, value, nullptr, nullptr, out);
}

void EvReferenceClient(EV_CLIENT* client) { ReferenceObject(&client->Header); }
void EvDereferenceClient(EV_CLIENT* client) { DereferenceObject(&client->Header); }

// The tests and the insertion share one exclusive hold of the registry lock, so two callers cannot
// register the same id, or the same client twice.
NTSTATUS EvRegisterClient(EV_CLIENT* client, u32 id) {
    EV_GUID guid = GuidOfId(id);
    EvExclusiveGuard guard(&gClients.Lock);
    if (EvGetClientFlags(client) & CLIENT_FLAG_GLOBAL) {
        LogError("DEXIL: ", "register client id 0x%x failed, CLIENT_FLAG_GLOBAL already set\n", id);
        return STATUS_UNSUCCESSFUL;
    }
    if (FindClientLocked(&guid)) {
        LogError("DEXIL: ", "register client id 0x%x failed, such client exists\n", id);
        return STATUS_UNSUCCESSFUL;
    }
    return RegisterWithGuidLocked(client, &guid);
}

NTSTATUS EvRegisterExClient(EV_CLIENT* client, const EV_GUID* guid) {
    EvExclusiveGuard guard(&gClients.Lock);
    if (EvGetClientFlags(client) & CLIENT_FLAG_GLOBAL) {
        LogError("DEXIL: ", "register client id {%pU} failed, CLIENT_FLAG_GLOBAL already set\n", guid);
        return STATUS_UNSUCCESSFUL;
    }
    if (FindClientLocked(guid)) {
        LogError("DEXIL: ", "register client id {%pU} failed, such client already exist\n", guid);
        return STATUS_UNSUCCESSFUL;
    }
    return RegisterWithGuidLocked(client, guid);
}

NTSTATUS EvUnregisterClient(EV_CLIENT* client) {
    {
        EvExclusiveGuard guard(&gClients.Lock);
        if (!(EvGetClientFlags(client) & CLIENT_FLAG_GLOBAL)) return STATUS_UNSUCCESSFUL;
        RemoveEntryList(&client->RegistryLinks);
        InitializeListHead(&client->RegistryLinks);
        // Cleared under the lock, so a second call fails and the registry's reference is dropped
        // only once. The client keeps its GUID and its filters.
        __atomic_and_fetch(&client->Flags, ~CLIENT_FLAG_GLOBAL, __ATOMIC_RELAXED);
        EvpCancelOfflineQueueTimer(&client->Queue);
    }
    // This may be the last reference and start EvpDestroyClient, so it comes after the lock and
    // does not hold up lookups.
    EvDereferenceClient(client);
    return STATUS_SUCCESS;
}

NTSTATUS EvOpenClient(u32 id, EV_CLIENT** out) {
    EV_GUID guid = GuidOfId(id);
    return OpenByGuid(&guid, out);
}

NTSTATUS EvOpenExClient(const EV_GUID* guid, EV_CLIENT** out) { return OpenByGuid(guid, out); }

// For a client registered by GUID this is just the last four bytes of it. Before any registration
// the result is 0.
u32 EvGetClientId(EV_CLIENT* client) {
    u32 id;
    __builtin_memcpy(&id, &client->Guid.Bytes[12], 4);
    return id;
}

const EV_GUID* EvGetClientGuid(EV_CLIENT* client) { return &client->Guid; }
EV_OFFLINE_QUEUE* EvGetClientQueue(EV_CLIENT* client) { return &client->Queue; }
u32 EvGetClientParam(EV_CLIENT* client) { return client->Value; }
u32 EvGetClientFlags(EV_CLIENT* client) { return __atomic_load_n(&client->Flags, __ATOMIC_RELAXED); }
u32 EvGetClientReserved() { return 0; }

// The activation and deactivation below run under the client's filter lock;
// the observers are told only after it is released (they may call back into
// the client).
void EvEnableFilterClient(EV_CLIENT* client, EV_FILTER* filter) {
    bool enabled;
    {
        EvExclusiveGuard guard(&client->FilterLock);
        // A filter that is being unregistered (or belongs elsewhere) must not
        // enter the active table: nothing would take it out again, and the
        // client's destruction would wait for it for ever.
        if (filter->Client != client ||
            !(__atomic_load_n(&filter->Flags, __ATOMIC_ACQUIRE) & EV_FILTER_REGISTERED) ||
            FindFilterLocked(client, filter->Id) != filter)
            return;
        // While the client is frozen the filter is only marked, and EvUnfreezeFiltersClient
        // activates what is still marked by then. The observers hear nothing now because the
        // active table has not changed.
        if (EvGetClientFlags(client) & CLIENT_FLAG_FROZEN) {
            __atomic_or_fetch(&filter->Flags, EV_FILTER_PENDING, __ATOMIC_RELAXED);
            return;
        }
        enabled = EvpActivateFilterWithoutNotify(filter, false);
    }
    // The filter is used here without the lock, so the caller must hold a reference to it for the
    // whole call.
    if (enabled) EvpNotifyFilterStateChange(filter, true);
}

void EvDisableFilterClient(EV_CLIENT* client, EV_FILTER* filter) {
    bool disabled;
    {
        EvExclusiveGuard guard(&client->FilterLock);
        // While frozen, clearing the mark is what keeps the filter from being activated when the
        // client is unfrozen.
        if (EvGetClientFlags(client) & CLIENT_FLAG_FROZEN) {
            __atomic_and_fetch(&filter->Flags, ~EV_FILTER_PENDING, __ATOMIC_RELAXED);
            return;
        }
        disabled = EvpDeactivateFilterWithoutNotify(filter);
    }
    if (disabled) EvpNotifyFilterStateChange(filter, false);
}

NTSTATUS EvEnableDisableFilterSetClient(EV_CLIENT* client, LIST_ENTRY* enable, LIST_ENTRY* disable) {
    LIST_ENTRY unchanged;
    InitializeListHead(&unchanged);
    bool changed;
    {
        EvExclusiveGuard guard(&client->FilterLock);
        // Checked before anything changes, so one foreign filter leaves both lists and all flags
        // as they were. Either list may be null.
        if (!BelongsTo(enable, client) || !BelongsTo(disable, client)) return STATUS_INVALID_PARAMETER;
        if (EvGetClientFlags(client) & CLIENT_FLAG_FROZEN) {
            if (enable)
                for (LIST_ENTRY* e = enable->Flink; e != enable; e = e->Flink)
                    __atomic_or_fetch(&EvpFilterRefOf(e)->Filter->Flags, EV_FILTER_PENDING, __ATOMIC_RELAXED);
            // Runs after the enable pass, so a filter on both lists ends up unmarked.
            if (disable)
                for (LIST_ENTRY* e = disable->Flink; e != disable; e = e->Flink)
                    __atomic_and_fetch(&EvpFilterRefOf(e)->Filter->Flags, ~EV_FILTER_PENDING, __ATOMIC_RELAXED);
            return STATUS_SUCCESS;
        }
        // Only registered filters may become active (see EvEnableFilterClient).
        if (enable) {
            for (LIST_ENTRY* e = enable->Flink; e != enable;) {
                // Saved first, because moving the entry to the other list overwrites its links.
                LIST_ENTRY* next = e->Flink;
                EvFilterRef* item = EvpFilterRefOf(e);
                if (FindFilterLocked(client, item->Filter->Id) != item->Filter) {
                    // The entry leaves the caller's list, so the observers are not told of a
                    // filter that was not switched. It is freed with the unchanged list after the
                    // lock.
                    RemoveEntryList(e);
                    InsertTailList(&unchanged, e);
                }
                e = next;
            }
        }
        changed = EvpSwitchFilterListsWithoutNotify(enable, disable, &unchanged);
    }
    if (changed) EvpNotifyFilterStateObservers(enable, disable);
    EvFreeFilterList(&unchanged);
    return STATUS_SUCCESS;
}

namespace {

// Freeze (enabling false) and unfreeze: the filters that change go on one
// list under the filter lock and change the active table as one; the
// observers hear of it after the lock.
NTSTATUS SwitchFrozenFilters(EV_CLIENT* client, bool enabling) {
    LIST_ENTRY list, unchanged;
    InitializeListHead(&list);
    InitializeListHead(&unchanged);
    NTSTATUS status = STATUS_SUCCESS;
    bool changed;
    {
        EvExclusiveGuard guard(&client->FilterLock);
        // Changes the flag and gets its old value in one step. Freezing needs it clear and
        // unfreezing needs it set, so the call goes on only when wasFrozen equals enabling.
        // Otherwise the flag already had the wanted value and nothing has changed.
        const bool wasFrozen =
            (enabling ? __atomic_fetch_and(&client->Flags, ~CLIENT_FLAG_FROZEN, __ATOMIC_ACQ_REL)
                      : __atomic_fetch_or(&client->Flags, CLIENT_FLAG_FROZEN, __ATOMIC_ACQ_REL)) &
            CLIENT_FLAG_FROZEN;
        if (wasFrozen != enabling) return STATUS_ALREADY_COMMITTED;
        HashTableEnumContext context;
        HashTableEnumStart(client->Filters, &context);
        while (void* entry = HashTableEnumNext(client->Filters, &context)) {
            EV_FILTER* filter = FilterOfLink(entry);
            // EV_FILTER_PENDING remembers what to bring back. Say filter 1 is active and filter 2
            // is not: freezing marks 1. If 1 is then disabled and 2 enabled, the mark moves from 1
            // to 2, and unfreezing activates only 2.
            if (enabling) {
                if (!(__atomic_fetch_and(&filter->Flags, ~EV_FILTER_PENDING, __ATOMIC_RELAXED) & EV_FILTER_PENDING))
                    continue;
            } else {
                if (!(EvGetFilterFlags(filter) & EV_FILTER_ACTIVE)) continue;
                __atomic_or_fetch(&filter->Flags, EV_FILTER_PENDING, __ATOMIC_RELAXED);
            }
            if (!EvpAppendFilterRef(&list, filter)) status = STATUS_INSUFFICIENT_RESOURCES;
        }
        changed = enabling ? EvpSwitchFilterListsWithoutNotify(&list, nullptr, &unchanged)
                           : EvpSwitchFilterListsWithoutNotify(nullptr, &list, &unchanged);
    }
    if (changed) {
        if (enabling)
            EvpNotifyFilterStateObservers(&list, nullptr);
        else
            EvpNotifyFilterStateObservers(nullptr, &list);
    }
    EvFreeFilterList(&list);
    EvFreeFilterList(&unchanged);
    return status;
}

}  // namespace

NTSTATUS EvFreezeFiltersClient(EV_CLIENT* client) { return SwitchFrozenFilters(client, false); }

NTSTATUS EvUnfreezeFiltersClient(EV_CLIENT* client) { return SwitchFrozenFilters(client, true); }

// Puts the filter in the client's table without activating it, which is left to the enabling
// calls. A permanent filter is accepted only while the client is in the registry.
NTSTATUS EvRegisterFilterClient(EV_CLIENT* client, EV_FILTER* filter) {
    if ((EvGetFilterFlags(filter) & EV_FILTER_PERMANENT) && !(EvGetClientFlags(client) & CLIENT_FLAG_GLOBAL)) {
        LogError("DEXIL: ", "filter flags (0x%X) are invalid!\n", EvGetFilterFlags(filter));
        return STATUS_INVALID_PARAMETER;
    }
    if (filter->Client != client) return STATUS_INVALID_PARAMETER;
    EvExclusiveGuard guard(&client->FilterLock);
    if (EvGetFilterFlags(filter) & EV_FILTER_REGISTERED) return STATUS_UNSUCCESSFUL;
    if (FindFilterLocked(client, filter->Id)) return STATUS_NOT_FOUND;
    // The id has to be set before the insertion because it picks the bucket. Changing it later
    // would make the filter impossible to find.
    filter->Id = client->NextFilterId++;
    HashTableInsert(client->Filters, HashOf(filter->Id), &filter->TableLink);
    __atomic_or_fetch(&filter->Flags, EV_FILTER_REGISTERED, __ATOMIC_RELEASE);
    // This reference belongs to the table and passes to whoever takes the filter out.
    EvReferenceFilter(filter);
    CountPermanentLocked(client, filter, true);
    return STATUS_SUCCESS;
}

// Swaps a registered filter for another under the same id. The new filter must already carry that
// id and the old one's Key, and must not be registered itself.
NTSTATUS EvReplaceFilterClient(EV_CLIENT* client, EV_FILTER* filter) {
    if ((EvGetFilterFlags(filter) & EV_FILTER_PERMANENT) && !(EvGetClientFlags(client) & CLIENT_FLAG_GLOBAL))
        return STATUS_INVALID_PARAMETER;
    if (filter->Client != client || (EvGetFilterFlags(filter) & EV_FILTER_REGISTERED)) return STATUS_INVALID_PARAMETER;
    EV_FILTER* old;
    {
        EvExclusiveGuard guard(&client->FilterLock);
        old = FindFilterLocked(client, filter->Id);
        if (!old || old->Key != filter->Key) return STATUS_NOT_FOUND;
        // Both filters have the same id and so the same bucket; the old one goes first so that a
        // lookup cannot meet two entries for one id.
        HashTableRemove(client->Filters, HashOf(old->Id), &old->TableLink);
        __atomic_and_fetch(&old->Flags, ~EV_FILTER_REGISTERED, __ATOMIC_RELEASE);
        HashTableInsert(client->Filters, HashOf(filter->Id), &filter->TableLink);
        __atomic_or_fetch(&filter->Flags, EV_FILTER_REGISTERED, __ATOMIC_RELEASE);
        CountPermanentLocked(client, old, false);
        CountPermanentLocked(client, filter, true);
        EvReferenceFilter(filter);
        EvpReplaceActiveFilter(old, filter);
    }
    // This is the reference the table held. It kept old alive through the exchange in the active
    // table, and is dropped after the lock because it may be the last.
    EvDereferenceFilter(old);
    return STATUS_SUCCESS;
}

NTSTATUS EvUnregisterFilterClient(EV_CLIENT* client, EV_FILTER* filter) {
    bool deactivated;
    {
        EvExclusiveGuard guard(&client->FilterLock);
        // The pointer is compared and not just the id, so a filter that was replaced or already
        // taken out fails here and the table's reference is not dropped twice.
        if (FindFilterLocked(client, filter->Id) != filter) return STATUS_UNSUCCESSFUL;
        deactivated = RemoveFilterLocked(client, filter);
    }
    if (deactivated) EvpNotifyFilterStateChange(filter, false);
    EvDereferenceFilter(filter);
    return STATUS_SUCCESS;
}

NTSTATUS EvUnregisterTransientFiltersClient(EV_CLIENT* client) {
    RemoveFilters(client, Selection::Transient);
    return STATUS_SUCCESS;
}

NTSTATUS EvUnregisterPermanentFiltersClient(EV_CLIENT* client) {
    RemoveFilters(client, Selection::Permanent);
    return STATUS_SUCCESS;
}

NTSTATUS EvUnregisterAllFiltersClient(EV_CLIENT* client) {
    RemoveFilters(client, Selection::All);
    return STATUS_SUCCESS;
}

NTSTATUS EvOpenFilterClient(EV_CLIENT* client, u32 filterId, EV_FILTER** out) {
    EvSharedGuard guard(&client->FilterLock);
    EV_FILTER* filter = FindFilterLocked(client, filterId);
    if (!filter) return STATUS_NOT_FOUND;
    // Taken under the lock, before anyone who unregisters the filter can drop the table's
    // reference. The caller has to release it.
    EvReferenceFilter(filter);
    *out = filter;
    return STATUS_SUCCESS;
}

// The table is keyed by id, so finding a GUID means going through the filters one by one. Those
// that are not permanent are passed over even when their GUID is equal.
NTSTATUS EvOpenFilterByGuidClient(EV_CLIENT* client, const EV_GUID* guid, EV_FILTER** out) {
    EvSharedGuard guard(&client->FilterLock);
    HashTableEnumContext context;
    HashTableEnumStart(client->Filters, &context);
    while (void* entry = HashTableEnumNext(client->Filters, &context)) {
        EV_FILTER* filter = FilterOfLink(entry);
        if ((EvGetFilterFlags(filter) & EV_FILTER_PERMANENT) && SameGuid(&filter->Guid, guid)) {
            EvReferenceFilter(filter);
            *out = filter;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS EvAttachCollectionClient(EV_CLIENT* client, EV_COLLECTION* collection) {
    EvExclusiveGuard guard(&client->CollectionLock);
    // The flag claims the collection before it is linked. It has to be set and tested in one
    // atomic step, since another client attaching the same collection holds a different lock; just
    // one of the two sees the flag clear.
    if (__atomic_fetch_or(&collection->Flags, EV_COLLECTION_FLAG_ATTACHED, __ATOMIC_ACQ_REL) &
        EV_COLLECTION_FLAG_ATTACHED)
        return STATUS_OBJECT_NAME_COLLISION;
    InsertTailList(&client->Collections, &collection->ClientLinks);
    EvReferenceCollection(collection);
    // Set after linking but still under the exclusive lock, so EvOpenCollectionClient does not see
    // the collection with its former index.
    collection->Index = client->NextCollectionIndex++;
    return STATUS_SUCCESS;
}

NTSTATUS EvOpenCollectionClient(EV_CLIENT* client, s32 index, u32 type, EV_COLLECTION** out) {
    EvSharedGuard guard(&client->CollectionLock);
    for (LIST_ENTRY* e = client->Collections.Flink; e != &client->Collections; e = e->Flink) {
        EV_COLLECTION* c = CONTAINING_RECORD(e, EV_COLLECTION, ClientLinks);
        if (static_cast<s32>(c->Index) != index) continue;
        // Types 0 and 1 accept any collection, while a higher one must equal the collection's own
        // type. An index is handed out once per client, so a mismatch ends the search.
        if (type > 1 && type != c->Type) return STATUS_OBJECT_TYPE_MISMATCH;
        EvReferenceCollection(c);
        *out = c;
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_FOUND;
}

NTSTATUS EvDetachCollectionClient(EV_CLIENT* client, EV_COLLECTION* collection) {
    {
        EvExclusiveGuard guard(&client->CollectionLock);
        EV_COLLECTION* found = nullptr;
        for (LIST_ENTRY* e = client->Collections.Flink; e != &client->Collections; e = e->Flink) {
            EV_COLLECTION* c = CONTAINING_RECORD(e, EV_COLLECTION, ClientLinks);
            if (c->Index == collection->Index) {
                found = c;
                break;
            }
        }
        // Each client counts its own indexes, so a collection attached to another client can have
        // the same one. Comparing the pointers keeps it from being unlinked under the wrong lock.
        if (!(EvGetCollectionFlags(collection) & EV_COLLECTION_FLAG_ATTACHED) || found != collection) return STATUS_NOT_FOUND;
        RemoveEntryList(&collection->ClientLinks);
        InitializeListHead(&collection->ClientLinks);
        __atomic_and_fetch(&collection->Flags, ~EV_COLLECTION_FLAG_ATTACHED, __ATOMIC_RELAXED);
    }
    EvDereferenceCollection(collection);
    return STATUS_SUCCESS;
}

// A nonzero state turns counting on. With 0, EvIncrementStatisticsCounterClient does nothing and
// the counts reached so far stay readable.
void EvSetStatisticsStateClient(EV_CLIENT* client, u8 state) {
    __atomic_exchange_n(&client->StatisticsState, static_cast<u32>(state), __ATOMIC_RELAXED);
}

// The counters are cleared one after another without a lock, so an increment running at the same
// time may remain in one of them.
void EvClearStatisticsClient(EV_CLIENT* client) {
    for (u64& counter : client->Statistics) __atomic_store_n(&counter, 0, __ATOMIC_RELAXED);
}

// Valid indexes are 0 to 2. Others give all ones and not 0, so they are not taken for an empty
// counter.
u64 EvGetStatisticsCounterClient(EV_CLIENT* client, s32 index) {
    if (index < 0 || index > 2) return ~0ull;
    return __atomic_load_n(&client->Statistics[index], __ATOMIC_RELAXED);
}

void EvIncrementStatisticsCounterClient(EV_CLIENT* client, s32 index) {
    if (index < 0 || index > 2 || !__atomic_load_n(&client->StatisticsState, __ATOMIC_RELAXED)) return;
    __atomic_add_fetch(&client->Statistics[index], 1, __ATOMIC_RELAXED);
}

NTSTATUS EvConnectSink(EV_CLIENT* client, EV_SINK* sink) {
    EvpCancelOfflineQueueTimer(&client->Queue);
    EV_SINK* expected = nullptr;
    // The exchange succeeds only while no sink is set, so a second sink is refused and the first
    // one stays.
    if (!__atomic_compare_exchange_n(&client->Sink, &expected, sink, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return STATUS_DUPLICATE_OBJECTID;
    // The guard opens after the pointer is stored, so EvpReferenceClientSink does not get through
    // while the sink is still missing.
    EvpRearmRundown(&client->SinkGuard);
    return STATUS_SUCCESS;
}

void EvDisconnectSink(EV_CLIENT* client) {
    // The guard is run down before the pointer is cleared, so new readers are turned away first.
    // EvConnectSink needs a null pointer, so another sink cannot slip in between.
    EvpRundownAndCheck(&client->SinkGuard);
    __atomic_store_n(&client->Sink, nullptr, __ATOMIC_RELEASE);
    // Without a sink the queue goes into queue mode by itself and its timer is armed.
    // EV_OFFLINE_LOG_NO_AUTO_MODE sets mode 0 and leaves the timer alone.
    if (!(__atomic_load_n(&client->Queue.LogFlags, __ATOMIC_RELAXED) & EV_OFFLINE_LOG_NO_AUTO_MODE)) {
        __atomic_store_n(&client->Queue.Mode, EV_OFFLINE_MODE_QUEUE, __ATOMIC_RELAXED);
        EvpArmOfflineQueueTimer(&client->Queue);
    } else {
        __atomic_store_n(&client->Queue.Mode, 0, __ATOMIC_RELAXED);
    }
}

// The client's guard is held only while the sink's own rundown is taken. That one then holds the
// sink for the caller, who must release it. Null means that no sink is connected or that its
// rundown could not be taken.
EV_SINK* EvpReferenceClientSink(EV_CLIENT* client) {
    if (!AcquireRundown(&client->SinkGuard)) return nullptr;
    EV_SINK* sink = __atomic_load_n(&client->Sink, __ATOMIC_ACQUIRE);
    if (sink && !EvpAcquireSinkRundown(sink)) sink = nullptr;
    ReleaseRundown(&client->SinkGuard, 1);
    return sink;
}

NTSTATUS EvpInitClients() {
    EvpInitLock(&gClients.Lock);
    InitializeListHead(&gClients.List);
    gClients.Rundown = {};
    gClients.State = kStateSetUp;
    // A missing cache fails every creation cleanly with no memory.
    gClients.Cache = ZrCreateObjectCache("tag_evclient", sizeof(EV_CLIENT), 16);
    if (gClients.Cache) gClients.State |= kStateCache;
    return STATUS_SUCCESS;
}

void EvpUninitClients() {
    if (!(gClients.State & kStateSetUp)) return;
    // New creations are turned away first, or clients could keep coming while the wait below is
    // running. A second call returns at the test above.
    __atomic_and_fetch(&gClients.State, ~kStateSetUp, __ATOMIC_RELAXED);
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    {
        EvExclusiveGuard guard(&gClients.Lock);
        while (!IsListEmpty(&gClients.List)) {
            EV_CLIENT* c = CONTAINING_RECORD(RemoveHeadList(&gClients.List), EV_CLIENT, RegistryLinks);
            // With the flag cleared under the lock, a concurrent EvUnregisterClient fails instead
            // of dropping the registry's reference a second time.
            __atomic_and_fetch(&c->Flags, ~CLIENT_FLAG_GLOBAL, __ATOMIC_RELAXED);
            InsertTailList(&taken, &c->RegistryLinks);
        }
    }
    while (!IsListEmpty(&taken)) {
        EV_CLIENT* c = CONTAINING_RECORD(RemoveHeadList(&taken), EV_CLIENT, RegistryLinks);
        InitializeListHead(&c->RegistryLinks);
        EvpCancelOfflineQueueTimer(&c->Queue);
        // Drops the registry's reference outside the lock. A client that is still referenced
        // elsewhere lives on without being registered.
        EvDereferenceClient(c);
    }
    // Waits also for clients that were never registered. Each gives its memory back to the cache
    // before it releases the rundown, so the cache can be destroyed only after this.
    WaitForRundown(&gClients.Rundown);
    ZrDestroyObjectCache(gClients.Cache);
    gClients.Cache = nullptr;
    EvpDeleteLock(&gClients.Lock);
    gClients.State = 0;
}
