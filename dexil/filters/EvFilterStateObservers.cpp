/*
 * Keeps the observers in a counted array that is not edited once published. A change builds a new
 * array under the exclusive lock, swaps it in and drops the old one after unlocking; a
 * notification references the array under the shared lock and makes its calls without it. An array
 * holds a rundown reference on the observers it lists until it is destroyed, which lets
 * unregistration wait for old arrays before it frees an observer. Initialization must come first,
 * as it sets up the lock and the state bits.
 */
#include "EvFilterStateObservers.h"

#include "../ZrObjectCache.h"
#include "../events/EvConnection.h"
#include "../events/EvLocks.h"
#include "runtime/Memory.h"
#include "runtime/NtStatus.h"

namespace {

constexpr u32 kStateSetUp = 0x1;
// Separate from kStateSetUp because a failed cache still leaves a working lock: notifications then
// find no array, and registration reports no memory.
constexpr u32 kStateCache = 0x2;

struct EvObserverArray {
    // Must stay first: the destroy callback casts the header pointer back to the array.
    ObjectHeader Header;
    u32 Count;
    EV_FILTER_STATE_OBSERVER* Observers[1];  // Count entries
};

struct EvObserverRegistry {
    ZR_OBJECT_CACHE* Cache;
    PushLock Lock;  // serialises changes; readers hold it only to reference
    EvObserverArray* Current;
    u32 State;
};
EvObserverRegistry gObservers;

u32 EvpDestroyObserverArray(ObjectHeader* header) {
    auto* array = reinterpret_cast<EvObserverArray*>(header);
    for (u32 i = 0; i < array->Count; ++i) ReleaseRundown(&array->Observers[i]->Rundown, 1);
    hobix::MemFree(array);
    return 0;
}

// A new array of the current observers except skip, plus extra; each
// listed observer gains a rundown reference.
EvObserverArray* BuildArrayLocked(EV_FILTER_STATE_OBSERVER* skip, EV_FILTER_STATE_OBSERVER* extra) {
    EvObserverArray* current = gObservers.Current;
    // With 3 observers, adding one gives 4 and skipping one gives 2; skip must be in the current
    // array. NULL is returned both for a count of 0 and for no memory, so callers must rule out
    // the first to read it as a failure.
    u32 count = (current ? current->Count : 0) + (extra ? 1 : 0) - (skip ? 1 : 0);
    if (count == 0) return nullptr;
    // Measured from the offset of Observers, because the struct already contains one slot that
    // sizeof would count twice.
    u64 size = __builtin_offsetof(EvObserverArray, Observers) + static_cast<u64>(count) * sizeof(void*);
    auto* array = static_cast<EvObserverArray*>(hobix::MemAlloc(size));
    if (!array) return nullptr;
    array->Header = {EV_OBSERVER_ARRAY_TYPE, 1, nullptr, EvpDestroyObserverArray};
    array->Count = 0;
    for (u32 i = 0; current && i < current->Count; ++i) {
        EV_FILTER_STATE_OBSERVER* observer = current->Observers[i];
        if (observer == skip) continue;
        // Listed in the current array, so its rundown has not begun.
        AcquireRundown(&observer->Rundown);
        array->Observers[array->Count++] = observer;
    }
    if (extra) {
        AcquireRundown(&extra->Rundown);
        array->Observers[array->Count++] = extra;
    }
    return array;
}

// The callback alone identifies an observer, so the same function with another context counts as a
// duplicate.
EV_FILTER_STATE_OBSERVER* FindLocked(EV_FILTER_STATE_CALLBACK callback) {
    EvObserverArray* current = gObservers.Current;
    for (u32 i = 0; current && i < current->Count; ++i)
        if (current->Observers[i]->Callback == callback) return current->Observers[i];
    return nullptr;
}

EvObserverArray* PublishLocked(EvObserverArray* array) {
    return __atomic_exchange_n(&gObservers.Current, array, __ATOMIC_ACQ_REL);
}

}  // namespace

