// The hook engine's decisions against fake ftrace calls and fake live-patch
// structures (layouts in host/KernelConstants.S): the call-original address
// in both modes, installation failures, type switches and saved placements.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "host/HostBackend.h"
#include "host/HostScheduler.h"
#include "hooks/FtraceHook.h"
#include "hooks/LeaveHooks.h"
#include "hooks/LivePatchHelper.h"
#include "hooks/LivePatchRoute.h"
#include "hooks/SharedFtraceOps.h"
#include "runtime/Exceptions.h"
#include "runtime/Imports.h"

extern "C" void HobixFtraceSetHook(uptr, uptr, void*, void*) {}
extern "C" void HobixFtraceLivePatchGap(uptr, uptr, void*, void*) {}

// The kernel thread of a release begun at unload: it runs when woken, here
// at once, inside the wake-up.
struct FakeThread {
    int (*entry)(void*);
    void* argument;
    bool woken, stopped;
    int references;
    bool aheadOfLoadBeforeWoken;  // its priority raised before it first ran
};
FakeThread gThread;
bool gThreadRefused;
void* FakeKthreadCreate(int (*entry)(void*), void* argument, int, const char*, ...) {
    if (gThreadRefused) return reinterpret_cast<void*>(-12l);
    gThread = {entry, argument, false, false, 0, false};
    return &gThread;
}
void FakeSchedSetFifoLow(void* task) {
    EXPECT_EQ(task, &gThread);
    gThread.aheadOfLoadBeforeWoken = !gThread.woken;
}
int (*gSchedulerWakeUp)(void*);
int FakeWakeUp(void* task) {
    if (task != &gThread) return gSchedulerWakeUp(task);
    gThread.woken = true;
    gThread.entry(gThread.argument);
    return 1;
}
int FakeKthreadStop(void* task) {
    EXPECT_EQ(task, &gThread);
    EXPECT_TRUE(gThread.woken);
    gThread.stopped = true;
    return 0;
}
extern "C" void HobixGetTaskStruct(void*) { ++gThread.references; }
extern "C" void HobixPutTaskStruct(void*) { --gThread.references; }

namespace hobix {
// The helper proper (its kernel hooks) is not part of this test.
LivePatchHelperState gLivePatchHelper;
void OnHooksLeft() {}
}  // namespace hobix

namespace {

using hobix::FtraceHook;
using hobix::HookHolder;

struct FakeFunc {  // klp_func
    const char* oldName;
    void* newFunc;
    bool nop;
    bool patched;
    bool transition;
};
static_assert(sizeof(FakeFunc) == 24);
struct FakeObject {  // klp_object
    const char* name;
    FakeFunc* funcs;
};
struct ListHead {
    ListHead* next;
    ListHead* prev;
};
struct FakePatch {  // klp_patch
    ListHead list;
    void* mod;
    bool replace;
    FakeObject* objs;
};

// Code of a hooked function: with endbr64 before the call site, or without.
alignas(16) u8 gEndbrCode[16] = {0xF3, 0x0F, 0x1E, 0xFA, 0x0F, 0x1F, 0x44, 0x00, 0x00, 0xC3};
alignas(16) u8 gSealedEndbrCode[16] = {0x66, 0x0F, 0x1F, 0x00, 0x0F, 0x1F, 0x44, 0x00, 0x00, 0xC3};
alignas(16) u8 gPlainCode[16] = {0x0F, 0x1F, 0x44, 0x00, 0x00, 0xC3};
u8 gHandler, gLivePatchHandler, gPatchBodyA, gPatchBodyB, gModule;

struct FtraceCall {
    std::string what;
    uptr ip;
    int remove;
    bool gapSet;  // on the live-patch gap set's operations
};
std::vector<FtraceCall> gFtraceCalls;
int gFilterResult, gRegisterResult, gUnregisterResult;
int gGapRegisterResult;  // the gap set's registration alone
int gMutexDepth;

bool IsGapSet(void* ops) { return ops == hobix::LivePatchGapOps(); }
int FakeSetFilterIp(void* ops, uptr ip, int remove, int) {
    gFtraceCalls.push_back({"filter", ip, remove, IsGapSet(ops)});
    return gFilterResult;
}
int FakeRegister(void* ops) {
    gFtraceCalls.push_back({"register", 0, 0, IsGapSet(ops)});
    return IsGapSet(ops) && gGapRegisterResult ? gGapRegisterResult : gRegisterResult;
}
int FakeUnregister(void* ops) {
    gFtraceCalls.push_back({"unregister", 0, 0, IsGapSet(ops)});
    return gUnregisterResult;
}
int FakeSetFilterIps(void* ops, unsigned long* ips, unsigned int count, int remove, int) {
    for (unsigned int i = 0; i < count; ++i) gFtraceCalls.push_back({"filters", ips[i], remove, IsGapSet(ops)});
    return gFilterResult;
}
// Shaped like mutex_lock_nested, which lock-debugging kernels have instead of
// mutex_lock: the subclass must be 0, not whatever was left in the register.
void FakeMutexLock(void*, unsigned subclass) {
    EXPECT_EQ(subclass, 0u);
    ++gMutexDepth;
}
void FakeMutexUnlock(void*) { --gMutexDepth; }

class HookEngineTest : public testing::Test {
protected:
    void SetUp() override {
        host::InstallMemoryImports();
        host::InstallLogCapture();
        gFtraceCalls.clear();
        gFilterResult = gRegisterResult = gUnregisterResult = gGapRegisterResult = 0;
        gMutexDepth = 0;
        patchList_.next = patchList_.prev = &patchList_;
        using hobix::KernelImportTable;
        KernelImportTable[hobix::kKFtraceSetFilterIp] = reinterpret_cast<uptr>(&FakeSetFilterIp);
        KernelImportTable[hobix::kKRegisterFtrace] = reinterpret_cast<uptr>(&FakeRegister);
        KernelImportTable[hobix::kKUnregisterFtrace] = reinterpret_cast<uptr>(&FakeUnregister);
        KernelImportTable[hobix::kKFtraceSetFilterIps] = 0;
        KernelImportTable[hobix::kKMutexLock] = reinterpret_cast<uptr>(&FakeMutexLock);
        KernelImportTable[hobix::kKMutexUnlock] = reinterpret_cast<uptr>(&FakeMutexUnlock);
        KernelImportTable[hobix::kKKlpMutex] = reinterpret_cast<uptr>(&gMutexDepth);
        KernelImportTable[hobix::kKKlpPatches] = reinterpret_cast<uptr>(&patchList_);
        hobix::gLivePatchHelper.state = hobix::kHelperReady;
        holder_ = HookHolder{};
    }
    // The ftrace operations are shared: nothing of a test may stay in them.
    void TearDown() override {
        gFilterResult = gRegisterResult = gUnregisterResult = gGapRegisterResult = 0;
        if (holder_.hook.type != hobix::kHookInvalid || holder_.hook.inGapSet) FtraceHook::Uninstall(&holder_.hook);
        EXPECT_FALSE(holder_.hook.inGapSet);
        EXPECT_EQ(gMutexDepth, 0);
    }
    // The ftrace calls so far, "+" adding and "-" removing, "gap " on the
    // live-patch gap set.
    static std::vector<std::string> Calls() {
        std::vector<std::string> calls;
        for (const FtraceCall& c : gFtraceCalls)
            calls.push_back((c.gapSet ? "gap " : "") + c.what + (c.remove ? "-" : "+"));
        return calls;
    }

