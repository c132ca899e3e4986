// Filter contexts: allocation limits and statuses, Set/Get/Delete on an
// owner's slot, the release that runs the cleanup routine once, the stops on
// misuse, and two racing keep-if-exists Sets.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fltmgr/contexts/FltContext.h"
#include "host/HostBackend.h"
#include "host/HostScheduler.h"
#include "runtime/BugCheck.h"
#include "runtime/NtStatus.h"

namespace {

// Drives the filter context lifecycle through a single FltContextSlot and checks who holds each
// reference. An allocation starts with one reference for the caller, a successful Set adds one for
// the slot, and a Get adds one for its caller; the cleanup routine runs when the last goes. The
// cleanup routines defined here record each call in globals that SetUp clears. TearDown then
// demands an empty filter, zero live counters and no leaked blocks, so every test must drop each
// reference it obtained.
struct CleanupCall {
    void* context;
    u16 type;
};
// Unlocked, which works because cleanups run on the main thread: the racing test releases its
// contexts only after joining its threads.
std::vector<CleanupCall> gCleanups;
std::atomic<int> gCleanupCount{0};

void RecordCleanup(void* context, u16 type) {
    gCleanupCount.fetch_add(1);
    gCleanups.push_back({context, type});
}

}  // namespace

// The driver's cleanup routines, as the test driver of the kernel suites
// provides them.
extern "C" void VornpInstanceContextCleanup(void* context, u16 type) { RecordCleanup(context, type); }
extern "C" void VornpStreamContextCleanup(void* context, u16 type) { RecordCleanup(context, type); }
extern "C" void VornpStreamHandleContextCleanup(void* context, u16 type) { RecordCleanup(context, type); }

namespace {

using namespace fltmgr;

class FltContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        host::InstallSchedulerImports();
        gCleanups.clear();
        gCleanupCount = 0;
        InitializeFltContextSlot(&slot);
        // Taken after the imports are installed and the slot is initialized, so the difference at
        // teardown counts only what the test allocated.
        blocks_ = host::OutstandingBlocks();
    }
    void TearDown() override {
        EXPECT_EQ(gFltFilter.Count, 0u) << "contexts left on the filter";
        EXPECT_TRUE(IsListEmpty(&gFltFilter.Contexts));
        for (u16 type : {FLT_INSTANCE_CONTEXT, FLT_STREAM_CONTEXT, FLT_STREAMHANDLE_CONTEXT})
            EXPECT_EQ(FltLiveContexts(type), 0u) << "live counter of type " << type;
        EXPECT_EQ(host::OutstandingBlocks(), blocks_) << "memory blocks leaked";
    }
    // The caller owns the one reference on the returned context and must release it even after
    // attaching the context to the slot.
    void* Allocate(u16 type, u64 size = 64) {
        void* context = nullptr;
        EXPECT_EQ(FltAllocateContext(&gFltFilter, type, size, 1, &context), STATUS_SUCCESS);
        return context;
    }
    FltContextSlot slot;
    size_t blocks_ = 0;
};

struct AllocateCase {
    const char* why;
    u16 type;
    u64 size;
    u32 pool;
    u32 status;
};

// Lets the size rows follow the header's real size instead of a copied number.
constexpr u64 kHeader = sizeof(FltContextHeader);