NTSTATUS EvRegisterFilterStateObserver(EV_FILTER_STATE_CALLBACK callback, void* context) {
    if (!(gObservers.State & kStateCache)) return STATUS_INSUFFICIENT_RESOURCES;
    EvObserverArray* old;
    {
        EvExclusiveGuard guard(&gObservers.Lock);
        if (FindLocked(callback)) return STATUS_DUPLICATE_OBJECTID;
        auto* observer = static_cast<EV_FILTER_STATE_OBSERVER*>(ZrAllocateFromCache(gObservers.Cache, false));
        if (!observer) return STATUS_INSUFFICIENT_RESOURCES;
        __builtin_memset(observer, 0, sizeof(*observer));
        observer->Callback = callback;
        observer->Context = context;
        EvObserverArray* array = BuildArrayLocked(nullptr, observer);
        if (!array) {
            // The array failed before any rundown was acquired and nothing was published, so the
            // observer can be freed without waiting.
            ZrFreeToCache(gObservers.Cache, observer);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        old = PublishLocked(array);
    }
    if (old) DereferenceObject(&old->Header);
    return STATUS_SUCCESS;
}

// Must not be called from inside the observer's own callback: the running notification holds the
// array that the wait below needs destroyed.
NTSTATUS EvUnregisterFilterStateObserver(EV_FILTER_STATE_CALLBACK callback) {
    EV_FILTER_STATE_OBSERVER* observer;
    EvObserverArray* old;
    {
        EvExclusiveGuard guard(&gObservers.Lock);
        observer = FindLocked(callback);
        if (!observer) return STATUS_NOT_FOUND;
        EvObserverArray* array = nullptr;
        // The observer was found, so Current is not NULL. Removing the last one publishes NULL
        // instead of an empty array, and a NULL from BuildArrayLocked can then only mean no
        // memory.
        if (gObservers.Current->Count > 1) {
            array = BuildArrayLocked(observer, nullptr);
            if (!array) return STATUS_INSUFFICIENT_RESOURCES;
        }
        old = PublishLocked(array);
    }
    // Must come before the wait: the old array holds a rundown reference on the observer that only
    // its destruction returns, so waiting first would never end.
    DereferenceObject(&old->Header);
    // Notifications that took the old array hold it until their calls end.
    EvpRundownAndCheck(&observer->Rundown);
    ZrFreeToCache(gObservers.Cache, observer);
    return STATUS_SUCCESS;
}

void EvpNotifyFilterStateObservers(LIST_ENTRY* enabled, LIST_ENTRY* disabled) {
    if (!(gObservers.State & kStateSetUp)) return;
    EvObserverArray* array;
    {
        EvSharedGuard guard(&gObservers.Lock);
        // Load and reference both happen under the lock. Otherwise a change could swap the array
        // out and destroy it between the two.
        array = __atomic_load_n(&gObservers.Current, __ATOMIC_ACQUIRE);
        if (!array) return;
        ReferenceObject(&array->Header);
    }
    for (u32 i = 0; i < array->Count; ++i) array->Observers[i]->Callback(array->Observers[i]->Context, enabled, disabled);
    DereferenceObject(&array->Header);
}

void EvpNotifyFilterStateChange(EV_FILTER* filter, bool enabled) {
    // A list of one on the stack; the caller's reference keeps the filter.
    EvFilterRef item = {};
    item.Filter = filter;
    item.BitCount = EV_FILTER_REF_BITS;
    item.Bitmap = item.Bits;
    LIST_ENTRY list;
    InitializeListHead(&list);
    InsertTailList(&list, &item.Links);
    if (enabled) EvpNotifyFilterStateObservers(&list, nullptr);
    else EvpNotifyFilterStateObservers(nullptr, &list);
}

NTSTATUS EvpInitFilterStateObservers() {
    EvpInitLock(&gObservers.Lock);
    gObservers.Current = nullptr;
    gObservers.State = kStateSetUp;
    gObservers.Cache = ZrCreateObjectCache("tag_filter_state_observer", sizeof(EV_FILTER_STATE_OBSERVER), 16);
    if (gObservers.Cache) gObservers.State |= kStateCache;
    return STATUS_SUCCESS;
}

void EvpUninitFilterStateObservers() {
    if (!(gObservers.State & kStateSetUp)) return;
    // Observers still registered are the owners' leak; their array goes.
    EvObserverArray* array = PublishLocked(nullptr);
    // Goes before the cache, because destroying the array touches the rundowns inside the
    // observers, which are cache memory.
    if (array) DereferenceObject(&array->Header);
    if (gObservers.State & kStateCache) ZrDestroyObjectCache(gObservers.Cache);
    gObservers.Cache = nullptr;
    EvpDeleteLock(&gObservers.Lock);
    gObservers.State = 0;
}