    void Install(u8* code, const char* name = "hooked_function", hobix::HookFilterRoutine filter = nullptr) {
        FtraceHook::Install(&holder_.hook, code, {&gHandler, &gLivePatchHandler}, name, &holder_.callOriginal, 0,
                            filter);
        holder_.installed = 1;
    }
    // A registered patch with one kernel-image function replacing name.
    FakePatch* AddPatch(const char* name, void* body, bool replace = false) {
        auto& p = patches_.emplace_back();
        p.funcs[0] = {name, body, false, true, false};
        p.objs[0] = {nullptr, p.funcs};
        p.patch.mod = &gModule;
        p.patch.replace = replace;
        p.patch.objs = p.objs;
        p.patch.list.next = &patchList_;
        p.patch.list.prev = patchList_.prev;
        patchList_.prev->next = &p.patch.list;
        patchList_.prev = &p.patch.list;
        return &p.patch;
    }
    static FakeFunc* FuncOf(FakePatch* patch) { return &patch->objs[0].funcs[0]; }

    struct PatchStorage {
        FakeFunc funcs[2] = {};
        FakeObject objs[2] = {};
        FakePatch patch = {};
    };
    std::deque<PatchStorage> patches_;
    ListHead patchList_;
    HookHolder holder_;
};

struct PrologueCase {
    const char* name;
    u8* code;
    u64 skip;
};
class PrologueTest : public HookEngineTest, public testing::WithParamInterface<PrologueCase> {};

TEST_P(PrologueTest, OriginalIsBehindTheCallSite) {
    Install(GetParam().code);
    EXPECT_EQ(holder_.hook.type, hobix::kHookFtrace);
    EXPECT_EQ(holder_.hook.prologueSkip, GetParam().skip);
    EXPECT_EQ(holder_.callOriginal, GetParam().code + GetParam().skip);
    // The ops carry the per-kernel callback and flags.
    void* ops = hobix::SharedFtraceOpsOf(&holder_.hook);
    EXPECT_EQ(*reinterpret_cast<void**>(ops), reinterpret_cast<void*>(&HobixFtraceSetHook));
    EXPECT_EQ(*reinterpret_cast<uptr*>(static_cast<u8*>(ops) + 8), 0x0086u);
    // The callback finds the hook from the address ftrace reports: the call site.
    EXPECT_EQ(holder_.hook.callSite, reinterpret_cast<uptr>(GetParam().code) + GetParam().skip - 5);
    ASSERT_EQ(gFtraceCalls.size(), 2u);
    EXPECT_EQ(gFtraceCalls[0].what, "filter");
    EXPECT_EQ(gFtraceCalls[0].ip, reinterpret_cast<uptr>(GetParam().code));
    EXPECT_EQ(gFtraceCalls[1].what, "register");
}

// Only a hook whose callback runs a pre-filter (code that may call kernel
// functions) keeps the kernel's recursion protection.
bool AcceptAll(uptr) { return true; }
TEST_F(HookEngineTest, RecursionProtectionOnlyWithAPreFilter) {
    Install(gPlainCode, "filtered_function", &AcceptAll);
    EXPECT_EQ(holder_.hook.filter, &AcceptAll);
    EXPECT_EQ(*reinterpret_cast<uptr*>(static_cast<u8*>(hobix::SharedFtraceOpsOf(&holder_.hook)) + 8), 0x4086u);
}

// The callback calls the file hooks' pre-filters by name: the kind it reads
// must name the filter the hook was given, and any other filter goes through
// the pointer.
struct FilterKindCase {
    const char* name;
    hobix::HookFilterRoutine filter;
    u8 kind;
};
class FilterKindTest : public HookEngineTest, public testing::WithParamInterface<FilterKindCase> {};

TEST_P(FilterKindTest, KindNamesTheFilter) {
    Install(gPlainCode, "filtered_function", GetParam().filter);
    EXPECT_EQ(holder_.hook.filter, GetParam().filter);
    EXPECT_EQ(reinterpret_cast<GazoHookRedirect*>(&holder_.hook)->filterKind, GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Filters, FilterKindTest,
    testing::Values(FilterKindCase{"OpeningFile", &GazoPreFilterOpeningFile, GAZO_FILTER_OPENING_FILE},
                    FilterKindCase{"CreatingOpen", &GazoPreFilterCreatingOpen, GAZO_FILTER_CREATING_OPEN},
                    FilterKindCase{"RegularFile", &GazoPreFilterRegularFile, GAZO_FILTER_REGULAR_FILE},
                    FilterKindCase{"AnyOther", &AcceptAll, GAZO_FILTER_BY_POINTER},
                    FilterKindCase{"None", nullptr, GAZO_FILTER_BY_POINTER}),
    [](const testing::TestParamInfo<FilterKindCase>& info) { return std::string(info.param.name); });

// Removal of hooks that share the ftrace operations: the operations are
// unregistered (the one wait for running callbacks) only with their last
// targets, and before the filter empties, since an empty filter traces
// every function.
class SharedOpsTest : public HookEngineTest {
protected:
    void TearDown() override {
        gFilterResult = gRegisterResult = gUnregisterResult = 0;
        FtraceHook* hooks[] = {&first_.hook, &second_.hook, &third_.hook};
        FtraceHook::Uninstall(hooks, 3);
        HookEngineTest::TearDown();
    }
    void InstallThree() {
        FtraceHook::Install(&first_.hook, gPlainCode, {&gHandler, &gLivePatchHandler}, "first", &first_.callOriginal, 0,
                            nullptr);
        FtraceHook::Install(&second_.hook, gEndbrCode, {&gHandler, &gLivePatchHandler}, "second",
                            &second_.callOriginal, 0, nullptr);
        FtraceHook::Install(&third_.hook, gSealedEndbrCode, {&gHandler, &gLivePatchHandler}, "third",
                            &third_.callOriginal, 0, nullptr);
        gFtraceCalls.clear();
    }
    HookHolder first_{}, second_{}, third_{};
};

TEST_F(SharedOpsTest, OneRegistrationForAllHooks) {
    InstallThree();
    FtraceHook::Install(&holder_.hook, gPlainCode + 8, {&gHandler, &gLivePatchHandler}, "fourth", &holder_.callOriginal,
                        0, nullptr);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"filter+"}));
}

