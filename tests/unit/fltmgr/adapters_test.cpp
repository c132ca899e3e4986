// The per-operation adapters against a recording driver: the callback data
// each handler sees, the statuses translated from errno, deny after a
// successful open, the draining flags, skipped post calls, and callback
// contexts found by (thread, dentry).
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "dexil/FakeObjectCache.h"
#include "fltmgr/callbacks/InstanceSetup.h"
#include "fltmgr/callbacks/OperationAdapters.h"
#include "fltmgr/callbacks/WriteAdapters.h"
#include "fltmgr/contexts/FltContext.h"
#include "fltmgr/contexts/FltContextCalls.h"
#include "fltmgr/contexts/SbContext.h"
#include "fltmgr/contexts/CallbackContext.h"
#include "host/HostBackend.h"
#include "host/HostScheduler.h"
#include "runtime/CpuState.h"
#include "runtime/NtStatus.h"

namespace {

// A snapshot of one handler call. The structures are copied by value, so a test can still check
// them after the adapter has returned. Pointers inside the copies, such as data.Iopb, still lead
// to the originals, so tests read the copied iopb and security members instead.
struct HandlerCall {
    const char* handler;
    FLT_CALLBACK_DATA data;
    FLT_IO_PARAMETER_BLOCK iopb;
    IO_SECURITY_CONTEXT security;
    FLT_RELATED_OBJECTS related;
    void* completion;
    u32 postFlags;
};

// In call order: after one operation, index 0 is the pre call and index 1 the post call. Tests
// that loop over cases clear it each round to keep those indexes valid.
std::vector<HandlerCall> gCalls;
u32 gPreResult = FLT_PREOP_SUCCESS_WITH_CALLBACK;
NTSTATUS gPostCreateStatus = 0;  // written into IoStatus by the post-create
// Gates gPostCreateStatus. SetUp clears this flag and not the status, so a status left by an
// earlier test has no effect.
bool gSetPostCreateStatus = false;
// Only its address matters: Pre hands it out as the completion context, and the post tests expect
// the same address back.
int gToken;

// One driver step with the context pointer as it stood during that step. For the teardown step the
// pointer is the instance from the related objects.
struct SetupStep {
    std::string step;
    void* context;
};
std::vector<SetupStep> gSetupSteps;

// Copies everything the handler was given into gCalls. It returns 0 so that the post handlers can
// pass its result straight on.
u32 Record(const char* handler, FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void* completion,
           u32 postFlags) {
    // The empty braces zero the security member, which stays zero for calls that are not creates
    // or that carry no security context. Parameters.Create is looked at only after the major
    // function says create, because other operations fill other members of Parameters.
    HandlerCall call{handler, *data, *data->Iopb, {}, *related, completion, postFlags};
    if (data->Iopb->MajorFunction == IRP_MJ_CREATE && data->Iopb->Parameters.Create.SecurityContext)
        call.security = *data->Iopb->Parameters.Create.SecurityContext;
    gCalls.push_back(call);
    return 0;
}

// Common body of the pre handlers. The null completion it records is a placeholder, since the
// token is set afterwards. The token is handed out whatever gPreResult says.
u32 Pre(const char* handler, FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void** completion) {
    Record(handler, data, related, nullptr, 0);
    *completion = &gToken;
    return gPreResult;
}

}  // namespace

