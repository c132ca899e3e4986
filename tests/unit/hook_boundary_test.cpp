// Hook bodies that fail, on the host: a handler entered as from the ftrace
// callback, its body's work inside HookBoundary, and a fake original behind
// the real call-through pad. Whatever the work does, the original runs at
// most once, a failure before it still runs it, and the rundown reference is
// dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "host/HostBackend.h"
#include "hooks/HookBoundary.h"
#include "hooks/HookHandler.h"
#include "runtime/Exceptions.h"

// The pad ends in the kernel's return thunk; on the host a plain return.
asm(R"(
    .text
    .globl __x86_return_thunk
    .type __x86_return_thunk, @function
__x86_return_thunk:
    ret
    .size __x86_return_thunk, . - __x86_return_thunk
)");

namespace {

using hobix::HookHolder;

HookHolder gHolder;
HookHolder gVoidHolder;

struct OriginalRecord {
    int calls = 0;
    void* first = nullptr;
    int second = 0;
};
OriginalRecord gOriginal;

int FakeOriginal(void* first, int second) {
    ++gOriginal.calls;
    gOriginal.first = first;
    gOriginal.second = second;
    return second * 3 + 1;
}

int gVoidOriginalCalls;
void FakeVoidOriginal(int) { ++gVoidOriginalCalls; }

enum class Work { kPass, kFrameworkFailureBefore, kBadAllocBefore, kOtherThrowBefore, kFailureAfter, kRefuse };
Work gWork;
constexpr int kRefused = -13;

int Body(void* first, int second) noexcept {
    return hobix::HookBoundary<int>(gHolder, [&](auto& original) {
        switch (gWork) {
        case Work::kPass: return original(first, second);
        case Work::kFrameworkFailureBefore:
            // Changed copies must not reach the original of the fallback.
            first = nullptr;
            second = -1;
            throw hobix::GazoException("before", -22);
        case Work::kBadAllocBefore: throw std::bad_alloc();
        case Work::kOtherThrowBefore: throw 42;
        case Work::kFailureAfter:
            original(first, second + 1);
            throw std::runtime_error("after");
        case Work::kRefuse: return kRefused;
        }
        return 0;
    }, first, second);
}

bool gVoidWorkThrows;
void VoidBody(int value) noexcept {
    hobix::HookBoundary<void>(gVoidHolder, [&](auto& original) {
        if (gVoidWorkThrows) throw std::runtime_error("void before");
        original(value);
    }, value);
}

using Handler = hobix::HookHandler<gHolder, Body>;
using VoidHandler = hobix::HookHandler<gVoidHolder, VoidBody>;

int NotNoexcept(void*, int) { return 0; }
static_assert(hobix::kIsNoexceptHookBody<Body>);
static_assert(hobix::kIsNoexceptHookBody<VoidBody>);
static_assert(!hobix::kIsNoexceptHookBody<NotNoexcept>, "a body that may throw is refused at compile time");

struct BoundaryCase {
    const char* name;
    Work work;
    int result;
    int originalCalls;
    int originalSecond;      // the argument the original received
    const char* logged;      // nullptr: nothing logged
};

std::ostream& operator<<(std::ostream& os, const BoundaryCase& c) { return os << c.name; }

const BoundaryCase kCases[] = {
    {"PassThrough", Work::kPass, 22, 1, 7, nullptr},
    {"FrameworkFailureBeforeRunsOriginal", Work::kFrameworkFailureBefore, 22, 1, 7,
     "hook: the handler of <test_target> failed before calling the original: before"},
    {"BadAllocBeforeRunsOriginal", Work::kBadAllocBefore, 22, 1, 7, "failed before calling the original"},
    {"NonStdExceptionBeforeRunsOriginal", Work::kOtherThrowBefore, 22, 1, 7,
     "failed before calling the original: not a std::exception"},
    {"FailureAfterKeepsOriginalResult", Work::kFailureAfter, 25, 1, 8,
     "failed after calling the original: after"},
    {"RefusalSkipsOriginal", Work::kRefuse, kRefused, 0, 0, nullptr},
};

class HookBoundaryTest : public testing::TestWithParam<BoundaryCase> {
protected:
    void SetUp() override {
        gHolder = {};
        gHolder.callOriginal = reinterpret_cast<void*>(&FakeOriginal);
        gHolder.hook.name = "test_target";
        gOriginal = {};
        host::InstallLogCapture();
    }
};

TEST_P(HookBoundaryTest, OriginalRunsOnceUnlessRefused) {
    const BoundaryCase& c = GetParam();
    gWork = c.work;
    int marker;
    // As the ftrace callback does: one reference, taken before the handler.
    ASSERT_TRUE(AcquireRundown(&gHolder.rundown));
    EXPECT_EQ(Handler::FromFtrace(&marker, 7), c.result);
    EXPECT_EQ(gOriginal.calls, c.originalCalls);
    if (c.originalCalls) {
        EXPECT_EQ(gOriginal.first, &marker);
        EXPECT_EQ(gOriginal.second, c.originalSecond);
    }
    EXPECT_EQ(gHolder.rundown.Count, 0u) << "the handler's rundown reference was not dropped";
    const std::string log = host::CapturedLog();
    if (c.logged) EXPECT_THAT(log, testing::HasSubstr(c.logged));
    else EXPECT_EQ(log, "");
}

INSTANTIATE_TEST_SUITE_P(Works, HookBoundaryTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<BoundaryCase>& info) { return info.param.name; });

TEST(HookBoundaryVoidTest, FailureBeforeRunsTheOriginalOfAVoidFunction) {
    gVoidHolder = {};
    gVoidHolder.callOriginal = reinterpret_cast<void*>(&FakeVoidOriginal);
    gVoidHolder.hook.name = "void_target";
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "work throws" : "work passes");
        gVoidWorkThrows = throws;
        gVoidOriginalCalls = 0;
        ASSERT_TRUE(AcquireRundown(&gVoidHolder.rundown));
        VoidHandler::FromFtrace(5);
        EXPECT_EQ(gVoidOriginalCalls, 1);
        EXPECT_EQ(gVoidHolder.rundown.Count, 0u);
    }
}

TEST(HookBoundaryLivePatchTest, EntryDuringRundownCallsOriginalWithoutBody) {
    gHolder = {};
    gHolder.callOriginal = reinterpret_cast<void*>(&FakeOriginal);
    gHolder.hook.name = "test_target";
    gOriginal = {};
    gWork = Work::kRefuse;  // the body would refuse: it must not run
    gHolder.rundown.Count = 1;  // rundown begun, no references
    int marker;
    EXPECT_EQ(Handler::FromLivePatch(&marker, 2), 7);
    EXPECT_EQ(gOriginal.calls, 1);
    EXPECT_EQ(gHolder.rundown.Count, 1u);
}

}  // namespace