TEST_F(SharedOpsTest, SetRemovalUnregistersOnceBeforeTheFilterEmpties) {
    InstallThree();
    FtraceHook* hooks[] = {&first_.hook, &second_.hook, &third_.hook};
    FtraceHook::Uninstall(hooks, 3);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"unregister+", "filter-", "filter-", "filter-"}));
    for (FtraceHook* hook : hooks) EXPECT_EQ(hook->type, hobix::kHookInvalid);
}

TEST_F(SharedOpsTest, OneFilterChangeWhereTheKernelHasIt) {
    hobix::KernelImportTable[hobix::kKFtraceSetFilterIps] = reinterpret_cast<uptr>(&FakeSetFilterIps);
    InstallThree();
    FtraceHook* hooks[] = {&first_.hook, &third_.hook};
    FtraceHook::Uninstall(hooks, 2);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"filters-", "filters-"}));
    EXPECT_EQ(gFtraceCalls[0].ip, reinterpret_cast<uptr>(gPlainCode));
    EXPECT_EQ(gFtraceCalls[1].ip, reinterpret_cast<uptr>(gSealedEndbrCode));
    EXPECT_EQ(second_.hook.type, hobix::kHookFtrace);
}

TEST_F(SharedOpsTest, HooksLeftKeepTheRegistration) {
    InstallThree();
    FtraceHook::Uninstall(&second_.hook);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"filter-"}));
    EXPECT_EQ(second_.hook.type, hobix::kHookInvalid);
    EXPECT_EQ(first_.hook.type, hobix::kHookFtrace);
    gFtraceCalls.clear();
    FtraceHook* rest[] = {&first_.hook, &third_.hook};
    FtraceHook::Uninstall(rest, 2);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"unregister+", "filter-", "filter-"}));
    // Registered again for the next hook.
    gFtraceCalls.clear();
    FtraceHook::Install(&holder_.hook, gPlainCode, {&gHandler, &gLivePatchHandler}, "again", &holder_.callOriginal, 0,
                        nullptr);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"filter+", "register+"}));
}

