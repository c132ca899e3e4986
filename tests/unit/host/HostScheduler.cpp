/*
 * Runs the runtime's sleeping, waking and timers on real threads. A sleeper blocks in a futex on
 * the state word inside its fake task, and a waker clears that word and then wakes the futex.
 * Timers live in one shared wheel whose own thread calls their expiry routines. Sleeps, timers and
 * the published tick counter all use the NowTicks millisecond clock, so their values can be
 * compared. InstallSchedulerImports must run before the runtime uses any of these imports.
 */
#include "host/HostScheduler.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "runtime/CpuState.h"
#include "runtime/Imports.h"

using hobix::HostCurrentTask;
using hobix::HostIrqRestore;
using hobix::HostIrqSave;

namespace {

std::atomic<u64> gSleeps{0};

constexpr size_t kStateOffset = 0x40;  // host/KernelConstants.S
u32* StateWord(void* task) { return reinterpret_cast<u32*>(static_cast<unsigned char*>(task) + kStateOffset); }

u64 NowTicks() {
    using namespace std::chrono;
    return static_cast<u64>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The kernel's tick counter: code reads it as a variable.
u64 gJiffies;
std::once_flag gTickerOnce;

void StartTicker() {
    std::call_once(gTickerOnce, [] {
        // Stored before the thread starts, so the counter is already valid when StartTicker
        // returns.
        __atomic_store_n(&gJiffies, NowTicks(), __ATOMIC_RELAXED);
        std::thread([] {
            for (;;) {
                __atomic_store_n(&gJiffies, NowTicks(), __ATOMIC_RELAXED);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }).detach();
    });
}

// The caller marks its task as sleeping before the call; a state word of 0 means already woken and
// returns at once. The result is the number of ticks left, so a wake 200 ticks into a timeout of
// 1500 returns 1300, and expiry returns 0. The largest long means no deadline and is handed back
// unchanged.
long FakeScheduleTimeout(long timeout) {
    u32* word = StateWord(HostCurrentTask());
    const bool forever = timeout == 0x7FFFFFFFFFFFFFFFl;
    const u64 deadline = forever ? 0 : NowTicks() + static_cast<u64>(timeout);
    gSleeps++;
    for (;;) {
        const u32 state = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        if (state == 0) break;
        timespec wait{};
        timespec* waitp = nullptr;
        if (!forever) {
            const u64 now = NowTicks();
            if (now >= deadline) {
                // On timeout nobody else has cleared the state, so the sleeper marks itself
                // running again.
                __atomic_store_n(word, 0, __ATOMIC_RELEASE);
                return 0;
            }
            const u64 ms = deadline - now;
            // 1500 ms left becomes 1 second and 500000000 nanoseconds.
            wait.tv_sec = static_cast<time_t>(ms / 1000);
            wait.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
            waitp = &wait;
        }
        // The futex sleeps only if the word still equals state, so a wake landing after the load
        // above is not lost. Early or spurious returns just go round the loop again.
        syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, state, waitp, nullptr, 0);
    }
    if (forever) return timeout;
    const u64 now = NowTicks();
    return now >= deadline ? 0 : static_cast<long>(deadline - now);
}

int FakeWakeUpProcess(void* task) {
    u32* word = StateWord(task);
    // The exchange lets a single waker see the nonzero state; later ones get 0 and report that
    // nothing was woken.
    if (__atomic_exchange_n(word, 0, __ATOMIC_ACQ_REL) == 0) return 0;
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    return 1;
}

// Rounds up, so a nonzero wait never shrinks to zero ticks: 1 ns gives 1 tick, and 0 ns gives 0.
unsigned long FakeNsecsToJiffies(u64 ns) { return static_cast<unsigned long>((ns + host::kNsPerTick - 1) / host::kNsPerTick); }

// Timers: one thread fires them in expiry order.
struct FakeTimer {
    void (*expiry)(void*);
};

// pending orders timers by expiry and armed maps each timer to its key there, so both must change
// together under lock. running names the timer whose routine is executing, which is in neither map
// unless it was armed again.
struct TimerWheel {
    std::mutex lock;
    std::condition_variable changed;
    std::multimap<u64, void*> pending;
    std::map<void*, u64> armed;
    void* running = nullptr;
    std::condition_variable idle;
    bool started = false;

    void Run() {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            if (pending.empty()) {
                changed.wait(guard);
                continue;
            }
            auto first = pending.begin();
            const u64 now = NowTicks();
            if (first->first > now) {
                changed.wait_for(guard, std::chrono::milliseconds(first->first - now));
                continue;
            }
            void* timer = first->second;
            pending.erase(first);
            armed.erase(timer);
            running = timer;
            // The lock is dropped during the routine so that it can arm timers itself;
            // FakeModTimer takes the same lock.
            guard.unlock();
            // Kernel timers run with interrupts off.
            const unsigned long flags = HostIrqSave();
            reinterpret_cast<FakeTimer*>(timer)->expiry(timer);
            HostIrqRestore(flags);
            guard.lock();
            running = nullptr;
            idle.notify_all();
        }
    }
    void Remove(void* timer) {
        auto it = armed.find(timer);
        if (it == armed.end()) return;
        // Several timers may share an expiry tick, so the entry is picked by pointer within that
        // key's range.
        auto range = pending.equal_range(it->second);
        for (auto p = range.first; p != range.second; ++p) {
            if (p->second == timer) {
                pending.erase(p);
                break;
            }
        }
        armed.erase(it);
    }
};

TimerWheel& Wheel() {
    // Never deleted, because the detached thread keeps using it until the process exits.
    static TimerWheel* wheel = [] {
        auto* w = new TimerWheel;
        std::thread([w] { w->Run(); }).detach();
        return w;
    }();
    return *wheel;
}

int FakeModTimer(void* timer, unsigned long expires) {
    TimerWheel& w = Wheel();
    std::lock_guard<std::mutex> guard(w.lock);
    const bool wasArmed = w.armed.count(timer) != 0;
    w.Remove(timer);
    w.pending.emplace(expires, timer);
    w.armed[timer] = expires;
    // The new expiry may be earlier than the one the thread is waiting for, so it must look again.
    w.changed.notify_all();
    return wasArmed;
}

int FakeTimerDeleteSync(void* timer) {
    TimerWheel& w = Wheel();
    std::unique_lock<std::mutex> guard(w.lock);
    const bool wasArmed = w.armed.count(timer) != 0;
    w.Remove(timer);
    // Waits out a routine already in progress, so the caller may free the timer afterwards.
    // Calling this from the timer's own routine would wait forever.
    w.idle.wait(guard, [&] { return w.running != timer; });
    return wasArmed;
}

void FakeGenerateRandomUuid(u8* out) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int i = 0; i < 16; ++i) out[i] = static_cast<u8>(random());
    // Sets the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF
    // in byte 8 becomes 0xBF.
    out[6] = static_cast<u8>((out[6] & 0x0F) | 0x40);
    out[8] = static_cast<u8>((out[8] & 0x3F) | 0x80);
}

}  // namespace


