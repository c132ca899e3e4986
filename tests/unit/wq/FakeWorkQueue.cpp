/*
 * Executes work items on a single std::thread behind the Wq functions, so code that queues work
 * runs in a host process. Queueing inserts an item under one mutex, the worker's loop takes it out
 * and calls its routine, and one condition variable signals each change to the worker and to
 * draining callers alike. All state hangs off one global pointer that is used unchecked, so
 * starting must come before any queueing, holding or draining, and stopping must come last.
 */
#include "wq/FakeWorkQueue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "dexil/workqueue/WorkQueue.h"

namespace {

struct FakeQueue {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<WQ_ITEM*> items;
    std::set<WQ_ITEM*> waiting;  // queued and not yet started
    bool hold = false;
    bool stop = false;
    bool running = false;
    u64 queued = 0;
    u64 doubleQueued = 0;
    std::thread worker;

    void Run() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            changed.wait(guard, [&] { return stop || (!hold && !items.empty()); });
            if (stop && items.empty()) return;
            if (hold) continue;
            WQ_ITEM* item = items.front();
            items.pop_front();
            // Leaving the waiting set before the routine starts lets a routine queue its own item
            // again without it counting as a double queue.
            waiting.erase(item);
            running = true;
            // The routine runs unlocked because it may queue further work, which takes this same
            // mutex. Afterwards the item is not touched again, so the routine may free it.
            guard.unlock();
            item->Routine(item, item->Context);
            guard.lock();
            running = false;
            changed.notify_all();
        }
    }
};

FakeQueue* gQueue;

}  // namespace

WQ_ITEM* WqAllocateWorkItem() { return new WQ_ITEM{}; }
void WqFreeWorkItem(WQ_ITEM* item) { delete item; }

NTSTATUS WqCreateCtrlHandle(void** ctrlHandle) {
    *ctrlHandle = new RundownRef{};
    return 0;
}

void WqCloseCtrlHandle(void* ctrlHandle) {
    if (!ctrlHandle) return;
    host::DrainFakeWorkQueue();
    delete static_cast<RundownRef*>(ctrlHandle);
}

NTSTATUS WqQueueWorkItem(WQ_ITEM* item, void* ctrlHandle, WQ_ROUTINE routine, s32 queueType, void* context) {
    if (!ctrlHandle) return static_cast<NTSTATUS>(0xC000000Du);
    std::lock_guard<std::mutex> guard(gQueue->lock);
    item->Routine = routine;
    item->Context = context;
    item->CtrlHandle = static_cast<RundownRef*>(ctrlHandle);
    gQueue->queued++;
    // The insert fails when the item still waits; it is counted but not pushed, so the routine
    // runs once.
    if (!gQueue->waiting.insert(item).second) {
        gQueue->doubleQueued++;
        return 0;
    }
    gQueue->items.push_back(item);
    gQueue->changed.notify_all();
    return 0;
}

namespace host {

void StartFakeWorkQueue() {
    gQueue = new FakeQueue;
    gQueue->worker = std::thread([] { gQueue->Run(); });
}

void StopFakeWorkQueue() {
    {
        std::lock_guard<std::mutex> guard(gQueue->lock);
        gQueue->stop = true;
        // Held items must be let go here, because the worker exits only when the deque is empty.
        gQueue->hold = false;
        gQueue->changed.notify_all();
    }
    gQueue->worker.join();
    delete gQueue;
    gQueue = nullptr;
}

void HoldFakeWorkQueue(bool hold) {
    std::lock_guard<std::mutex> guard(gQueue->lock);
    gQueue->hold = hold;
    gQueue->changed.notify_all();
}

u64 FakeQueuedItems() {
    std::lock_guard<std::mutex> guard(gQueue->lock);
    return gQueue->queued;
}

u64 FakeDoubleQueued() {
    std::lock_guard<std::mutex> guard(gQueue->lock);
    return gQueue->doubleQueued;
}

void DrainFakeWorkQueue() {
    std::unique_lock<std::mutex> guard(gQueue->lock);
    // An empty deque is not enough: the last item is popped before its routine runs. Calling this
    // from a routine would therefore never return.
    gQueue->changed.wait(guard, [] { return gQueue->items.empty() && !gQueue->running; });
}

}  // namespace host
