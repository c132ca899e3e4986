// Processor state queries and the interrupt flag, with no kernel header.
#pragma once
#include "Types.h"

namespace hobix {

#ifdef GAZO_HOST_BUILD
// User-space tests: the host backend keeps a per-thread fake task and a
// per-thread "interrupts disabled" flag, so the checks still see misuse.
extern "C" void* HostCurrentTask();
extern "C" bool HostInterruptsEnabled();
extern "C" unsigned long HostIrqSave();
extern "C" void HostIrqRestore(unsigned long flags);
inline bool InterruptsEnabled() { return HostInterruptsEnabled(); }
inline void* CurrentTask() { return HostCurrentTask(); }
inline unsigned long LocalIrqSave() { return HostIrqSave(); }
inline void LocalIrqRestore(unsigned long flags) { HostIrqRestore(flags); }
#else
}  // namespace hobix
#include "Imports.h"
namespace hobix {

// Kernels with lockdep or the irqsoff tracer keep their own record of the
// interrupt flag (lockdep_assert_irqs_disabled and friends read it); like the
// kernel's local_irq_save/restore, tell them of every change.
inline void TraceHardirqs(KernelImport which) {
    typedef void (*TraceFn)();
    if (const uptr trace = KernelImportTable[which]) reinterpret_cast<TraceFn>(trace)();
}

inline bool InterruptsEnabled() {
    unsigned long flags;
    asm volatile("pushf; pop %0" : "=r"(flags)::"memory");
    return (flags & (1ul << 9)) != 0;
}

// Disables interrupts and returns the previous flags.
inline unsigned long LocalIrqSave() {
    unsigned long flags;
    asm volatile("pushf; pop %0; cli" : "=r"(flags)::"memory");
    TraceHardirqs(kKTraceHardirqsOff);
    return flags;
}
inline void LocalIrqRestore(unsigned long flags) {
    if (flags & (1ul << 9)) {
        TraceHardirqs(kKTraceHardirqsOn);
        asm volatile("sti" ::: "memory");
    }
}

// The current task, read through the gs segment at the per-processor offset
// that start-up found.
extern "C" u32 cCurrentTask;
inline void* CurrentTask() {
    void* task;
    asm volatile("movq %%gs:(%1), %0" : "=r"(task) : "r"(static_cast<uptr>(cCurrentTask)));
    return task;
}
#endif

inline void CpuRelax() { asm volatile("pause" ::: "memory"); }

}  // namespace hobix
