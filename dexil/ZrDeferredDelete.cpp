#include "ZrDeferredDelete.h"

#include "runtime/NtStatus.h"
#include "runtime/BugCheck.h"
#include "workqueue/WorkQueue.h"

namespace {

// 0: empty and no drain; 1: a drain runs and nothing arrived since; else the
// newest pending object, its chain ending at 0 or at 1.
constexpr uptr kDrainMarker = 1;

uptr gPendingHead;
WQ_ITEM* gDrainItem;
void* gDrainHandle;

}  // namespace

u32 ZrDereferenceObjectDeferDelete(ObjectHeader* object) {
    const u32 previous = __atomic_fetch_sub(&object->ReferenceCount, 1, __ATOMIC_ACQ_REL);
    if (previous == 0) hobix::BugCheck(hobix::kBugLibraryContract, 19, reinterpret_cast<u64>(object));
    if (previous == 1) ZrDeferDelete(object);
    return previous;
}

void ZrDeferDelete(ObjectHeader* object) {
    uptr head = __atomic_load_n(&gPendingHead, __ATOMIC_RELAXED);
    do {
        object->DeferredLink = reinterpret_cast<ObjectHeader*>(head);
    } while (!__atomic_compare_exchange_n(&gPendingHead, &head, reinterpret_cast<uptr>(object), true,
                                          __ATOMIC_ACQ_REL, __ATOMIC_RELAXED));
    // Only the push onto an idle, empty list starts a drain; the acquire
    // above orders the reuse of the work item after the last drain's end.
    if (head == 0) WqQueueWorkItem(gDrainItem, gDrainHandle, ZrDeferredDeleteWorker, 0, nullptr);
}

void ZrDeferredDeleteWorker(WQ_ITEM*, void*) {
    for (;;) {
        uptr chain = __atomic_exchange_n(&gPendingHead, kDrainMarker, __ATOMIC_ACQUIRE);
        while (chain > kDrainMarker) {
            ObjectHeader* object = reinterpret_cast<ObjectHeader*>(chain);
            chain = reinterpret_cast<uptr>(object->DeferredLink);
            object->Destroy(object);
        }
        uptr expected = kDrainMarker;
        if (__atomic_compare_exchange_n(&gPendingHead, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
    }
}

NTSTATUS ZrDeferredDeleteInitialize() {
    gDrainItem = WqAllocateWorkItem();
    if (!gDrainItem) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = WqCreateCtrlHandle(&gDrainHandle);
    if (status < 0) {
        WqFreeWorkItem(gDrainItem);
        gDrainItem = nullptr;
        gDrainHandle = nullptr;
    }
    return status;
}

void ZrDeferredDeleteUninitialize() {
    WqCloseCtrlHandle(gDrainHandle);
    gDrainHandle = nullptr;
    if (gDrainItem) WqFreeWorkItem(gDrainItem);
    gDrainItem = nullptr;
}