extern "C" {
void VornpInstanceContextCleanup(void*, u16) {}
void VornpStreamContextCleanup(void*, u16) {}
void VornpStreamHandleContextCleanup(void*, u16) {}
u32 FsopPreCreate(FLT_CALLBACK_DATA* d, FLT_RELATED_OBJECTS* r, void** c) { return Pre("PreCreate", d, r, c); }
u32 FsopPostCreate(FLT_CALLBACK_DATA* d, FLT_RELATED_OBJECTS* r, void* c, u32 f) {
    Record("PostCreate", d, r, c, f);
    // The override comes after Record, so gCalls keeps the status the adapter translated from
    // errno, while the adapter finds the driver's verdict in its own callback data when the
    // handler returns.
    if (gSetPostCreateStatus) d->IoStatus.Status = gPostCreateStatus;
    return 0;
}
u32 FsopPreCreateForContextOnly(FLT_CALLBACK_DATA* d, FLT_RELATED_OBJECTS* r, void** c) {
    return Pre("PreCreateForContextOnly", d, r, c);
}
u32 FsopPostCreateForContextOnly(FLT_CALLBACK_DATA* d, FLT_RELATED_OBJECTS* r, void* c, u32 f) {
    return Record("PostCreateForContextOnly", d, r, c, f);
}
u32 FsopPreWrite(FLT_CALLBACK_DATA* d, FLT_RELATED_OBJECTS* r, void** c) { return Pre("PreWrite", d, r, c); }
u32 FsopPostWrite(FLT_CALLBACK_DATA* d, FLT_RELATED_OBJECTS* r, void* c, u32 f) { return Record("PostWrite", d, r, c, f); }
u32 FsopPreSetInformation(FLT_CALLBACK_DATA* d, FLT_RELATED_OBJECTS* r, void** c) {
    return Pre("PreSetInformation", d, r, c);
}
u32 FsopPostSetInformation(FLT_CALLBACK_DATA* d, FLT_RELATED_OBJECTS* r, void* c, u32 f) {
    return Record("PostSetInformation", d, r, c, f);
}
u32 FsopPreCleanup(FLT_CALLBACK_DATA* d, FLT_RELATED_OBJECTS* r, void** c) { return Pre("PreCleanup", d, r, c); }
u32 FsopPostCleanup(FLT_CALLBACK_DATA* d, FLT_RELATED_OBJECTS* r, void* c, u32 f) {
    return Record("PostCleanup", d, r, c, f);
}
u32 FsopPreMount(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void**) { return 0; }
u32 FsopPostMount(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void*) { return 0; }
// Attribute changes are tested in the VM suite vfshooks, with a real stream context.
void MetamgrMarkStreamModified(void*, u32) {}
// The setup steps log the value of *c, not its address, so a test can check that each step
// received the same context. Returning 0 reports success.
NTSTATUS VornpInstanceSetupFlags(FLT_RELATED_OBJECTS*, u64, u32, u8, void** c) {
    gSetupSteps.push_back({"Flags", *c});
    return 0;
}
NTSTATUS VornpInstanceSetupNotify(FLT_RELATED_OBJECTS*, u64, void** c) {
    gSetupSteps.push_back({"Notify", *c});
    return 0;
}
NTSTATUS VornpInstanceSetupPrepareInternalData(FLT_RELATED_OBJECTS*, u64, u32, void** c) {
    gSetupSteps.push_back({"PrepareInternalData", *c});
    return 0;
}
NTSTATUS VornpInstanceSetupComputeUuids(FLT_RELATED_OBJECTS*, u64, u32, void** c) {
    gSetupSteps.push_back({"ComputeUuids", *c});
    return 0;
}
void VornpInstanceTeardownComplete(FLT_RELATED_OBJECTS* r, u32 reason) {
    // The reason is folded into the step name, so comparing one string also checks the reason: any
    // value but 8 is logged with a question mark and fails the comparison.
    gSetupSteps.push_back({reason == 8 ? "TeardownComplete(8)" : "TeardownComplete(?)", r->Instance});
}
}  // extern "C"

namespace {

using namespace fltmgr;

// Layouts of host/KernelConstants.S: file {f_inode, f_flags, f_path{mnt, dentry}},
// vfsmount {.., mnt_sb at VfsmountMntSb (0 here)}.
struct alignas(8) FakeMount {
    void* sb;
};
// Only the two pointers of f_path are filled in: mnt at 0x10 and dentry at 0x18. The other bytes
// stay zero. memcpy places the pointers into the byte array without breaking aliasing rules.
struct alignas(8) FakeFile {
    u8 bytes[0x40] = {};
    FakeFile(FakeMount* mnt, void* dentry) {
        std::memcpy(bytes + 0x10, &mnt, sizeof(mnt));
        std::memcpy(bytes + 0x18, &dentry, sizeof(dentry));
    }
};

// Fixture for the adapters. Every test must free and unregister the contexts it makes, because
// TearDown compares the live counts with zero and the outstanding blocks with the number noted in
// SetUp.
class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        host::InstallSchedulerImports();
        host::InstallObjectCacheImports();
        host::InstallLogCapture();
        // A failure here skips the test body, but gtest still runs TearDown.
        ASSERT_TRUE(CreateCallbackContextCaches());
        gCalls.clear();
        gPreResult = FLT_PREOP_SUCCESS_WITH_CALLBACK;
        gSetPostCreateStatus = false;
        // The draining test sets this global and leaves it set, so it has to be cleared before
        // each test.
        gFltDraining = 0;
        // Read after the caches are created but compared after they are destroyed, so blocks held
        // by the caches themselves would upset the comparison.
        blocks_ = host::OutstandingBlocks();
    }
    void TearDown() override {
        EXPECT_EQ(LiveCallbackContexts(), 0u);
        EXPECT_EQ(RegisteredCallbackContexts(), 0u);
        DestroyCallbackContextCaches();
        EXPECT_EQ(host::OutstandingBlocks(), blocks_);
        EXPECT_EQ(host::LiveCacheObjects(), 0u);
    }
    // Returns an allocated context tied to the file and the open flags, without registering it on
    // the thread list. The caller ends it with FreeCallbackContext.
    CallbackContext* OpenContext(FakeFile* file, u32 openFlags) {
        CallbackContext* context = AllocateCallbackContext();
        EXPECT_NE(context, nullptr);
        InitCallbackContext(context, file);
        context->OpenFlags = openFlags;
        return context;
    }
    // These stand for kernel objects by address alone. Their order matters to the reader of the
    // chain: file_ points to mount_, whose first field points to superBlock_, which is how an
    // adapter given just a file arrives at the instance.
    int superBlock_ = 0, dentry_ = 0;
    FakeMount mount_{&superBlock_};
    FakeFile file_{&mount_, &dentry_};
    size_t blocks_ = 0;
};