// For pools 0 and 6 the limit covers header plus body: 65535 - kHeader makes a block of exactly
// 65535 and passes, while 65536 - kHeader makes 65536 and fails. Type 0 is an invalid parameter,
// whereas nonzero types without a registration are reported as unsupported.
const AllocateCase kAllocateCases[] = {
    {"instance context", FLT_INSTANCE_CONTEXT, 320, 0, 0},
    {"stream context, sleeping pool", FLT_STREAM_CONTEXT, 1, 1, 0},
    {"stream-handle context", FLT_STREAMHANDLE_CONTEXT, 4096, 2, 0},
    {"type 0", 0, 64, 1, 0xC000000D},
    {"size 0", FLT_STREAM_CONTEXT, 0, 1, 0xC000000D},
    {"type 4 is not registered", 4, 64, 1, 0xC00000BB},
    {"type 1 has no row", 1, 64, 1, 0xC00000BB},
    {"type 17 is beyond the index", 17, 64, 1, 0xC00000BB},
    {"size 65536", FLT_STREAM_CONTEXT, 65536, 1, 0xC0000206},
    // The header travels in the same block: the largest body leaves room for it.
    {"largest body, never-sleeping pool", FLT_STREAM_CONTEXT, 65535 - kHeader, 0, 0},
    {"body of 65535 with its header is over the no-wait limit", FLT_STREAM_CONTEXT, 65535, 0, 0xC0000206},
    {"one byte over with the header, never-sleeping pool 6", FLT_INSTANCE_CONTEXT, 65536 - kHeader, 6, 0xC0000206},
};

