// Test-only fault points (compiled into the test artefact alone).
#include "FaultInjection.h"

#include <new>
#include <stdexcept>

#include "AtExit.h"
#include "Exceptions.h"
#include "Imports.h"
#include "Log.h"
#include "UserCopy.h"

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

}  // namespace

void InjectLoadFaults() {
    switch (static_cast<Fault>(gazo_test_fault)) {
    case Fault::kLoadGazoException:
        throw GazoException("injected load failure", static_cast<s32>(0xC0000022));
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
    default:
        break;
    }
}

}  // namespace hobix
