// Superblock, inode and inode-file contexts over fake kernel objects laid out
// at the offsets of host/KernelConstants.S: the hole codec, attachment that
// the kernel cannot see, lookups without creation, teardown that releases the
// driver's contexts once, and the stops that guard the objects.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dexil/FakeObjectCache.h"
#include "fltmgr/contexts/FltContext.h"
#include "fltmgr/contexts/FltContextCalls.h"
#include "fltmgr/contexts/InodeContext.h"
#include "fltmgr/contexts/SbContext.h"
#include "host/HostBackend.h"
#include "host/HostScheduler.h"
#include "kernel/KernelFields.h"
#include "runtime/Imports.h"
#include "runtime/NtStatus.h"

namespace {

std::vector<u16> gCleanups;

// The parallel-teardown report dumps the stack; an empty trace is enough here.
unsigned int NoStackTrace(unsigned long*, unsigned int, unsigned int) { return 0; }

}  // namespace

extern "C" void VornpInstanceContextCleanup(void*, u16 type) { gCleanups.push_back(type); }
extern "C" void VornpStreamContextCleanup(void*, u16 type) { gCleanups.push_back(type); }
extern "C" void VornpStreamHandleContextCleanup(void*, u16 type) { gCleanups.push_back(type); }

namespace {

using namespace fltmgr;

constexpr u64 kHoleOffset = 0x28;

struct alignas(8) FakeSuperBlock {
    u8 bytes[0x80] = {};
    u64* Words() { return reinterpret_cast<u64*>(bytes + kHoleOffset); }
    // The value word: after the magic word when the hole is larger than 8 bytes.
    u64* Hole() { return Words() + (KCONST(SuperBlockContextSize) > 8 ? 1 : 0); }
};

struct alignas(8) FakeInode {
    u8 bytes[0x40] = {};
    explicit FakeInode(FakeSuperBlock* sb, u16 mode = 0100644) {
        std::memcpy(bytes, &mode, sizeof(mode));
        std::memcpy(bytes + 0x8, &sb, sizeof(sb));
        InitializeListHead(Devices());
    }
    LIST_ENTRY* Devices() { return reinterpret_cast<LIST_ENTRY*>(bytes + 0x10); }
};

struct alignas(8) FakeFile {
    u8 bytes[0x40] = {};
    explicit FakeFile(FakeInode* inode) { std::memcpy(bytes, &inode, sizeof(inode)); }
};

class VfsContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        host::InstallSchedulerImports();
        host::InstallObjectCacheImports();
        host::InstallLogCapture();
        hobix::KernelImportTable[hobix::kKStackTraceSave] = reinterpret_cast<uptr>(&NoStackTrace);
        gCleanups.clear();
        blocks_ = host::OutstandingBlocks();
        CreateSbContextCache();
        ASSERT_TRUE(CreateInodeContextCaches());
    }
    // Tests end with their fake superblocks torn down (the stop's cleanup
    // while the objects still live).
    void TearDown() override {
        EXPECT_EQ(LiveSbContexts(), 0u);
        EXPECT_EQ(LiveInodeContexts(), 0u);
        EXPECT_EQ(LiveInodeFileContexts(), 0u);
        for (u16 type : {FLT_INSTANCE_CONTEXT, FLT_STREAM_CONTEXT, FLT_STREAMHANDLE_CONTEXT})
            EXPECT_EQ(FltLiveContexts(type), 0u) << "driver contexts of type " << type;
        DestroyInodeContextCaches();
        DestroySbContextCache();
        EXPECT_EQ(host::LiveCacheObjects(), 0u);
        EXPECT_EQ(host::OutstandingBlocks(), blocks_) << "memory blocks leaked";
    }
    // A superblock claimed and attached as the start's walk does it.
    SbContext* Filtered(FakeSuperBlock* sb) {
        ClaimSbHole(sb);
        return GetOrCreateSbContext(sb);
    }
    void* NewContext(u16 type) {
        void* context = nullptr;
        EXPECT_EQ(FltAllocateContext(&gFltFilter, type, 32, 1, &context), STATUS_SUCCESS);
        return context;
    }
    size_t blocks_ = 0;
};

