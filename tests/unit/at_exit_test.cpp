// The runtime's at-exit table: fixed capacity, reverse replay, shared by
// RegisterAtExit and the compiler's __cxa_atexit. The table is static and
// never emptied, so each scenario runs in a forked child with a fresh copy.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/AtExit.h"

// AtExit.cpp's __cxa_atexit, renamed in this build (see CMakeLists.txt).
extern "C" int HostCxaAtExit(void (*function)(void*), void* argument, void* dsoHandle);

namespace {

enum class Via { kRegister, kCxa };

// Which routine ran with which argument: the two handlers tell the entries'
// functions apart, the argument identifies the registration.
struct Ran {
    char handler;
    int id;
    bool operator==(const Ran&) const = default;
};

std::vector<Ran> gRan;
int gIds[300];

void HandlerA(void* argument) { gRan.push_back({'A', static_cast<int>(static_cast<int*>(argument) - gIds)}); }
void HandlerB(void* argument) { gRan.push_back({'B', static_cast<int>(static_cast<int*>(argument) - gIds)}); }

struct Registration {
    Via via;
    bool nullFunction;
    int expectedRc;
};

struct Scenario {
    const char* name;
    std::vector<Registration> registrations;
};

std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

// Entries run last-registered first; NULL functions and refused registrations
// never run.
std::vector<Ran> ExpectedRuns(const Scenario& scenario) {
    std::vector<Ran> expected;
    for (int id = static_cast<int>(scenario.registrations.size()) - 1; id >= 0; --id) {
        const Registration& r = scenario.registrations[id];
        if (r.expectedRc == 0 && !r.nullFunction) expected.push_back({r.via == Via::kRegister ? 'A' : 'B', id});
    }
    return expected;
}

void RunScenario(const Scenario& scenario) {
    for (size_t id = 0; id < scenario.registrations.size(); ++id) {
        const Registration& r = scenario.registrations[id];
        void* argument = &gIds[id];
        int rc;
        if (r.via == Via::kRegister)
            rc = hobix::RegisterAtExit(r.nullFunction ? nullptr : &HandlerA, argument, nullptr);
        else
            rc = HostCxaAtExit(r.nullFunction ? nullptr : &HandlerB, argument, nullptr);
        EXPECT_EQ(rc, r.expectedRc) << "registration " << id;
    }
    EXPECT_TRUE(gRan.empty()) << "a handler ran at registration";
    hobix::RunAtExitHandlers();
    const std::vector<Ran> expected = ExpectedRuns(scenario);
    ASSERT_EQ(gRan.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(gRan[i], expected[i]) << "run #" << i << ": got " << gRan[i].handler << gRan[i].id << ", want "
                                        << expected[i].handler << expected[i].id;
    }
}

std::vector<Registration> Alternating(int count, int rc) {
    std::vector<Registration> list;
    for (int i = 0; i < count; ++i) list.push_back({i % 2 ? Via::kCxa : Via::kRegister, false, rc});
    return list;
}

std::vector<Registration> Concat(std::vector<Registration> a, const std::vector<Registration>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Scenario kScenarios[] = {
    {"Empty", {}},
    // Both entry points fill one table of 128; past that both refuse.
    {"FullTableRefusesMore", Concat(Alternating(128, 0), {{Via::kRegister, false, -1}, {Via::kCxa, false, -1}})},
    {"FullTableViaCxaOnly", Concat(std::vector<Registration>(128, {Via::kCxa, false, 0}), {{Via::kCxa, false, -1}})},
    {"NullFunctionsSkipped",
     {{Via::kRegister, false, 0}, {Via::kRegister, true, 0}, {Via::kCxa, true, 0}, {Via::kCxa, false, 0}}},
    // A NULL entry still takes its slot.
    {"NullFunctionsTakeSlots",
     Concat(std::vector<Registration>(127, {Via::kRegister, true, 0}),
            {{Via::kCxa, false, 0}, {Via::kRegister, false, -1}})},
};

class AtExitTest : public testing::TestWithParam<Scenario> {};

TEST_P(AtExitTest, ReplaysInReverse) {
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        RunScenario(GetParam());
        std::fflush(stdout);
        _exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child died with status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the child's failures above";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, AtExitTest, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