extern "C" void HobixInitTimer(void* timer, void (*expiry)(void* timer), u32) {
    // The routine's pointer is kept at the very start of the timer's own memory, where the wheel
    // reads it back.
    reinterpret_cast<FakeTimer*>(timer)->expiry = expiry;
}

namespace host {

bool TaskPreparedToSleep(void* task) { return __atomic_load_n(StateWord(task), __ATOMIC_ACQUIRE) != 0; }

void InstallSchedulerImports() {
    using namespace hobix;
    StartTicker();
    BaseImportTable[kBaseScheduleTimeout] = reinterpret_cast<uptr>(FakeScheduleTimeout);
    // This entry holds the address of a variable, not of a function.
    BaseImportTable[kBaseJiffies] = reinterpret_cast<uptr>(&gJiffies);
    BaseImportTable[kBaseNsecsToJiffies] = reinterpret_cast<uptr>(FakeNsecsToJiffies);
    BaseImportTable[kBaseGenerateUuid] = reinterpret_cast<uptr>(FakeGenerateRandomUuid);
    KernelImportTable[kKWakeUpProcess] = reinterpret_cast<uptr>(FakeWakeUpProcess);
    KernelImportTable[kKModTimer] = reinterpret_cast<uptr>(FakeModTimer);
    KernelImportTable[kKTimerDeleteSync] = reinterpret_cast<uptr>(FakeTimerDeleteSync);
}

u64 SleepCount() { return gSleeps.load(); }

}  // namespace host