// The open flags are chosen to set several fields at once. Options, for example, must come out as
// 0x02000020: 2 in the top byte and 0x20 in the low bits.
TEST_F(AdapterTest, PreCreateRecordsWhatTheDriverReads) {
    CallbackContext* context = OpenContext(&file_, O_RDWR | O_APPEND | O_CREAT | O_EXCL);
    EXPECT_EQ(PreCreate(context), 0u);
    ASSERT_EQ(gCalls.size(), 1u);
    const HandlerCall& call = gCalls[0];
    EXPECT_EQ(call.data.Flags, FLTFL_CALLBACK_DATA_IRP_OPERATION);
    EXPECT_EQ(call.data.Thread, hobix::CurrentTask());
    EXPECT_EQ(call.data.RequestorMode, 1);
    EXPECT_EQ(call.data.IoStatus.Status, 0);
    EXPECT_EQ(call.iopb.MajorFunction, IRP_MJ_CREATE);
    EXPECT_EQ(call.iopb.OperationFlags, 8);
    EXPECT_EQ(call.iopb.TargetFileObject, &file_);
    EXPECT_EQ(call.iopb.TargetInstance, &superBlock_);
    EXPECT_EQ(call.iopb.Parameters.Create.Options, (2u << 24) | 0x20);
    EXPECT_EQ(call.iopb.Parameters.Create.FileAttributes, 0x80);
    EXPECT_EQ(call.iopb.Parameters.Create.ShareAccess, 7);
    EXPECT_EQ(call.security.DesiredAccess, 0x7u);
    EXPECT_EQ(call.related.Size, 0x30);
    EXPECT_EQ(call.related.Volume, &superBlock_);
    EXPECT_EQ(call.related.Instance, &superBlock_);
    EXPECT_EQ(call.related.FileObject, &file_);
    // The token set by the handler is kept in the context, where PostCreate picks it up. Without
    // it the post handler is not called.
    EXPECT_EQ(context->CompletionContext, &gToken);
    FreeCallbackContext(context);
}

// One finished open. The state holds kCallback bits, the result is 0 or a negative errno, and the
// status is unsigned so that values such as 0xC0000034 can be written without a cast.
struct PostCreateCase {
    const char* why;
    u32 openFlags;
    u32 state;
    s32 result;
    u32 status;
    u64 information;
    u32 flags;
};