// Hooks that follow live patches leave the gap set in the same removal: one
// unregistration (one wait) for all of them, after the hook set's.
TEST_F(SharedOpsTest, RemovalTakesTheGapSetInOneChange) {
    InstallThree();
    ASSERT_TRUE(FtraceHook::SwitchType(&first_.hook, hobix::kHookLivePatch));
    ASSERT_TRUE(FtraceHook::SwitchType(&third_.hook, hobix::kHookLivePatch));
    gFtraceCalls.clear();
    FtraceHook* hooks[] = {&first_.hook, &second_.hook, &third_.hook};
    FtraceHook::Uninstall(hooks, 3);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"unregister+", "filter-", "gap unregister+", "gap filter-",
                                                 "gap filter-"}));
    for (FtraceHook* hook : hooks) {
        EXPECT_EQ(hook->type, hobix::kHookInvalid);
        EXPECT_FALSE(hook->inGapSet);
    }
}

TEST_F(SharedOpsTest, FailedUnregistrationLeavesTheFilterAndTheTypes) {
    InstallThree();
    gUnregisterResult = -16;
    FtraceHook* hooks[] = {&first_.hook, &second_.hook, &third_.hook};
    FtraceHook::Uninstall(hooks, 3);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"unregister+"}));
    for (FtraceHook* hook : hooks) EXPECT_EQ(hook->type, hobix::kHookFtrace);
    EXPECT_NE(host::CapturedLog().find("livepatch: Can't unregister ftrace for hook <second> with result 0x"),
              std::string::npos);
}

TEST_F(SharedOpsTest, SecondHookOnTheSameTargetIsBusy) {
    InstallThree();
    try {
        FtraceHook::Install(&holder_.hook, gPlainCode, {&gHandler, &gLivePatchHandler}, "twice", &holder_.callOriginal,
                            0, nullptr);
        FAIL() << "no exception";
    } catch (const hobix::GazoException& e) {
        EXPECT_EQ(e.code(), hobix::kErrHookBusy);
    }
    EXPECT_TRUE(gFtraceCalls.empty());
    EXPECT_EQ(holder_.hook.type, hobix::kHookInvalid);
}

// Hooks that leave at unload change no filter: their targets go with the
// shared operations' last hooks, or at the release that ends the unload.
class LeftHooksTest : public SharedOpsTest {
protected:
    void TearDown() override {
        gFilterResult = gRegisterResult = gUnregisterResult = 0;
        hobix::ReleaseLeftHooks();
        SharedOpsTest::TearDown();
    }
    void Leave(std::initializer_list<HookHolder*> holders) {
        std::vector<HookHolder*> list(holders);
        for (HookHolder* holder : list) holder->installed = 1;
        hobix::LeaveHooks(list.data(), static_cast<u32>(list.size()));
    }
    u32 RemovalsOf(const void* target) const {
        u32 n = 0;
        for (const FtraceCall& c : gFtraceCalls)
            if (c.remove && c.ip == reinterpret_cast<uptr>(target)) ++n;
        return n;
    }
};

TEST_F(LeftHooksTest, LeavingChangesNoFilterAndTheLastHooksTakeTheLeftTargets) {
    InstallThree();
    Leave({&first_, &second_});
    EXPECT_TRUE(gFtraceCalls.empty());
    for (HookHolder* holder : {&first_, &second_}) {
        EXPECT_EQ(holder->hook.type, hobix::kHookInvalid);
        EXPECT_EQ(holder->installed, 0);
    }
    EXPECT_EQ(third_.hook.type, hobix::kHookFtrace);
    FtraceHook::Uninstall(&third_.hook);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"unregister+", "filter-", "filter-", "filter-"}));
    for (const void* target : {gPlainCode, gEndbrCode, gSealedEndbrCode}) EXPECT_EQ(RemovalsOf(target), 1u);
    gFtraceCalls.clear();
    hobix::ReleaseLeftHooks();
    EXPECT_TRUE(gFtraceCalls.empty());
}

TEST_F(LeftHooksTest, ReleaseUnregistersOnlyWhenNothingElseIsAttached) {
    InstallThree();
    Leave({&second_});
    hobix::ReleaseLeftHooks();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"filter-"}));
    EXPECT_EQ(RemovalsOf(gEndbrCode), 1u);
    gFtraceCalls.clear();
    Leave({&first_, &third_});
    hobix::ReleaseLeftHooks();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"unregister+", "filter-", "filter-"}));
}

