// Processor state queries that need no kernel header.
#pragma once
#include "Types.h"

namespace hobix {

#ifdef GAZO_HOST_BUILD
// User-space tests: interrupts are always "enabled", the task is the thread.
inline bool InterruptsEnabled() { return true; }
inline void* CurrentTask() {
    static thread_local char task;
    return &task;
}
#else
inline bool InterruptsEnabled() {
    unsigned long flags;
    asm volatile("pushf; pop %0" : "=r"(flags)::"memory");
    return (flags & (1ul << 9)) != 0;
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

}  // namespace hobix