TEST_F(FltContextTest, AllocationStatuses) {
    for (const AllocateCase& c : kAllocateCases) {
        SCOPED_TRACE(c.why);
        // A non-null start value shows that a failed allocation really clears the output.
        void* context = reinterpret_cast<void*>(1);
        NTSTATUS status;
        // The host build raises a bug check as an exception; catching it fails this row but lets
        // the remaining rows run.
        try {
            status = FltAllocateContext(&gFltFilter, c.type, c.size, c.pool, &context);
        } catch (const host::BugCheckRaised& stop) {
            ADD_FAILURE() << "bug check 0x" << std::hex << stop.code;
            continue;
        }
        EXPECT_EQ(static_cast<u32>(status), c.status);
        if (status == STATUS_SUCCESS) {
            ASSERT_NE(context, nullptr);
            const auto* body = static_cast<const u8*>(context);
            for (u64 i = 0; i < c.size; ++i) ASSERT_EQ(body[i], 0) << "body not zeroed at " << i;
            EXPECT_EQ(FltContextHeaderOf(context)->ReferenceCount, 1u);
            // Exactly one, because the previous rows have already released theirs.
            EXPECT_EQ(FltLiveContexts(c.type), 1u);
            FltReleaseContext(context);
        } else {
            EXPECT_EQ(context, nullptr) << "failed allocation must clear the output";
        }
    }
    EXPECT_EQ(FltAllocateContext(&gFltFilter, FLT_STREAM_CONTEXT, 8, 1, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(FltContextTest, ExhaustedMemoryIsReported) {
    host::FailKmallocCall(1);
    void* context = reinterpret_cast<void*>(1);
    // The output must be cleared on this path too, not only when the arguments are refused.
    EXPECT_EQ(FltAllocateContext(&gFltFilter, FLT_STREAM_CONTEXT, 64, 0, &context), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(context, nullptr);
    host::FailKmallocCall(0);
}

TEST_F(FltContextTest, SetGetAndOwnerTeardown) {
    void* context = Allocate(FLT_STREAM_CONTEXT);
    void* old = reinterpret_cast<void*>(1);
    ASSERT_EQ(FltSetContextInSlot(&slot, FLT_STREAM_CONTEXT, FLT_SET_CONTEXT_KEEP_IF_EXISTS, context, &old),
              STATUS_SUCCESS);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(FltContextHeaderOf(context)->Attached, 1);
    FltReleaseContext(context);  // the allocation's reference; the slot keeps it alive
    EXPECT_EQ(gCleanupCount, 0);

    void* found = nullptr;
    ASSERT_EQ(FltGetContextFromSlot(&slot, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, context);
    // Balances the Get. Without it the detach below would leave one reference and the cleanup
    // would not run.
    FltReleaseContext(found);

    // Drops the slot's reference, by now the last one, so the cleanup runs inside this call.
    FltDetachSlotContext(&slot);
    ASSERT_EQ(gCleanupCount, 1);
    EXPECT_EQ(gCleanups[0].context, context);
    EXPECT_EQ(gCleanups[0].type, FLT_STREAM_CONTEXT);
    EXPECT_EQ(FltGetContextFromSlot(&slot, &found), STATUS_NOT_FOUND);
}

TEST_F(FltContextTest, SetWithWrongTypeIsRefused) {
    void* context = Allocate(FLT_STREAMHANDLE_CONTEXT);
    // A refused Set takes no reference, so the single release below is enough to destroy the
    // context.
    EXPECT_EQ(FltSetContextInSlot(&slot, FLT_STREAM_CONTEXT, 0, context, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(slot.Context, nullptr);
    FltReleaseContext(context);
}

TEST_F(FltContextTest, KeepIfExistsReturnsTheExistingOne) {
    void* first = Allocate(FLT_STREAM_CONTEXT);
    void* second = Allocate(FLT_STREAM_CONTEXT);
    ASSERT_EQ(FltSetContextInSlot(&slot, FLT_STREAM_CONTEXT, 1, first, nullptr), STATUS_SUCCESS);
    void* old = nullptr;
    // The existing context comes back with a reference of its own. At this point first has three:
    // the allocation's, the slot's and the one in old.
    EXPECT_EQ(FltSetContextInSlot(&slot, FLT_STREAM_CONTEXT, 1, second, &old), STATUS_FLT_CONTEXT_ALREADY_DEFINED);
    EXPECT_EQ(old, first);
    EXPECT_EQ(FltContextHeaderOf(second)->Attached, 0);
    FltReleaseContext(old);
    FltReleaseContext(second);  // never attached: destroyed now
    EXPECT_EQ(gCleanupCount, 1);
    // The pointer stays valid for the delete below because the slot still holds a reference.
    FltReleaseContext(first);
    FltDeleteContext(first);  // the slot's reference goes
    EXPECT_EQ(gCleanupCount, 2);
    EXPECT_EQ(slot.Context, nullptr);
}

TEST_F(FltContextTest, ReplaceWithoutOldContextDestroysTheOldOnce) {
    void* first = Allocate(FLT_INSTANCE_CONTEXT);
    void* second = Allocate(FLT_INSTANCE_CONTEXT);
    ASSERT_EQ(FltSetContextInSlot(&slot, FLT_INSTANCE_CONTEXT, 0, first, nullptr), STATUS_SUCCESS);
    FltReleaseContext(first);
    // With no output for the old context, Set itself drops the slot's reference on first. That was
    // the last one, so its cleanup has run before Set returns.
    ASSERT_EQ(FltSetContextInSlot(&slot, FLT_INSTANCE_CONTEXT, 0, second, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(gCleanupCount, 1);
    EXPECT_EQ(gCleanups[0].context, first);
    EXPECT_EQ(slot.Context, second);
    FltReleaseContext(second);
    FltDetachSlotContext(&slot);
    EXPECT_EQ(gCleanupCount, 2);
}

TEST_F(FltContextTest, ReplaceWithOldContextHandsOverTheSlotReference) {
    void* first = Allocate(FLT_STREAM_CONTEXT);
    void* second = Allocate(FLT_STREAM_CONTEXT);
    ASSERT_EQ(FltSetContextInSlot(&slot, FLT_STREAM_CONTEXT, 0, first, nullptr), STATUS_SUCCESS);
    FltReleaseContext(first);
    void* old = nullptr;
    // Passing an output moves the slot's reference to the caller instead of dropping it, so first
    // is detached but alive until old is released.
    ASSERT_EQ(FltSetContextInSlot(&slot, FLT_STREAM_CONTEXT, 0, second, &old), STATUS_SUCCESS);
    EXPECT_EQ(old, first);
    EXPECT_EQ(FltContextHeaderOf(first)->Attached, 0);
    EXPECT_EQ(gCleanupCount, 0);
    FltReleaseContext(old);
    EXPECT_EQ(gCleanupCount, 1);
    FltReleaseContext(second);
    FltDetachSlotContext(&slot);
}

TEST_F(FltContextTest, OtherOperationsAreRefusedOnAnOccupiedSlot) {
    void* first = Allocate(FLT_STREAM_CONTEXT);
    void* second = Allocate(FLT_STREAM_CONTEXT);
    // An empty slot takes the context whatever the operation says.
    ASSERT_EQ(FltSetContextInSlot(&slot, FLT_STREAM_CONTEXT, 7, first, nullptr), STATUS_SUCCESS);
    // Operation 7 is neither replace (0) nor keep-if-exists (1), and that matters only once the
    // slot is occupied. The refusal leaves both the slot and the reference on second unchanged.
    EXPECT_EQ(FltSetContextInSlot(&slot, FLT_STREAM_CONTEXT, 7, second, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(slot.Context, first);
    FltReleaseContext(second);
    FltReleaseContext(first);
    FltDetachSlotContext(&slot);
}

TEST_F(FltContextTest, DeletingADetachedContextChangesNothing) {
    void* context = Allocate(FLT_STREAM_CONTEXT);
    // Delete gives up only a slot's reference. With no slot involved the count stays at 1 and the
    // caller must still release.
    FltDeleteContext(context);
    EXPECT_EQ(FltContextHeaderOf(context)->ReferenceCount, 1u);
    EXPECT_EQ(gCleanupCount, 0);
    FltReleaseContext(context);
    EXPECT_EQ(gCleanupCount, 1);
}

TEST_F(FltContextTest, ReleasingTheLastReferenceWhileAttachedStops) {
    void* context = Allocate(FLT_STREAM_CONTEXT);
    ASSERT_EQ(FltSetContextInSlot(&slot, FLT_STREAM_CONTEXT, 0, context, nullptr), STATUS_SUCCESS);
    // Count goes from 2 to 1, leaving only the slot's reference.
    FltReleaseContext(context);
    try {
        FltReleaseContext(context);  // the slot's reference, taken by mistake
        ADD_FAILURE() << "no bug check";
    } catch (const host::BugCheckRaised& stop) {
        EXPECT_EQ(stop.code, 0xBAADC003u);
    }
    // Put the state back so the teardown checks see a clean filter.
    FltReferenceContext(context);
    // The reference just added stands in for the one released by mistake, and the detach consumes
    // it and destroys the context.
    FltDetachSlotContext(&slot);
}

TEST_F(FltContextTest, RacingKeepIfExistsSetsHaveOneWinner) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        void* contexts[2] = {Allocate(FLT_STREAMHANDLE_CONTEXT), Allocate(FLT_STREAMHANDLE_CONTEXT)};
        NTSTATUS statuses[2];
        void* olds[2] = {nullptr, nullptr};
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                ready.fetch_add(1);
                // Spins until both threads have arrived, so the two Sets start as close together
                // as possible.
                while (ready.load() < 2) {
                }
                statuses[i] = FltSetContextInSlot(&slot, FLT_STREAMHANDLE_CONTEXT, 1, contexts[i], &olds[i]);
            });
        for (auto& t : threads) t.join();
        // If both Sets succeed, or neither does, this still picks an index and one of the two
        // status assertions below fails.
        const int winner = statuses[0] == STATUS_SUCCESS ? 0 : 1;
        const int loser = 1 - winner;
        ASSERT_EQ(statuses[winner], STATUS_SUCCESS);
        ASSERT_EQ(statuses[loser], STATUS_FLT_CONTEXT_ALREADY_DEFINED);
        ASSERT_EQ(olds[loser], contexts[winner]);
        ASSERT_EQ(olds[winner], nullptr);
        // The winner holds three references: allocation, slot, and the one handed to the loser.
        // This release, its allocation release and the detach remove them, which also empties the
        // slot for the next round. The loser's context has only its allocation reference.
        FltReleaseContext(olds[loser]);
        FltReleaseContext(contexts[0]);
        FltReleaseContext(contexts[1]);
        FltDetachSlotContext(&slot);
    }
    // Winner and loser are each cleaned up once per round: 400 calls over 200 rounds.
    EXPECT_EQ(gCleanupCount, 2 * kRounds);
}

}  // namespace