// Information is 1 for opened, 2 for created, 3 for overwritten, and 0 for a failed open. Flags
// are 0x80001 throughout, except that I/O finished by vfs_create adds 0x10000, giving 0x90001. The
// last row has an errno without a translation of its own and gets the general status 0xC00000E5.
const PostCreateCase kPostCreateCases[] = {
    {"open of an existing file", O_RDONLY, 0, 0, 0, 1, 0x80001},
    {"truncating open overwrites", O_RDONLY | O_TRUNC, 0, 0, 0, 3, 0x80001},
    {"temporary file is created", O_RDWR | O_TMPFILE, 0, 0, 0, 2, 0x80001},
    {"create path reports created", O_WRONLY | O_CREAT, kCallbackCreatePath, 0, 0, 2, 0x80001},
    {"finished by vfs_create is generated I/O", O_WRONLY | O_CREAT,
     kCallbackCreatePath | kCallbackFinishedByVfsCreate, 0, 0, 2, 0x90001},
    {"failed open: status from errno", O_RDONLY, 0, -2, 0xC0000034, 0, 0x80001},
    {"failed create: exists", O_WRONLY | O_CREAT | O_EXCL, kCallbackCreatePath, -17, 0xC0000035, 0, 0x80001},
    {"unknown errno", O_RDONLY, 0, -110, 0xC00000E5, 0, 0x80001},
};

TEST_F(AdapterTest, PostCreateTranslatesTheResult) {
    for (const PostCreateCase& c : kPostCreateCases) {
        SCOPED_TRACE(c.why);
        gCalls.clear();
        CallbackContext* context = OpenContext(&file_, c.openFlags);
        context->State = c.state;
        // The pre call must come first, since it stores the completion context that lets
        // PostCreate reach the driver.
        ASSERT_EQ(PreCreate(context), 0u);
        context->Result = c.result;
        EXPECT_EQ(PostCreate(context), 0u);
        ASSERT_EQ(gCalls.size(), 2u);
        const HandlerCall& post = gCalls[1];
        EXPECT_EQ(static_cast<u32>(post.data.IoStatus.Status), c.status);
        EXPECT_EQ(post.data.IoStatus.Information, c.information);
        EXPECT_EQ(post.data.Flags, c.flags);
        EXPECT_EQ(post.completion, &gToken);
        EXPECT_EQ(post.postFlags, 0u);
        EXPECT_EQ(context->Result, c.result) << "the result is kept when the driver does not deny";
        FreeCallbackContext(context);
    }
}

// The open succeeded with 0, the post handler then writes STATUS_ACCESS_DENIED, and the adapter
// turns that into -13 (EACCES) in Result. With Result already at -2 (ENOENT), the driver's denial
// must not replace the earlier error.
TEST_F(AdapterTest, PostCreateDenyAfterASuccessfulOpenBecomesEacces) {
    CallbackContext* context = OpenContext(&file_, O_RDONLY);
    ASSERT_EQ(PreCreate(context), 0u);
    gSetPostCreateStatus = true;
    gPostCreateStatus = STATUS_ACCESS_DENIED;
    context->Result = 0;
    PostCreate(context);
    EXPECT_EQ(context->Result, -13);
    // A failed open stays failed with its own error.
    context->Result = -2;
    PostCreate(context);
    EXPECT_EQ(context->Result, -2);
    FreeCallbackContext(context);
}

TEST_F(AdapterTest, PostCreateWithoutCompletionContextIsSkipped) {
    CallbackContext* context = OpenContext(&file_, O_RDONLY);
    // A nonzero value is planted so that the reset to 0 by the skipped call can be seen.
    context->Status = 5;
    EXPECT_EQ(PostCreate(context), 0u);
    EXPECT_TRUE(gCalls.empty());
    EXPECT_EQ(context->Status, 0);
    EXPECT_NE(host::CapturedLog().find("PostCreate(): no completionContext"), std::string::npos);
    FreeCallbackContext(context);
}

TEST_F(AdapterTest, DrainingPostCallsSaySo) {
    CallbackContext* context = OpenContext(&file_, O_RDONLY);
    ASSERT_EQ(PreCreate(context), 0u);
    // Draining starts between the two calls, so only the post call carries it: once as 0x40000 in
    // the callback data flags, making 0xC0001, and once as the post-operation flag.
    gFltDraining = 1;
    PostCreate(context);
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(gCalls[1].data.Flags, 0x80001u | 0x40000u);
    EXPECT_EQ(gCalls[1].postFlags, FLTFL_POST_OPERATION_DRAINING);
    FreeCallbackContext(context);
}

// The result follows the kernel's write convention: a byte count when positive, a negative errno
// on failure. A failed write reports 0 bytes in Information.
struct WriteCase {
    const char* why;
    s64 result;
    u32 status;
    u64 information;
};

