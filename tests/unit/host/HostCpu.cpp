// The calling thread as the kernel objects see it: a fake task_struct, the
// interrupt flag and the preemption count.
#include <atomic>
#include <cstring>

#include "host/HostScheduler.h"
#include "runtime/CpuState.h"

namespace {

// Offsets match host/KernelConstants.S.
constexpr size_t kStateOffset = 0x40;
constexpr size_t kPidOffset = 0x48;

struct alignas(64) HostTask {
    unsigned char bytes[256];
};

struct ThreadState {
    HostTask task{};
    u32 preempt = 0;
    bool irqsOff = false;
    bool atomic = false;
    ThreadState() {
        static std::atomic<int> nextPid{1000};
        const int pid = nextPid++;
        std::memcpy(task.bytes + kPidOffset, &pid, sizeof(pid));
    }
};

ThreadState& Self() {
    static thread_local ThreadState state;
    return state;
}

}  // namespace

namespace hobix {
extern "C" {

void* HostCurrentTask() { return &Self().task; }
bool HostInterruptsEnabled() { return !Self().irqsOff; }
unsigned long HostIrqSave() {
    const unsigned long flags = Self().irqsOff ? 0 : (1ul << 9);
    Self().irqsOff = true;
    return flags;
}
void HostIrqRestore(unsigned long flags) {
    if (flags & (1ul << 9)) Self().irqsOff = false;
}

void HobixPreemptDisable(void) { ++Self().preempt; }
void HobixPreemptEnable(void) { --Self().preempt; }
u32 HobixPreemptCount(void) { return Self().preempt + (Self().atomic ? 1 : 0); }


}  // extern "C"
}  // namespace hobix

namespace host {
u32 PreemptCount() { return Self().preempt; }
bool IrqsDisabled() { return Self().irqsOff; }
void SetAtomicContext(bool atomic) { Self().atomic = atomic; }
}  // namespace host