TEST_F(VfsContextTest, HoleClaimAttachAndTeardownRestoresTheMarker) {
    FakeSuperBlock sb;
    ClaimSbHole(&sb);
    EXPECT_EQ(*sb.Hole(), kSbHoleClaimed);
    SbContext* context = GetOrCreateSbContext(&sb);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(*sb.Hole(), reinterpret_cast<u64>(context));
    EXPECT_EQ(GetSbContext(&sb), context);
    EXPECT_EQ(LiveSbContexts(), 1u);
    DestroySbContextForSuperBlock(&sb);
    EXPECT_EQ(*sb.Hole(), kSbHoleClaimed) << "the marker comes back after the superblock's teardown";
    EXPECT_EQ(GetSbContext(&sb), nullptr);
}

// The write hooks' ftrace pre-filter asks the hole alone, since the stop may
// free the context under it: a hole still naming a context that is already
// freed (what the pre-filter can see while a teardown runs) is answered
// without reading the context (ASan would report the read).
TEST_F(VfsContextTest, HoleTestNeverReadsTheContext) {
    FakeSuperBlock sb;
    EXPECT_FALSE(SbHoleNamesContext(&sb)) << "unclaimed";
    ClaimSbHole(&sb);
    EXPECT_FALSE(SbHoleNamesContext(&sb)) << "claimed, no context";
    ASSERT_NE(GetOrCreateSbContext(&sb), nullptr);
    EXPECT_TRUE(SbHoleNamesContext(&sb));
    const u64 named = *sb.Hole();
    DestroySbContextForSuperBlock(&sb);
    EXPECT_FALSE(SbHoleNamesContext(&sb)) << "the marker is back";
    *sb.Hole() = named;  // freed: only the hole may be read
    EXPECT_TRUE(SbHoleNamesContext(&sb));
    *sb.Hole() = kSbHoleClaimed;
    EXPECT_FALSE(SbHoleNamesContext(nullptr));
}

TEST_F(VfsContextTest, ForeignHoleValueIsLoggedAndNeverAttached) {
    FakeSuperBlock sb;
    // Another module's object: readable, without our magics.
    static u64 foreign[16] = {1, 2, 3};
    const u64 value = reinterpret_cast<u64>(foreign);
    if (KCONST(SuperBlockContextSize) > 8) sb.Words()[0] = kSbHoleMagic;
    *sb.Hole() = value;
    ClaimSbHole(&sb);
    EXPECT_NE(host::CapturedLog().find("has non-empty hole value"), std::string::npos);
    EXPECT_EQ(*sb.Hole(), value);
    EXPECT_EQ(GetOrCreateSbContext(&sb), nullptr);
    EXPECT_EQ(*sb.Hole(), value);
}

// Only a large hole has a magic word.
#if defined(HOST_SB_HOLE_SIZE) && HOST_SB_HOLE_SIZE > 8
TEST_F(VfsContextTest, ForeignMagicWordIsLoggedAndLeftAlone) {
    FakeSuperBlock sb;
    sb.Words()[0] = 0x77;
    ClaimSbHole(&sb);
    EXPECT_NE(host::CapturedLog().find("ctx: sb has non-empty hole magic"), std::string::npos);
    EXPECT_EQ(sb.Words()[0], 0x77u);
    EXPECT_EQ(*sb.Hole(), 0u);
    EXPECT_EQ(GetOrCreateSbContext(&sb), nullptr);
}
#endif

TEST_F(VfsContextTest, UnclaimedSuperBlockGetsNoContext) {
    FakeSuperBlock sb;
    EXPECT_EQ(GetOrCreateSbContext(&sb), nullptr);
    EXPECT_EQ(*sb.Hole(), 0u);
}

