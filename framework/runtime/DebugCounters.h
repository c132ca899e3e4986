// Counters of live memory, push locks and object caches; a nonzero count at
// unload is a leak and stops the kernel.
#pragma once
#include "Types.h"

namespace hobix {

class DebugCounters {
public:
    constexpr DebugCounters() = default;
    // The leak check: runs last at unload, after every other global object.
    ~DebugCounters() { CheckLeaks(); }

    static DebugCounters& Instance();

    u64 CountPushLock(const void*) { return __atomic_add_fetch(&pushLocks_, 1, __ATOMIC_RELAXED); }
    u64 UncountPushLock(const void*) { return __atomic_sub_fetch(&pushLocks_, 1, __ATOMIC_RELAXED); }
    u64 CountKallocChunk(const void*, u64) { return __atomic_add_fetch(&kallocChunks_, 1, __ATOMIC_RELAXED); }
    u64 UncountKallocChunk(const void*) { return __atomic_sub_fetch(&kallocChunks_, 1, __ATOMIC_RELAXED); }
    u64 CountKmemCache(const void*, const char*) { return __atomic_add_fetch(&kmemCaches_, 1, __ATOMIC_RELAXED); }
    u64 UncountKmemCache(const void*) { return __atomic_sub_fetch(&kmemCaches_, 1, __ATOMIC_RELAXED); }

    void SetDexilInitBits(const u64* bits) { dexilInit_ |= *bits & kDexilMask; }
    bool TestDexilInitBits(const u64* bits) const { return (dexilInit_ & (*bits & kDexilMask)) == (*bits & kDexilMask); }
    u64 GetDexilInitBits() const { return dexilInit_; }
    void ClearDexilInitBits(const u64* bits) { dexilInit_ &= ~*bits; }
    void SetVornInitBits(const u64* bits) { vornInit_ |= *bits & kVornMask; }
    bool TestVornInitBits(const u64* bits) const { return (vornInit_ & (*bits & kVornMask)) == (*bits & kVornMask); }
    u64 GetVornInitBits() const { return vornInit_; }
    void ClearVornInitBits(const u64* bits) { vornInit_ &= ~*bits; }

    u64 LivePushLocks() const { return __atomic_load_n(&pushLocks_, __ATOMIC_RELAXED); }
    u64 LiveAllocations() const { return __atomic_load_n(&kallocChunks_, __ATOMIC_RELAXED); }
    u64 LiveKmemCaches() const { return __atomic_load_n(&kmemCaches_, __ATOMIC_RELAXED); }

    void CheckLeaks();

private:
    static constexpr u64 kDexilMask = 0x1F;
    static constexpr u64 kVornMask = 0x1FFF;
    u64 pushLocks_ = 0;
    u64 kallocChunks_ = 0;
    u64 kmemCaches_ = 0;
    u64 dexilInit_ = 0;
    u64 vornInit_ = 0;
};

}  // namespace hobix