// Writes use no CallbackContext: the caller keeps the completion pointer between the two calls.
// Both calls must describe the same request, so Length stays at the 100 bytes asked for, and what
// was really written appears in Information of the post call.
TEST_F(AdapterTest, WriteParametersAndResults) {
    const WriteCase cases[] = {
        {"100 bytes written", 100, 0, 100},
        {"no space", -28, 0xC000007F, 0},
    };
    char buffer[16];
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.why);
        gCalls.clear();
        s64 offset = 4096;
        void* completion = nullptr;
        EXPECT_EQ(PreWrite(&file_, buffer, 100, &offset, &completion), 0u);
        EXPECT_EQ(PostWrite(&file_, buffer, 100, &offset, c.result, completion), 0u);
        ASSERT_EQ(gCalls.size(), 2u);
        for (const HandlerCall& call : gCalls) {
            EXPECT_EQ(call.iopb.MajorFunction, IRP_MJ_WRITE);
            EXPECT_EQ(call.iopb.Parameters.Write.Length, 100u);
            EXPECT_EQ(call.iopb.Parameters.Write.ByteOffset, 4096);
            EXPECT_EQ(call.iopb.Parameters.Write.WriteBuffer, buffer);
            EXPECT_EQ(call.iopb.TargetInstance, &superBlock_);
        }
        EXPECT_EQ(gCalls[0].data.Flags, 0x9u);
        // The post call keeps the flags of the pre call and adds 0x80000, so 0x9 becomes 0x80009.
        EXPECT_EQ(gCalls[1].data.Flags, 0x80009u);
        EXPECT_EQ(static_cast<u32>(gCalls[1].data.IoStatus.Status), c.status);
        EXPECT_EQ(gCalls[1].data.IoStatus.Information, c.information);
    }
}

// Calls 0 and 1 are the rename pair, calls 2 and 3 the cleanup pair. The completion variable is
// reused, as PreCleanup stores its own value there. The rename fails with -18 (EXDEV), which must
// arrive as 0xC00000D4.
TEST_F(AdapterTest, RenameAndCleanupCarryTheirMajorFunctions) {
    u8 information[64] = {};
    void* completion = nullptr;
    PreRename(&file_, information, sizeof(information), &completion);
    PostRename(&file_, information, sizeof(information), -18, completion);
    PreCleanup(&file_, &completion);
    PostCleanup(&file_, completion);
    ASSERT_EQ(gCalls.size(), 4u);
    for (int i : {0, 1}) {
        EXPECT_EQ(gCalls[i].iopb.MajorFunction, IRP_MJ_SET_INFORMATION);
        EXPECT_EQ(gCalls[i].iopb.MinorFunction, 10);
        EXPECT_EQ(gCalls[i].iopb.Parameters.SetFileInformation.FileInformationClass, 10u);
        EXPECT_EQ(gCalls[i].iopb.Parameters.SetFileInformation.Length, 64u);
        EXPECT_EQ(gCalls[i].iopb.Parameters.SetFileInformation.InfoBuffer, information);
    }
    EXPECT_EQ(static_cast<u32>(gCalls[1].data.IoStatus.Status), 0xC00000D4u);
    EXPECT_EQ(gCalls[2].iopb.MajorFunction, IRP_MJ_CLEANUP);
    EXPECT_EQ(gCalls[3].data.Flags, 0x80001u);
}

// A null completion context means the pre call left nothing for the post call, so each adapter
// returns 0, logs a line and leaves the driver alone. The log texts are matched literally,
// including the parentheses that the rename line does not have.
TEST_F(AdapterTest, PostCallsWithoutCompletionContextAreSkipped) {
    char buffer[4];
    s64 offset = 0;
    EXPECT_EQ(PostWrite(&file_, buffer, 4, &offset, 4, nullptr), 0u);
    EXPECT_EQ(PostRename(&file_, buffer, 4, 0, nullptr), 0u);
    EXPECT_EQ(PostCleanup(&file_, nullptr), 0u);
    EXPECT_TRUE(gCalls.empty());
    for (const char* line : {"PostWrite(): no completionContext", "PostRename: no completionContext",
                             "PostCleanup(): no completionContext"})
        EXPECT_NE(host::CapturedLog().find(line), std::string::npos) << line;
}