TEST_F(VfsContextTest, InodeContextStaysInvisibleToTheKernel) {
    FakeSuperBlock sb;
    ASSERT_NE(Filtered(&sb), nullptr);
    FakeInode inode(&sb);
    ASSERT_TRUE(AttachInodeContext(&inode));
    EXPECT_EQ(inode.Devices()->Flink, inode.Devices()) << "i_devices must still look empty";
    EXPECT_NE(inode.Devices()->Blink, inode.Devices());
    EXPECT_NE(GetInodeContext(&inode), nullptr);
    DestroyInodeContextForInode(&inode);
    EXPECT_EQ(inode.Devices()->Flink, inode.Devices());
    EXPECT_EQ(inode.Devices()->Blink, inode.Devices());
    EXPECT_EQ(GetInodeContext(&inode), nullptr);
    CleanupSbContexts();
}

TEST_F(VfsContextTest, DeviceInodesAndUnfilteredSuperBlocksGetNothing) {
    FakeSuperBlock sb;
    ASSERT_NE(Filtered(&sb), nullptr);
    FakeInode device(&sb, 020600);  // character device
    FakeInode block(&sb, 060600);
    EXPECT_FALSE(AttachInodeContext(&device));
    EXPECT_FALSE(AttachInodeContext(&block));
    FakeFile deviceFile(&device);
    EXPECT_FALSE(FltSupportsStreamContexts(&deviceFile));
    EXPECT_FALSE(FltSupportsStreamContexts(nullptr));
    FakeInode regular(&sb);
    FakeFile regularFile(&regular);
    EXPECT_TRUE(FltSupportsStreamContexts(&regularFile));

    FakeSuperBlock unfiltered;
    FakeInode other(&unfiltered);
    EXPECT_FALSE(AttachInodeContext(&other));
    EXPECT_EQ(other.Devices()->Blink, other.Devices());
    CleanupSbContexts();
}

TEST_F(VfsContextTest, GettingAStreamContextCreatesNothing) {
    FakeSuperBlock sb;
    ASSERT_NE(Filtered(&sb), nullptr);
    FakeInode inode(&sb);
    FakeFile file(&inode);
    void* found = nullptr;
    EXPECT_EQ(FltGetStreamContext(&sb, &file, &found), STATUS_NOT_FOUND);
    EXPECT_EQ(GetInodeContext(&inode), nullptr);
    EXPECT_EQ(GetStreamContextByInode(&sb, nullptr, &found), STATUS_FILE_INVALID);
    EXPECT_EQ(FltGetStreamHandleContext(&sb, &file, &found), STATUS_NOT_FOUND);
    CleanupSbContexts();
}

TEST_F(VfsContextTest, InstanceContextNeedsAFilteredSuperBlock) {
    FakeSuperBlock unfiltered;
    void* context = NewContext(FLT_INSTANCE_CONTEXT);
    EXPECT_EQ(FltSetInstanceContext(&unfiltered, 0, context, nullptr), STATUS_NOT_SUPPORTED);
    void* found = nullptr;
    EXPECT_EQ(FltGetInstanceContext(&unfiltered, &found), STATUS_NOT_SUPPORTED);
    FltReleaseContext(context);
}

