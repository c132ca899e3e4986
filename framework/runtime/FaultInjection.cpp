// Test-only fault points (compiled into the test artefact alone).
#include "FaultInjection.h"

#include <new>
#include <stdexcept>

#include "AtExit.h"
#include "Exceptions.h"
#include "Imports.h"
#include "KernelConstants.h"
#include "Log.h"
#include "Memory.h"
#include "NtStatus.h"
#include "UserCopy.h"
#include "cxxrt/CxxRuntime.h"

extern "C" int gazo_test_fault;

namespace hobix {

namespace {

// Records the order in which the at-exit test handlers ran.
constexpr u32 kOrderSlots = kAtExitCapacity;
u32 gRunOrder[kOrderSlots];
u32 gRunCount;
u32 gRegistered;

void RecordRun(void* argument) {
    const u32 index = static_cast<u32>(reinterpret_cast<uptr>(argument));
    if (gRunCount < kOrderSlots) gRunOrder[gRunCount] = index;
    ++gRunCount;
    // The first registered test handler runs last: check the whole order then.
    if (index == 0) {
        bool reversed = gRunCount == gRegistered;
        for (u32 i = 0; reversed && i < gRunCount; ++i) reversed = gRunOrder[i] == gRegistered - 1 - i;
        LogInfo("", "test: at-exit handlers ran %u of %u, reverse order %s\n", gRunCount, gRegistered,
                reversed ? "ok" : "BROKEN");
    }
}

void NeverRun(void*) { LogError("", "test: overflowing at-exit handler ran\n"); }

void FillAtExitTable() {
    while (RegisterAtExit(RecordRun, reinterpret_cast<void*>(static_cast<uptr>(gRegistered)), nullptr) == 0)
        ++gRegistered;
    const int overflow = RegisterAtExit(NeverRun, nullptr, nullptr);
    LogInfo("", "test: at-exit table full after %u test handlers, next registration returned %d\n", gRegistered,
            overflow);
}

// Kernel threads that throw and catch at the same time: each must see only
// its own exceptions.
constexpr int kStressThreads = 8;
constexpr int kStressRounds = 2000;
int gStressFailures;
int gStressDone;

int ThrowingThread(void* argument) {
    typedef bool (*ShouldStopFn)();
    typedef long (*ScheduleTimeoutFn)(long);
    const int id = static_cast<int>(reinterpret_cast<uptr>(argument));
    {
        CxxEntryScope scope;
        for (int round = 0; round < kStressRounds; ++round) {
            const s32 code = -(100 + id);
            try {
                try {
                    throw GazoException("stress", code);
                } catch (const GazoException& inner) {
                    if (inner.code() != code) __atomic_add_fetch(&gStressFailures, 1, __ATOMIC_RELAXED);
                    throw;  // rethrow the same object to the outer handler
                }
            } catch (const GazoException& outer) {
                if (outer.code() != code) __atomic_add_fetch(&gStressFailures, 1, __ATOMIC_RELAXED);
            } catch (...) {
                __atomic_add_fetch(&gStressFailures, 1, __ATOMIC_RELAXED);
            }
        }
    }
    __atomic_add_fetch(&gStressDone, 1, __ATOMIC_RELEASE);
    // A kernel thread may not return before kthread_stop() is called for it.
    while (!KernelFn<ShouldStopFn>(kKKthreadShouldStop)()) BaseFn<ScheduleTimeoutFn>(kBaseScheduleTimeout)(1);
    return 0;
}

void ThrowStress() {
    typedef void* (*CreateFn)(int (*)(void*), void*, int, const char*, ...);
    typedef int (*WakeFn)(void*);
    typedef int (*StopFn)(void*);
    typedef long (*ScheduleTimeoutFn)(long);
    void* threads[kStressThreads] = {};
    int started = 0;
    for (int i = 0; i < kStressThreads; ++i) {
        void* task = KernelFn<CreateFn>(kKKthreadCreate)(ThrowingThread, reinterpret_cast<void*>(static_cast<uptr>(i)),
                                                         -1, "gazo_throw%d", i);
        if (reinterpret_cast<uptr>(task) >= static_cast<uptr>(-4095)) break;
        threads[started++] = task;
        KernelFn<WakeFn>(kKWakeUpProcess)(task);
    }
    while (__atomic_load_n(&gStressDone, __ATOMIC_ACQUIRE) < started)
        BaseFn<ScheduleTimeoutFn>(kBaseScheduleTimeout)(1);
    for (int i = 0; i < started; ++i) KernelFn<StopFn>(kKKthreadStop)(threads[i]);
    LogInfo("", "test: throw stress: %d threads x %d rounds, %d failures\n", started, kStressRounds, gStressFailures);
}

// What a global object's constructor leaves for its destructor: a counted
// block, released by an at-exit handler, so that a failed load that skips the
// handlers leaves the block (and its log line) missing and one that runs them
// is checked by the leak check.
void* gConstructorBlock;

void ReleaseConstructorBlock(void*) {
    MemFree(gConstructorBlock);
    gConstructorBlock = nullptr;
    LogInfo("", "test: at-exit handler released the constructors' block\n");
}

// The debug lane's proof that its address sanitizer reports our own faults:
// the block is a size the slab rounds up, so on kernels without KASAN the byte
// lands in the object's unused tail.
void WriteOnePastBlock() {
    constexpr u64 kBlockSize = 24;
    u8* volatile block = static_cast<u8*>(MemAlloc(kBlockSize));
    if (!block) return;
    block[kBlockSize] = 0x5a;
    LogInfo("", "test: wrote one byte past a %llu-byte block\n", kBlockSize);
    MemFree(block);
}

// The same for the leak detector: straight from the kernel's allocator, so
// that the module's own leak check (which would stop the kernel) never sees it.
void LoseBlock() {
    typedef void* (*KmallocFn)(u64 size, u32 flags);
    void* block = KernelFn<KmallocFn>(kKKmalloc)(24, static_cast<u32>(KCONST(GfpKernel)));
    LogInfo("", "test: lost a block (%s)\n", block ? "allocated" : "allocation failed");
}

}  // namespace

void InjectConstructorFaults() {
    switch (static_cast<Fault>(gazo_test_fault)) {
    case Fault::kMountOffsetNotFound:
    case Fault::kMissingKlpEnablePatch:
        gConstructorBlock = MemAlloc(64);
        if (gConstructorBlock) RegisterAtExit(ReleaseConstructorBlock, nullptr, nullptr);
        break;
    default:
        break;
    }
}

void InjectLoadFaults() {
    switch (static_cast<Fault>(gazo_test_fault)) {
    case Fault::kLoadGazoException:
        throw GazoException("injected load failure", STATUS_ACCESS_DENIED);
    case Fault::kLoadBadAlloc:
        throw std::bad_alloc();
    case Fault::kLoadStdException:
        throw std::logic_error("injected logic error");
    case Fault::kLoadInitFuncError:
        throw InitFuncError("injected init failure", kErrSetMemory);
    case Fault::kLoadResolveNotFound:
        ResolveImport(true, "gazo_test_missing_late_import");
        break;
    case Fault::kAtExitOverflow:
        FillAtExitTable();
        break;
    case Fault::kUserCopyKernelAddress: {
        // A kernel address where a user pointer belongs must be refused.
        u8 buffer[16];
        CopyFromUserMemoryOrThrow(buffer, &cInfo, sizeof(buffer));
        break;
    }
    case Fault::kThrowStress:
        ThrowStress();
        break;
    case Fault::kHeapWriteOverflow:
        WriteOnePastBlock();
        break;
    case Fault::kLostBlock:
        LoseBlock();
        break;
    default:
        break;
    }
}

}  // namespace hobix
