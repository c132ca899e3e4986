// Start-up and teardown of the dexil library as one unit, each step's bit set
// before it runs so that teardown undoes exactly what was begun.
#include "DexilInitialize.h"

#include "ZrDeferredDelete.h"
#include "events/EvEventCore.h"
#include "runtime/NtStatus.h"
#include "process/HandleTable.h"
#include "process/PstStartup.h"
#include "runtime/DebugCounters.h"
#include "runtime/Exceptions.h"
#include "runtime/FaultInjection.h"
#include "runtime/Log.h"
#include "runtime/StatusConversion.h"
#include "workqueue/WorkQueue.h"

namespace {

constexpr u64 kWqp = 0x1;
constexpr u64 kEvpEventProcessing = 0x2;
constexpr u64 kHtbp = 0x4;
constexpr u64 kPstp = 0x8;
constexpr u64 kEvp = 0x10;

hobix::DebugCounters& Counters() { return hobix::DebugCounters::Instance(); }

bool Started(u64 bit) { return (Counters().GetDexilInitBits() & bit) != 0; }
void Clear(u64 bit) { Counters().ClearDexilInitBits(&bit); }

// Test artefact only: the selected step fails with no memory after it ran
// (so that its own undoing is exercised too). The event-processing step's
// fault point sits inside the step, at one of its sub-steps.
bool InjectedFailure(u64 bit) {
    using hobix::Fault;
    using hobix::FaultSelected;
    return (bit == kWqp && FaultSelected(Fault::kDexilWqpFails)) ||
           (bit == kHtbp && FaultSelected(Fault::kDexilHtbpFails)) ||
           (bit == kPstp && FaultSelected(Fault::kDexilPstpFails)) ||
           (bit == kEvp && FaultSelected(Fault::kDexilEvpFails));
}

void RunStep(u64 bit, const char* name, NTSTATUS (*step)()) {
    Counters().SetDexilInitBits(&bit);
    NTSTATUS status = step();
    if (NT_SUCCESS(status) && InjectedFailure(bit)) status = STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) return;
    LogError("dexil: ", "Can't initialize subsystem <%s> with error 0x%08lx\n", name, static_cast<unsigned long>(static_cast<u32>(status)));
    throw hobix::GazoException("dexil init failed", hobix::StatusToErrorCode(static_cast<u32>(status)));
}

}  // namespace

void DexilInitialize() {
    RunStep(kWqp, "Wqp", WqpInitialize);
    RunStep(kEvpEventProcessing, "EvpEventProcessing", EvpInitEventCore);
    RunStep(kHtbp, "Htbp", HtbpInitialize);
    RunStep(kPstp, "Pstp", PstpInitialize);
    RunStep(kEvp, "Evp", ZrDeferredDeleteInitialize);
}

void DexilUninitialize() {
    if (Counters().GetDexilInitBits() == 0) return;
    if (Started(kPstp)) PstpUninitializeFirstPhase();
    if (Started(kEvpEventProcessing)) {
        EvpUninitEventCore();
        Clear(kEvpEventProcessing);
    }
    if (Started(kHtbp)) {
        HtbpUninitialize();
        Clear(kHtbp);
    }
    if (Started(kEvp)) {
        ZrDeferredDeleteUninitialize();
        Clear(kEvp);
    }
    if (Started(kWqp)) {
        WqpUninitialize();
        Clear(kWqp);
    }
    if (Started(kPstp)) {
        PstpUninitialize();
        Clear(kPstp);
    }
}