TEST_F(VfsContextTest, EveryContextIsReleasedOnceByItsOwnersTeardown) {
    FakeSuperBlock sb;
    ASSERT_NE(Filtered(&sb), nullptr);
    FakeInode inode(&sb);
    FakeFile first(&inode), second(&inode);

    void* instance = NewContext(FLT_INSTANCE_CONTEXT);
    void* stream = NewContext(FLT_STREAM_CONTEXT);
    void* handle1 = NewContext(FLT_STREAMHANDLE_CONTEXT);
    void* handle2 = NewContext(FLT_STREAMHANDLE_CONTEXT);
    ASSERT_EQ(FltSetInstanceContext(&sb, 0, instance, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(FltSetStreamContext(&sb, &first, 1, stream, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(FltSetStreamHandleContext(&sb, &first, 1, handle1, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(FltSetStreamHandleContext(&sb, &second, 1, handle2, nullptr), STATUS_SUCCESS);
    for (void* c : {instance, stream, handle1, handle2}) FltReleaseContext(c);
    EXPECT_TRUE(gCleanups.empty());
    EXPECT_EQ(LiveInodeFileContexts(), 2u);

    // The stream context is found again through either open, once per Get.
    void* found = nullptr;
    ASSERT_EQ(FltGetStreamContext(&sb, &second, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, stream);
    FltReleaseContext(found);
    ASSERT_EQ(FltGetStreamHandleContext(&sb, &second, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, handle2);
    FltReleaseContext(found);

    // Last close of one open: only its stream-handle context goes.
    TeardownFileContexts(&first);
    EXPECT_EQ(gCleanups, std::vector<u16>({FLT_STREAMHANDLE_CONTEXT}));
    EXPECT_EQ(FltGetStreamHandleContext(&sb, &first, &found), STATUS_NOT_FOUND);
    EXPECT_EQ(LiveInodeFileContexts(), 1u);

    // The inode goes: the remaining open's and the stream context.
    DestroyInodeContextForInode(&inode);
    EXPECT_EQ(gCleanups, std::vector<u16>({FLT_STREAMHANDLE_CONTEXT, FLT_STREAMHANDLE_CONTEXT, FLT_STREAM_CONTEXT}));
    EXPECT_EQ(LiveInodeContexts(), 0u);

    // The superblock goes: its instance context.
    DestroySbContextForSuperBlock(&sb);
    EXPECT_EQ(gCleanups.back(), FLT_INSTANCE_CONTEXT);
    EXPECT_EQ(gCleanups.size(), 4u);
}

TEST_F(VfsContextTest, StopTearsDownEverythingStillAttached) {
    FakeSuperBlock sbs[2];
    FakeInode inode0(&sbs[0]), inode1(&sbs[1]);
    FakeFile file0(&inode0), file1(&inode1);
    for (FakeSuperBlock& sb : sbs) ASSERT_NE(Filtered(&sb), nullptr);
    for (FakeFile* f : {&file0, &file1}) {
        void* handle = NewContext(FLT_STREAMHANDLE_CONTEXT);
        ASSERT_EQ(FltSetStreamHandleContext(nullptr, f, 0, handle, nullptr), STATUS_SUCCESS);
        FltReleaseContext(handle);
    }
    CleanupSbContexts();  // files still open, mounts still present
    EXPECT_EQ(gCleanups.size(), 2u);
    EXPECT_EQ(inode0.Devices()->Blink, inode0.Devices());
    for (FakeSuperBlock& sb : sbs) EXPECT_EQ(*sb.Hole(), kSbHoleClaimed);
}

TEST_F(VfsContextTest, RacingFileTeardownIsCountedOnce) {
    FakeSuperBlock sb;
    ASSERT_NE(Filtered(&sb), nullptr);
    FakeInode inode(&sb);
    FakeFile file(&inode);
    InodeFileContext* context = GetOrCreateInodeFileContext(&file);
    ASSERT_NE(context, nullptr);
    void* handle = NewContext(FLT_STREAMHANDLE_CONTEXT);
    ASSERT_EQ(FltSetStreamHandleContext(nullptr, &file, 0, handle, nullptr), STATUS_SUCCESS);
    FltReleaseContext(handle);
    // The second teardown arrives while the first has only marked the context.
    const u32 before = ParallelFileContextTeardowns();
    __atomic_fetch_add(&context->ReferenceCount, 2, __ATOMIC_RELAXED);
    __atomic_fetch_or(&context->State, kInodeFileTeardownStarted, __ATOMIC_RELAXED);
    TeardownInodeFileContext(context);
    EXPECT_EQ(ParallelFileContextTeardowns(), before + 1);
    EXPECT_NE(host::CapturedLog().find("parallel teardown fileCtx"), std::string::npos);
    EXPECT_TRUE(gCleanups.empty()) << "the loser must not detach the stream-handle context";
    // The first teardown finishes its part.
    __atomic_fetch_and(&context->State, ~kInodeFileTeardownStarted, __ATOMIC_RELAXED);
    TeardownInodeFileContext(context);
    EXPECT_EQ(gCleanups, std::vector<u16>({FLT_STREAMHANDLE_CONTEXT}));
    CleanupSbContexts();
}

}  // namespace