TEST_F(LeftHooksTest, FailedUnregistrationKeepsTheLeftTargetsInTheFilter) {
    InstallThree();
    Leave({&first_, &second_, &third_});
    gUnregisterResult = -16;
    hobix::ReleaseLeftHooks();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"unregister+"}));
    gUnregisterResult = 0;
    gFtraceCalls.clear();
    hobix::ReleaseLeftHooks();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"unregister+", "filter-", "filter-", "filter-"}));
}

// The kernel would keep a second filter entry for the same address, and
// removing one would leave the function traced.
TEST_F(LeftHooksTest, HookOnALeftTargetTakesItsFilterEntryOver) {
    InstallThree();
    Leave({&first_});
    Install(gPlainCode, "again");
    EXPECT_TRUE(gFtraceCalls.empty());
    EXPECT_EQ(holder_.hook.type, hobix::kHookFtrace);
    FtraceHook* hooks[] = {&holder_.hook, &second_.hook, &third_.hook};
    FtraceHook::Uninstall(hooks, 3);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"unregister+", "filter-", "filter-", "filter-"}));
    EXPECT_EQ(RemovalsOf(gPlainCode), 1u);
}

TEST_F(LeftHooksTest, HooksInsideLivePatchesAreRemovedFromThem) {
    FakePatch* patch = AddPatch("hooked_function", &gPatchBodyA);
    Install(gPlainCode);
    ASSERT_EQ(holder_.hook.type, hobix::kHookLivePatch);
    ASSERT_EQ(FuncOf(patch)->newFunc, &gLivePatchHandler);
    gFtraceCalls.clear();
    Leave({&holder_});
    EXPECT_EQ(holder_.hook.type, hobix::kHookInvalid);
    EXPECT_EQ(FuncOf(patch)->newFunc, &gPatchBodyA);
    // Only the gap set, which kept the target in ftrace beside the patch, changes.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"gap unregister+", "gap filter-"}));
    EXPECT_FALSE(holder_.hook.inGapSet);
}

// The release begun in a kernel thread, so that the unregistration's wait
// overlaps the rest of the unload: only once no hook is in the table.
class BackgroundReleaseTest : public LeftHooksTest {
protected:
    void SetUp() override {
        LeftHooksTest::SetUp();
        host::InstallSchedulerImports();
        using hobix::KernelImportTable;
        gSchedulerWakeUp = reinterpret_cast<int (*)(void*)>(KernelImportTable[hobix::kKWakeUpProcess]);
        KernelImportTable[hobix::kKWakeUpProcess] = reinterpret_cast<uptr>(&FakeWakeUp);
        KernelImportTable[hobix::kKKthreadCreate] = reinterpret_cast<uptr>(&FakeKthreadCreate);
        KernelImportTable[hobix::kKKthreadStop] = reinterpret_cast<uptr>(&FakeKthreadStop);
        KernelImportTable[hobix::kKSchedSetFifoLow] = reinterpret_cast<uptr>(&FakeSchedSetFifoLow);
        gThread = {};
        gThreadRefused = false;
    }
};

TEST_F(BackgroundReleaseTest, BeginsOnceNoHookIsLeftInTheTable) {
    InstallThree();
    Leave({&first_, &second_});
    hobix::BeginReleasingLeftHooks();
    EXPECT_FALSE(gThread.woken);
    EXPECT_TRUE(gFtraceCalls.empty());
    Leave({&third_});
    hobix::BeginReleasingLeftHooks();
    EXPECT_TRUE(gThread.woken);
    // Under load the thread's filter change and wakes must not queue behind
    // every runnable task.
    EXPECT_TRUE(gThread.aheadOfLoadBeforeWoken);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"unregister+", "filter-", "filter-", "filter-"}));
    EXPECT_EQ(gMutexDepth, 0);
    // The end of the unload reaps the thread and finds nothing left.
    gFtraceCalls.clear();
    hobix::ReleaseLeftHooks();
    EXPECT_TRUE(gThread.stopped);
    EXPECT_EQ(gThread.references, 0);
    EXPECT_TRUE(gFtraceCalls.empty());
}

TEST_F(BackgroundReleaseTest, WithoutTheThreadTheEndReleases) {
    InstallThree();
    Leave({&first_, &second_, &third_});
    gThreadRefused = true;
    hobix::BeginReleasingLeftHooks();
    EXPECT_TRUE(gFtraceCalls.empty());
    EXPECT_NE(host::CapturedLog().find("Can't start the release of left ftrace targets"), std::string::npos);
    hobix::ReleaseLeftHooks();
    EXPECT_EQ(Calls(), (std::vector<std::string>{"unregister+", "filter-", "filter-", "filter-"}));
}

// Nothing left (every hook was removed): no thread.
TEST_F(BackgroundReleaseTest, NothingLeftStartsNoThread) {
    InstallThree();
    FtraceHook* hooks[] = {&first_.hook, &second_.hook, &third_.hook};
    FtraceHook::Uninstall(hooks, 3);
    gFtraceCalls.clear();
    hobix::BeginReleasingLeftHooks();
    EXPECT_FALSE(gThread.woken);
    hobix::ReleaseLeftHooks();
    EXPECT_TRUE(gFtraceCalls.empty());
}