TEST_F(AdapterTest, CallbackContextsAreFoundByThreadAndDentry) {
    // A stacking file system: the outer create (overlay dentry) is waiting
    // when the same task runs the inner create (upper dentry).
    int outerDentry = 0, innerDentry = 0, otherDentry = 0;
    // Both files share one mount and both contexts belong to this thread, so the dentry is all
    // that tells them apart.
    FakeFile outerFile(&mount_, &outerDentry), innerFile(&mount_, &innerDentry);
    CallbackContext* outer = OpenContext(&outerFile, O_CREAT);
    CallbackContext* inner = OpenContext(&innerFile, O_CREAT);
    RegisterThreadCallbackContext(outer);
    EXPECT_EQ(FindThreadCallbackContext(&innerDentry), nullptr) << "the outer context must not match the inner create";
    RegisterThreadCallbackContext(inner);
    EXPECT_EQ(FindThreadCallbackContext(&innerDentry), inner);
    EXPECT_EQ(FindThreadCallbackContext(&outerDentry), outer);
    EXPECT_EQ(FindThreadCallbackContext(&otherDentry), nullptr);
    // Both contexts must leave the list before they are freed, because FreeCallbackContext raises
    // a bug check for one that is still listed.
    UnregisterThreadCallbackContext(inner);
    UnregisterThreadCallbackContext(outer);
    EXPECT_EQ(FindAnyThreadCallbackContext(), nullptr);
    FreeCallbackContext(inner);
    FreeCallbackContext(outer);
}

// The open of an existing file keeps its context in the hook's frame: both
// calls see it like an allocated one, and its end frees nothing.
TEST_F(AdapterTest, ALocalContextRunsBothCallsAndFreesNothing) {
    const size_t blocks = host::OutstandingBlocks();
    CallbackContext local;
    // A frame's leftovers: the records the driver sees are built whole.
    std::memset(&local, 0xA5, sizeof(local));
    // Runs before the common initialization, and takes the place of AllocateCallbackContext for
    // memory the caller owns.
    InitLocalCallbackContext(&local);
    InitCallbackContext(&local, &file_);
    local.OpenFlags = O_RDONLY;
    ASSERT_EQ(PreCreate(&local), 0u);
    local.Result = 0;
    EXPECT_EQ(PostCreate(&local), 0u);
    ASSERT_EQ(gCalls.size(), 2u);
    // These fields must have been written explicitly. One that was left alone would still show the
    // fill pattern, for example 0xA5A5A5A5 in EaLength.
    EXPECT_EQ(gCalls[0].data.IoStatus.Status, 0);
    EXPECT_EQ(gCalls[0].data.IoStatus.Information, 0u);
    EXPECT_EQ(gCalls[0].iopb.IrpFlags, 0u);
    EXPECT_EQ(gCalls[0].iopb.Parameters.Create.EaLength, 0u);
    EXPECT_EQ(gCalls[0].iopb.Parameters.Create.AllocationSize, 0);
    EXPECT_EQ(gCalls[0].security.FullCreateOptions, 0u);
    EXPECT_EQ(gCalls[0].security.AccessState, nullptr);
    EXPECT_EQ(gCalls[1].completion, &gToken);
    EXPECT_EQ(host::OutstandingBlocks(), blocks) << "no allocation per open";
    // The same end call as for an allocated context, but the memory remains the test's own, which
    // is why Magic1 can still be read afterwards.
    FreeCallbackContext(&local);
    EXPECT_EQ(LiveCallbackContexts(), 0u);
    EXPECT_EQ(local.Magic1, 0u) << "ended like an allocated context";
}

// The host turns a bug check into a C++ exception, which lets the test go on after it. The context
// is still whole at that point, so it can be unregistered and then freed normally, and TearDown
// finds nothing left over.
TEST_F(AdapterTest, FreeingAContextStillOnTheListStops) {
    CallbackContext* context = OpenContext(&file_, O_RDONLY);
    RegisterThreadCallbackContext(context);
    try {
        FreeCallbackContext(context);
        ADD_FAILURE() << "no bug check";
    } catch (const host::BugCheckRaised& stop) {
        EXPECT_EQ(stop.code, 0xBAADCF43u);
    }
    UnregisterThreadCallbackContext(context);
    FreeCallbackContext(context);
}

