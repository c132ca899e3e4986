// The spin word of the collection storages: readers that run with interrupts
// disabled take it shared, writers (already serialised by the storage's push
// lock) take it exclusive inside an interrupts-off section.
// Bit 31: a writer holds the word; bits 0-30: the number of readers.
#pragma once
#include "runtime/CpuState.h"

typedef u32 SpinRwLock;

constexpr u32 SPIN_RW_WRITER = 0x80000000u;

// Saves the interrupt flag and disables interrupts (the host build keeps a
// per-thread flag, so that sleeping calls inside the section are caught).
inline unsigned long EvpDisableInterrupts() { return hobix::LocalIrqSave(); }

// Re-enables interrupts only when they were enabled before.
inline void EvpRestoreInterrupts(unsigned long flags) { hobix::LocalIrqRestore(flags); }

inline void SpinRwAcquireShared(SpinRwLock* word) {
    u32 value = __atomic_load_n(word, __ATOMIC_RELAXED) & ~SPIN_RW_WRITER;
    while (!__atomic_compare_exchange_n(word, &value, value + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        while (value & SPIN_RW_WRITER) {
            asm volatile("pause" ::: "memory");
            value = __atomic_load_n(word, __ATOMIC_RELAXED);
        }
    }
}

inline void SpinRwReleaseShared(SpinRwLock* word) { __atomic_sub_fetch(word, 1, __ATOMIC_RELEASE); }

inline void SpinRwAcquireExclusive(SpinRwLock* word) {
    u32 value = __atomic_load_n(word, __ATOMIC_RELAXED);
    for (;;) {
        if (value & SPIN_RW_WRITER) {
            asm volatile("pause" ::: "memory");
            value = __atomic_load_n(word, __ATOMIC_RELAXED);
            continue;
        }
        if (__atomic_compare_exchange_n(word, &value, value | SPIN_RW_WRITER, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
    }
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) != SPIN_RW_WRITER) asm volatile("pause" ::: "memory");
}

inline void SpinRwReleaseExclusive(SpinRwLock* word) { __atomic_exchange_n(word, 0, __ATOMIC_RELEASE); }

// The interrupts-off section of a writer or an interrupt-safe reader.
struct EvSpinSection {
    unsigned long Flags;
};

inline EvSpinSection EvpEnterWriterSection(SpinRwLock* word) {
    EvSpinSection section = {EvpDisableInterrupts()};
    SpinRwAcquireExclusive(word);
    return section;
}

inline void EvpLeaveWriterSection(SpinRwLock* word, EvSpinSection section) {
    SpinRwReleaseExclusive(word);
    EvpRestoreInterrupts(section.Flags);
}

inline EvSpinSection EvpEnterReaderSection(SpinRwLock* word) {
    EvSpinSection section = {EvpDisableInterrupts()};
    SpinRwAcquireShared(word);
    return section;
}

inline void EvpLeaveReaderSection(SpinRwLock* word, EvSpinSection section) {
    SpinRwReleaseShared(word);
    EvpRestoreInterrupts(section.Flags);
}
