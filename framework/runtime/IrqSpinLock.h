// A minimal spin lock for the runtime's own short critical sections (at-exit
// table, exception bookkeeping). It disables interrupts, which also keeps the
// holder from being preempted, and needs no kernel import.
#pragma once
#include "CpuState.h"

namespace hobix {

class IrqSpinLock {
public:
    constexpr IrqSpinLock() = default;
    unsigned long Acquire() {
        const unsigned long flags = LocalIrqSave();
        while (__atomic_exchange_n(&locked_, 1, __ATOMIC_ACQUIRE)) {
            while (__atomic_load_n(&locked_, __ATOMIC_RELAXED)) asm volatile("pause" ::: "memory");
        }
        return flags;
    }
    void Release(unsigned long flags) {
        __atomic_store_n(&locked_, 0, __ATOMIC_RELEASE);
        LocalIrqRestore(flags);
    }

private:
    u32 locked_ = 0;
};

class IrqSpinGuard {
public:
    explicit IrqSpinGuard(IrqSpinLock& lock) : lock_(lock), flags_(lock.Acquire()) {}
    ~IrqSpinGuard() { lock_.Release(flags_); }
    IrqSpinGuard(const IrqSpinGuard&) = delete;
    IrqSpinGuard& operator=(const IrqSpinGuard&) = delete;

private:
    IrqSpinLock& lock_;
    unsigned long flags_;
};

}  // namespace hobix