// One stop serves both removals: the set is removed and drained alike, and
// only the filter changes differ (now, or at the release).
struct StopCase {
    const char* name;
    hobix::HookRemoval removal;
    std::vector<std::string> atStop;
    std::vector<std::string> atRelease;
};
class StopHooksTest : public LeftHooksTest, public testing::WithParamInterface<StopCase> {};

TEST_P(StopHooksTest, RemovesDrainsAndClearsTheInstalledSet) {
    InstallThree();
    for (HookHolder* holder : {&first_, &third_}) holder->installed = 1;
    HookHolder* holders[] = {&first_, &second_, &third_};
    hobix::StopHooks(holders, 3, GetParam().removal);
    EXPECT_EQ(Calls(), GetParam().atStop);
    for (HookHolder* holder : {&first_, &third_}) {
        EXPECT_EQ(holder->hook.type, hobix::kHookInvalid);
        EXPECT_EQ(holder->installed, 0);
        EXPECT_EQ(holder->rundown.Count & 1u, 1u);  // drained: no new reference
    }
    // Not installed: left as it was.
    EXPECT_EQ(second_.hook.type, hobix::kHookFtrace);
    EXPECT_EQ(second_.rundown.Count, 0u);
    gFtraceCalls.clear();
    FtraceHook::Uninstall(&second_.hook);
    EXPECT_EQ(Calls(), GetParam().atRelease);
}

INSTANTIATE_TEST_SUITE_P(
    Removals, StopHooksTest,
    testing::Values(StopCase{"Uninstall", hobix::HookRemoval::kUninstall, {"filter-", "filter-"}, {"unregister+", "filter-"}},
                    StopCase{"Leave", hobix::HookRemoval::kLeave, {}, {"unregister+", "filter-", "filter-", "filter-"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Prologues, PrologueTest,
                         testing::Values(PrologueCase{"Endbr", gEndbrCode, 9},
                                         PrologueCase{"SealedEndbr", gSealedEndbrCode, 9},
                                         PrologueCase{"PlainCallSite", gPlainCode, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    int filterResult;
    int registerResult;
    s32 code;
    bool filterRemoved;
};
class InstallFailureTest : public HookEngineTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(InstallFailureTest, ThrowsTranslatedCodeWithTheName) {
    gFilterResult = GetParam().filterResult;
    gRegisterResult = GetParam().registerResult;
    try {
        Install(gPlainCode, "refused_function");
        FAIL() << "no exception";
    } catch (const hobix::GazoException& e) {
        EXPECT_STREQ(e.what(), "refused_function");
        EXPECT_EQ(e.code(), GetParam().code);
    }
    EXPECT_EQ(holder_.hook.type, hobix::kHookInvalid);
    const bool removed = !gFtraceCalls.empty() && gFtraceCalls.back().what == "filter" && gFtraceCalls.back().remove == 1;
    EXPECT_EQ(removed, GetParam().filterRemoved);
}

INSTANTIATE_TEST_SUITE_P(Failures, InstallFailureTest,
                         testing::Values(FailureCase{"FilterInvalid", -22, 0, hobix::kErrHookInvalid, false},
                                         FailureCase{"FilterNoEntry", -2, 0, hobix::kErrHookNoEntry, false},
                                         FailureCase{"RegisterBusy", 0, -16, hobix::kErrHookBusy, true},
                                         FailureCase{"RegisterNoDevice", 0, -19, hobix::kErrHookNoDevice, true},
                                         FailureCase{"RegisterExists", 0, -17, hobix::kErrHookExists, true},
                                         FailureCase{"RegisterOther", 0, -12, -12, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HookEngineTest, SwitchToTheSameTypeIsRefused) {
    Install(gPlainCode);
    EXPECT_FALSE(FtraceHook::SwitchType(&holder_.hook, hobix::kHookFtrace));
    EXPECT_NE(host::CapturedLog().find("livepatch: Hook type is already <Ftrace>"), std::string::npos);
    EXPECT_EQ(holder_.hook.type, hobix::kHookFtrace);
}

// A function already live-patched at installation: the handler goes into the
// patch, and the original it calls is the patch's code, not the unpatched one.
TEST_F(HookEngineTest, InstallIntoPatchedFunctionCallsThePatchedBody) {
    FakePatch* patch = AddPatch("hooked_function", &gPatchBodyA);
    Install(gPlainCode);
    EXPECT_EQ(holder_.hook.type, hobix::kHookLivePatch);
    EXPECT_EQ(FuncOf(patch)->newFunc, &gLivePatchHandler);
    EXPECT_EQ(holder_.callOriginal, &gPatchBodyA);
    // The patch may still be in transition: tasks it leaves on the unpatched
    // function reach the handler through the gap set.
    EXPECT_EQ(Calls(), (std::vector<std::string>{"gap filter+", "gap register+"}));
    EXPECT_TRUE(holder_.hook.inGapSet);
    EXPECT_NE(host::CapturedLog().find("livepatch: Hook for livepatched <hooked_function> is set"), std::string::npos);

    gFtraceCalls.clear();
    FtraceHook::Uninstall(&holder_.hook);
    EXPECT_EQ(FuncOf(patch)->newFunc, &gPatchBodyA);
    EXPECT_EQ(holder_.hook.type, hobix::kHookInvalid);
    EXPECT_FALSE(holder_.hook.inGapSet);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"gap unregister+", "gap filter-"}));
    EXPECT_EQ(host::OutstandingBlocks(), 0u);
}

// While a hook follows live patches its target stays in ftrace beside the
// kernel's live-patch operations, on a set that is not IP-modifying (one
// such user per function) and whose callback redirects only what nobody else
// did. It joins that set before its own set lets the target go, and leaves
// it only once it is back on its own set: no stretch in which a call of the
// target passes unhooked.
TEST_F(HookEngineTest, FollowingALivePatchKeepsTheTargetInFtraceThroughout) {
    Install(gPlainCode);
    gFtraceCalls.clear();
    ASSERT_TRUE(FtraceHook::SwitchType(&holder_.hook, hobix::kHookLivePatch));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"gap filter+", "gap register+", "unregister+", "filter-"}));
    EXPECT_TRUE(holder_.hook.inGapSet);
    void* ops = hobix::LivePatchGapOps();
    EXPECT_EQ(*reinterpret_cast<void**>(ops), reinterpret_cast<void*>(&HobixFtraceLivePatchGap));
    EXPECT_EQ(*reinterpret_cast<uptr*>(static_cast<u8*>(ops) + 8), 0x0004u);
    // The callback finds the hook's live-patch entry behind its call site.
    EXPECT_EQ(reinterpret_cast<GazoHookRedirect*>(&holder_.hook)->livePatchHandler, &gLivePatchHandler);

    gFtraceCalls.clear();
    ASSERT_TRUE(FtraceHook::SwitchType(&holder_.hook, hobix::kHookFtrace));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"filter+", "register+", "gap unregister+", "gap filter-"}));
    EXPECT_FALSE(holder_.hook.inGapSet);
    EXPECT_EQ(holder_.hook.type, hobix::kHookFtrace);
}

