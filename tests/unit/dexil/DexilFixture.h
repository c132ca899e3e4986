// Common set-up of the library's host tests: memory, scheduler and cache
// imports installed, and every test must give back what it took (blocks,
// push locks, caches, cache objects).
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dexil/FakeObjectCache.h"
#include "host/HostBackend.h"
#include "host/HostScheduler.h"
#include "runtime/DebugCounters.h"

// The counts are process-wide, so each test is measured against its own starting values and not
// against zero. Blocks are checked twice, by the host's count and by the library's counter, which
// catches a counter that drifts from the real allocations. A derived fixture that overrides SetUp
// or TearDown must still call these.
class DexilTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        host::InstallSchedulerImports();
        host::InstallObjectCacheImports();
        blocks_ = host::OutstandingBlocks();
        allocations_ = Counters().LiveAllocations();
        pushLocks_ = Counters().LivePushLocks();
        caches_ = Counters().LiveKmemCaches();
        cacheObjects_ = host::LiveCacheObjects();
    }
    void TearDown() override {
        EXPECT_EQ(host::OutstandingBlocks(), blocks_) << "memory blocks leaked";
        EXPECT_EQ(Counters().LiveAllocations(), allocations_) << "allocation counter";
        EXPECT_EQ(Counters().LivePushLocks(), pushLocks_) << "push-lock counter";
        EXPECT_EQ(Counters().LiveKmemCaches(), caches_) << "cache counter";
        EXPECT_EQ(host::LiveCacheObjects(), cacheObjects_) << "cache objects leaked";
        EXPECT_FALSE(host::IrqsDisabled()) << "interrupts left disabled";
    }
    static hobix::DebugCounters& Counters() { return hobix::DebugCounters::Instance(); }

private:
    size_t blocks_ = 0;
    u64 allocations_ = 0;
    u64 pushLocks_ = 0;
    u64 caches_ = 0;
    size_t cacheObjects_ = 0;
};

// Packed records {u32 length, bytes}.
inline std::string Records(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        u32 length = static_cast<u32>(item.size());
        // The length goes out as four bytes in the machine's own order: on a little-endian host
        // "ab" becomes 02 00 00 00 61 62.
        out.append(reinterpret_cast<const char*>(&length), 4);
        out += item;
    }
    return out;
}

// Reverses Records. Fewer than four bytes left over at the end are ignored, and a record whose
// length runs past the content yields the bytes that are there.
inline std::vector<std::string> ParseRecords(const std::string& content) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at + 4 <= content.size()) {
        u32 length;
        // Copied rather than read through a pointer, since a record may start at an unaligned
        // offset.
        memcpy(&length, content.data() + at, 4);
        out.push_back(content.substr(at + 4, length));
        at += 4 + length;
    }
    return out;
}