TEST_F(AdapterTest, SyntheticFileIsFreedWithItsContext) {
    void* synthetic = AllocateSyntheticFile();
    ASSERT_NE(synthetic, nullptr);
    std::memcpy(static_cast<u8*>(synthetic) + 0x18, &dentry_, sizeof(void*));  // f_path.dentry (the hook's part)
    CallbackContext* context = AllocateCallbackContext();
    // The superblock is passed directly because the synthetic file has been given a dentry but no
    // mount to reach it through.
    InitCallbackContextForDir(context, &superBlock_, synthetic);
    context->State = kCallbackCreatePath | kCallbackOwnsSyntheticFile;
    // The count is 1 although a callback context is allocated too, so it covers the synthetic file
    // and not the context. The ownership bit in State is what makes the free below bring it to 0.
    EXPECT_EQ(host::LiveCacheObjects(), 1u);
    FreeCallbackContext(context);
    EXPECT_EQ(host::LiveCacheObjects(), 0u);
}

}  // namespace

namespace {

using namespace fltmgr;

// super_block at the host offsets: s_magic at 0, s_id[32] at 8, the hole at 0x28.
struct alignas(8) FakeSuperBlock {
    // The name field ends at 8 + 32 = 0x28, exactly where the hole begins. A 32-character name
    // therefore has no terminator, and code that read on past the field would run into the hole.
    // Shorter names are ended by the zeroed bytes.
    u8 bytes[0x80] = {};
    explicit FakeSuperBlock(const char* id) { std::memcpy(bytes + 8, id, std::min<size_t>(32, std::strlen(id))); }
};

// Fixture for instance contexts. A test that attaches one must drop its own reference and then
// destroy the superblock's context, or the live count in TearDown is not zero.
class InstanceSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        host::InstallSchedulerImports();
        host::InstallObjectCacheImports();
        host::InstallLogCapture();
        CreateSbContextCache();
        gSetupSteps.clear();
        blocks_ = host::OutstandingBlocks();
    }
    void TearDown() override {
        EXPECT_EQ(FltLiveContexts(FLT_INSTANCE_CONTEXT), 0u);
        DestroySbContextCache();
        EXPECT_EQ(host::OutstandingBlocks(), blocks_);
    }
    // Volume and instance are both the superblock, matching what the adapters pass to the driver.
    // The remaining fields are zero.
    FLT_RELATED_OBJECTS Related(FakeSuperBlock* sb) {
        FLT_RELATED_OBJECTS related{};
        related.Size = 0x30;
        related.Volume = related.Instance = sb;
        return related;
    }
    size_t blocks_ = 0;
};

// The name is stored right behind the 320-byte header, so the context size is 320 plus the name
// length: 324 for "sda1", 320 for an empty name and 352 for a full field. Lengths count no
// terminator, so the string is rebuilt from buffer and length.
TEST_F(InstanceSetupTest, ContextCarriesTheDeviceNameAndRunsTheDriverStepsInOrder) {
    struct Case {
        const char* why;
        const char* id;
        u16 length;
    } cases[] = {
        {"a device name", "sda1", 4},
        {"an empty device name", "", 0},
        {"a name filling the whole field has no terminator", "0123456789abcdef0123456789abcdef", 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        gSetupSteps.clear();
        FakeSuperBlock sb(c.id);
        // Setup can attach a context only to a superblock whose hole has been claimed. Without
        // this call it ends with STATUS_NOT_SUPPORTED.
        ClaimSbHole(&sb);
        FLT_RELATED_OBJECTS related = Related(&sb);
        ASSERT_EQ(InstanceSetup(&related, kInstanceSetupAtStart, kDeviceTypeDisk, 2), STATUS_SUCCESS);
        void* context = nullptr;
        ASSERT_EQ(FltGetInstanceContext(&sb, &context), STATUS_SUCCESS);
        auto* header = static_cast<InstanceContextHeader*>(context);
        EXPECT_EQ(header->Signature, 0xEE02);
        EXPECT_EQ(header->HeaderSize, 320);
        EXPECT_EQ(FltContextHeaderOf(context)->Size, 320u + c.length);
        EXPECT_EQ(header->VolumeDeviceType, 7u);
        EXPECT_EQ(header->VolumeFilesystemType, 2u);
        EXPECT_EQ(header->VolumeName.MaximumLength, c.length);
        EXPECT_EQ(header->VolumeName.Length, c.length);
        EXPECT_EQ(header->VolumeName.Buffer, static_cast<char*>(context) + 320);
        EXPECT_EQ(std::string(header->VolumeName.Buffer, header->VolumeName.Length), std::string(c.id));
        ASSERT_EQ(gSetupSteps.size(), 4u);
        const char* order[] = {"Flags", "Notify", "PrepareInternalData", "ComputeUuids"};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(gSetupSteps[i].step, order[i]);
            // Each step saw the very context that the lookup returns later, so the context exists
            // before the first step runs.
            EXPECT_EQ(gSetupSteps[i].context, context);
        }
        // First the reference taken by FltGetInstanceContext goes, then the superblock's own
        // context. Both must happen before sb leaves scope at the end of the round.
        FltReleaseContext(context);
        DestroySbContextForSuperBlock(&sb);
    }
}