// A hook whose way back to ftrace fails keeps its target in the gap set,
// where its calls still reach the handler; the removal takes it out.
TEST_F(HookEngineTest, FailedReturnToFtraceKeepsTheGapSet) {
    Install(gPlainCode);
    ASSERT_TRUE(FtraceHook::SwitchType(&holder_.hook, hobix::kHookLivePatch));
    gRegisterResult = -16;
    EXPECT_FALSE(FtraceHook::SwitchType(&holder_.hook, hobix::kHookFtrace));
    EXPECT_TRUE(holder_.hook.inGapSet);
    gRegisterResult = 0;
    gFtraceCalls.clear();
    FtraceHook::Uninstall(&holder_.hook);
    EXPECT_EQ(Calls(), (std::vector<std::string>{"gap unregister+", "gap filter-"}));
    EXPECT_FALSE(holder_.hook.inGapSet);
}

// The gap set refused: logged, and the hook moves as it would without it.
TEST_F(HookEngineTest, RefusedGapSetStillMovesTheHook) {
    Install(gPlainCode);
    gGapRegisterResult = -16;
    gFtraceCalls.clear();
    ASSERT_TRUE(FtraceHook::SwitchType(&holder_.hook, hobix::kHookLivePatch));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"gap filter+", "gap register+", "gap filter-", "unregister+", "filter-"}));
    EXPECT_EQ(holder_.hook.type, hobix::kHookLivePatch);
    EXPECT_FALSE(holder_.hook.inGapSet);
    EXPECT_NE(host::CapturedLog().find("livepatch: Can't keep <hooked_function> in ftrace beside livepatches"),
              std::string::npos);
    gGapRegisterResult = 0;
    ASSERT_TRUE(FtraceHook::SwitchType(&holder_.hook, hobix::kHookFtrace));
    EXPECT_EQ(holder_.hook.type, hobix::kHookFtrace);
}

// The calling task's side of a live-patch transition, in the fake task.
void SetTaskSide(int side) {
    *reinterpret_cast<int*>(static_cast<u8*>(hobix::CurrentTask()) + KCONST(TaskStructPatchState)) = side;
}
constexpr int kSideUnpatched = 0, kSidePatched = 1;

// The code a hooked call runs is what the kernel would run for the calling
// task: the newer patch's only once it is patched in, and during its
// transition only for tasks already switched to it.
struct RouteCase {
    const char* name;
    bool newerPatched, newerInTransition, olderInTransition;
    int side;
    int expected;  // 0 the unpatched code, 1 the older patch's, 2 the newer's
};

