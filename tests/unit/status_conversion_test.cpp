// NTSTATUS packing into the kernel's error range, and the framework exceptions
// that carry such packed codes.
#include <gtest/gtest.h>

#include <cstdio>

#include "runtime/Exceptions.h"
#include "runtime/StatusConversion.h"

namespace {

struct StatusCase {
    u32 status;
    int expected;
};

std::ostream& operator<<(std::ostream& os, const StatusCase& c) {
    char text[64];
    std::snprintf(text, sizeof(text), "0x%08X -> %d", c.status, c.expected);
    return os << text;
}

// Each row sits on or next to a boundary of one packing range.
const StatusCase kStatusCases[] = {
    {0x00000000, -4095},                    // success is no error code
    {static_cast<u32>(-22), -22},           // errno values pass through
    {static_cast<u32>(-1), -1},             // top of the errno range
    {static_cast<u32>(-4095), -4095},       // bottom of the errno range
    {static_cast<u32>(-4096), -4095},       // just below: 0xFFFFF000, sev 3 fac 0xFFF code 0xF000
    {0xC0000001, -4094},                    // sev 3 fac 0: first code
    {0xC0000022, -4061},
    {0xC00007FE, -2049},                    // sev 3 fac 0: last code
    {0xC00007FF, -4095},                    // one past it
    {0xC0000000, -4095},                    // code 0 never packs
    {0xC01C0001, -2046},                    // sev 3 fac 0x1C: first code
    {0xC01C000B, -2036},
    {0xC01C00FE, -1793},                    // sev 3 fac 0x1C: last code
    {0xC01C00FF, -4095},
    {0xC01D0001, -4095},                    // facility 0x1D is not packed
    {0xCFFF0001, -766},                     // sev 3 fac 0xFFF: first code
    {0xCFFF00FE, -513},
    {0xCFFF00FF, -4095},
    {0x80000005, -762},                     // sev 2, any facility
    {0x80000001, -766},
    {0x8ABC00FE, -513},
    {0x8ABC00FF, -4095},
    {0x80000000, -4095},
    {0x40000000, -4095},                    // informational
    {0x40000001, -4095},
    {0x00010001, -4095},                    // success with a facility
};

class StatusToErrorCodeTest : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusToErrorCodeTest, MapsToExpectedCode) {
    EXPECT_EQ(hobix::StatusToErrorCode(GetParam().status), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, StatusToErrorCodeTest, testing::ValuesIn(kStatusCases));

// The exception constructor takes a signed value; the bit pattern must pack
// exactly as the conversion does.
class GazoExceptionCodeTest : public testing::TestWithParam<StatusCase> {};

TEST_P(GazoExceptionCodeTest, PacksLikeStatusToErrorCode) {
    const hobix::GazoException e("packed", static_cast<s32>(GetParam().status));
    EXPECT_EQ(e.code(), GetParam().expected);
    EXPECT_STREQ(e.what(), "packed");
}

INSTANTIATE_TEST_SUITE_P(Boundaries, GazoExceptionCodeTest, testing::ValuesIn(kStatusCases));

TEST(FrameworkExceptions, ResolveNotFoundCaughtAsBaseKeepsNameAndCode) {
    try {
        throw hobix::ResolveNotFound("some_kernel_symbol", hobix::kErrImportNotFound);
    } catch (const hobix::GazoException& e) {
        EXPECT_STREQ(e.what(), "some_kernel_symbol");
        EXPECT_EQ(e.code(), -511);
        return;
    }
    FAIL() << "not caught as GazoException";
}

TEST(FrameworkExceptions, InitFuncErrorIsAStdException) {
    // The entry code's last handlers catch std::exception.
    try {
        throw hobix::InitFuncError("set_memory_rw failed", hobix::kErrSetMemory);
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "set_memory_rw failed");
        ASSERT_NE(dynamic_cast<const hobix::GazoException*>(&e), nullptr);
        EXPECT_EQ(dynamic_cast<const hobix::GazoException&>(e).code(), -509);
        return;
    }
    FAIL() << "not caught as std::exception";
}

}  // namespace