// File systems by their superblock's magic: skipped ones never get an
// instance, filtered ones get this device type.
struct MagicCase {
    const char* why;
    u32 magic;
    bool skipped;
    u64 deviceType;
};
// Shared by two tests. The device type of skipped rows is checked only by FileSystemMagics, since
// those superblocks get no instance context to read it from; DeviceTypeOfMagic gives 7 for them as
// well.
constexpr MagicCase kMagicCases[] = {
    {"tmpfs is filtered", 0x01021994, false, 7},
    {"ext4 is filtered", 0x0000EF53, false, 7},
    {"overlayfs is filtered", 0x794C7630, false, 7},
    {"proc", 0x00009FA0, true, 7},
    {"sysfs", 0x62656572, true, 7},
    {"ramfs", 0x858458F6, true, 7},
    {"no magic", 0, true, 7},
    {"pidfs", 0x50494446, true, 7},
    {"nfs is a network file system", 0x00006969, false, 20},
    {"cifs", 0xFF534D42, false, 20},
    {"9p", 0x01021997, false, 20},
};

TEST_F(InstanceSetupTest, SuperBlocksPresentAtStart) {
    for (const MagicCase& c : kMagicCases) {
        SCOPED_TRACE(c.why);
        FakeSuperBlock sb("dev");
        const u64 magic = c.magic;
        // The magic is widened to 64 bits first, so the whole 8-byte field is written and its
        // upper half is zero.
        std::memcpy(sb.bytes, &magic, sizeof(magic));
        // Unlike a direct InstanceSetup call, this needs no ClaimSbHole beforehand. It decides
        // from the magic whether to claim the hole at all.
        AttachExistingSuperBlock(&sb);
        void* context = nullptr;
        const NTSTATUS status = FltGetInstanceContext(&sb, &context);
        if (c.skipped) {
            EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
            u64 hole;
            std::memcpy(&hole, sb.bytes + 0x28, sizeof(hole));
            EXPECT_EQ(hole, 0u) << "a skipped superblock's hole is not even claimed";
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(static_cast<InstanceContextHeader*>(context)->VolumeDeviceType, c.deviceType);
        FltReleaseContext(context);
        DestroySbContextForSuperBlock(&sb);
    }
}

// The hole is deliberately left unclaimed. The first three steps run before the attempt to attach,
// so they are logged even though setup fails, and TearDown checks that the context made for them
// is gone.
TEST_F(InstanceSetupTest, UnfilteredSuperBlockKeepsNoContext) {
    FakeSuperBlock sb("sdb");
    FLT_RELATED_OBJECTS related = Related(&sb);
    EXPECT_EQ(InstanceSetup(&related, kInstanceSetupAtMount, kDeviceTypeDisk, 2), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(gSetupSteps.size(), 3u) << "the UUID step runs only for an attached context";
}

// The pre call must report nothing. The teardown is reported by the post call, with reason 8, even
// though no context was ever attached to this superblock.
TEST_F(InstanceSetupTest, DismountReportsTheTeardown) {
    FakeSuperBlock sb("sdc");
    FLT_RELATED_OBJECTS related = Related(&sb);
    FLT_CALLBACK_DATA data{};
    EXPECT_EQ(PreDismount(&data, &related), 0u);
    EXPECT_TRUE(gSetupSteps.empty());
    EXPECT_EQ(PostDismount(&data, &related), 0u);
    ASSERT_EQ(gSetupSteps.size(), 1u);
    EXPECT_EQ(gSetupSteps[0].step, "TeardownComplete(8)");
}

// Checks the two lookups directly on every row. They need no host imports or caches, so no fixture
// is used.
TEST(FileSystemMagics, SkipListAndDeviceTypes) {
    for (const MagicCase& c : kMagicCases) {
        EXPECT_EQ(IsSkippedFileSystemMagic(c.magic), c.skipped) << c.why;
        EXPECT_EQ(DeviceTypeOfMagic(c.magic), c.deviceType) << c.why;
    }
}

}  // namespace