class HookRouteTest : public HookEngineTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(HookRouteTest, CallsRunWhatTheKernelRunsForTheTask) {
    const RouteCase& c = GetParam();
    FakePatch* older = AddPatch("hooked_function", &gPatchBodyA);
    FakePatch* newer = AddPatch("hooked_function", &gPatchBodyB);
    Install(gPlainCode);
    EXPECT_EQ(FuncOf(older)->newFunc, &gLivePatchHandler);
    EXPECT_EQ(FuncOf(newer)->newFunc, &gLivePatchHandler);
    FuncOf(newer)->patched = c.newerPatched;
    FuncOf(newer)->transition = c.newerInTransition;
    FuncOf(older)->transition = c.olderInTransition;
    SetTaskSide(c.side);
    void* const codes[] = {gPlainCode + 5, &gPatchBodyA, &gPatchBodyB};
    EXPECT_EQ(hobix::OriginalForCurrentTask(holder_), codes[c.expected]);
    SetTaskSide(0);
    FtraceHook::Uninstall(&holder_.hook);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, HookRouteTest,
    testing::Values(RouteCase{"NewerEnabled", true, false, false, kSideUnpatched, 2},
                    // Placed before the kernel enables it, or refused by the kernel.
                    RouteCase{"NewerNotYetPatchedIn", false, false, false, kSidePatched, 1},
                    RouteCase{"NewerNotYetPatchedInDuringItsTransition", false, true, false, kSidePatched, 1},
                    RouteCase{"NewerInTransitionTaskNotSwitched", true, true, false, kSideUnpatched, 1},
                    RouteCase{"NewerInTransitionTaskSwitched", true, true, false, kSidePatched, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HookEngineTest, OnlyPatchInTransitionLeavesUnswitchedTasksTheUnpatchedCode) {
    FakePatch* patch = AddPatch("hooked_function", &gPatchBodyA);
    Install(gPlainCode);
    FuncOf(patch)->transition = true;
    SetTaskSide(kSideUnpatched);
    EXPECT_EQ(hobix::OriginalForCurrentTask(holder_), gPlainCode + 5);
    SetTaskSide(kSidePatched);
    EXPECT_EQ(hobix::OriginalForCurrentTask(holder_), &gPatchBodyA);
    SetTaskSide(0);
    // Removed from the patch: the unpatched code for every task.
    hobix::RemoveFromLivePatchFunc(FuncOf(patch), &holder_.hook);
    EXPECT_EQ(hobix::OriginalForCurrentTask(holder_), gPlainCode + 5);
    EXPECT_EQ(holder_.hook.routeFunc, nullptr);
    FtraceHook::Uninstall(&holder_.hook);
}

TEST_F(HookEngineTest, CleanupKeepsOnlyThePlacementAsked) {
    FakePatch* older = AddPatch("hooked_function", &gPatchBodyA);
    FakePatch* newer = AddPatch("hooked_function", &gPatchBodyB, true);
    Install(gPlainCode);
    hobix::HookCleanupSavedData(&holder_.hook, FuncOf(newer));
    EXPECT_EQ(FuncOf(older)->newFunc, &gPatchBodyA);
    EXPECT_EQ(FuncOf(newer)->newFunc, &gLivePatchHandler);
    EXPECT_EQ(hobix::HookFindSavedData(&holder_.hook, FuncOf(older)), nullptr);
    EXPECT_NE(hobix::HookFindSavedData(&holder_.hook, FuncOf(newer)), nullptr);
    EXPECT_NE(host::CapturedLog().find("livepatch: Cleaning up saved data for hooked_function : 0x"),
              std::string::npos);
    FtraceHook::Uninstall(&holder_.hook);
    EXPECT_EQ(host::OutstandingBlocks(), 0u);
}

TEST_F(HookEngineTest, SavedOriginalBeingTheHandlerStopsTheKernel) {
    AddPatch("hooked_function", &gPatchBodyA);
    Install(gPlainCode);
    CONTAINING_RECORD(holder_.hook.savedData.Blink, hobix::HookSavedData, link)->savedNewFunc = &gLivePatchHandler;
    try {
        FtraceHook::UpdateOriginal(&holder_.hook);
        FAIL() << "no bug check";
    } catch (const host::BugCheckRaised& b) {
        EXPECT_EQ(b.code, 0xDEADDEADu);
    }
    CONTAINING_RECORD(holder_.hook.savedData.Blink, hobix::HookSavedData, link)->savedNewFunc = &gPatchBodyA;
    FtraceHook::Uninstall(&holder_.hook);
}

TEST_F(HookEngineTest, SwitchBackToFtraceOnceUnpatched) {
    FakePatch* patch = AddPatch("hooked_function", &gPatchBodyA);
    Install(gPlainCode);
    hobix::RemoveFromLivePatchFunc(FuncOf(patch), &holder_.hook);
    FuncOf(patch)->patched = false;
    EXPECT_EQ(holder_.callOriginal, gPlainCode + 5);
    EXPECT_TRUE(FtraceHook::SwitchType(&holder_.hook, hobix::kHookFtrace));
    EXPECT_EQ(holder_.hook.type, hobix::kHookFtrace);
    EXPECT_NE(host::CapturedLog().find("livepatch: Hook type has been switched from <LivePatch> to <Ftrace>"),
              std::string::npos);
    FtraceHook::Uninstall(&holder_.hook);
    EXPECT_EQ(holder_.hook.type, hobix::kHookInvalid);
}

}  // namespace
