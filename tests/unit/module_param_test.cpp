// The module's boolean parameter routines, called by the kernel with its own
// kernel_param record; the value byte is reached through the record only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/KernelConstants.h"
#include "runtime/ModuleParam.h"

namespace {

// A kernel_param stand-in: the arg pointer at the per-kernel offset, and
// guard bytes all around so a write to the wrong place shows.
class FakeKernelParam {
public:
    explicit FakeKernelParam(u8 initial) : value_(initial) {
        std::memset(record_, 0xA5, sizeof(record_));
        u8* arg = &value_;
        std::memcpy(record_ + KCONST(KernelParamArg), &arg, sizeof(arg));
    }
    const void* record() const { return record_; }
    u8 value() const { return value_; }

private:
    alignas(8) unsigned char record_[64];
    u8 value_;
};

constexpr u8 kUntouched = 0x5A;  // neither 0 nor 1

struct SetCase {
    const char* label;
    const char* value;
    int rc;
    u8 byte;  // after the call; kUntouched when it must not change
};

std::ostream& operator<<(std::ostream& os, const SetCase& c) { return os << c.label; }

const SetCase kSetCases[] = {
    {"Null", nullptr, 0, 1},  // "gazo.enable_fs_contexts" without "=value"
    {"y", "y", 0, 1},
    {"Y", "Y", 0, 1},
    {"yes", "yes", 0, 1},
    {"One", "1", 0, 1},
    {"n", "n", 0, 0},
    {"N", "N", 0, 0},
    {"Zero", "0", 0, 0},
    {"no", "no", 0, 0},
    {"o", "o", -22, kUntouched},
    {"Empty", "", -22, kUntouched},
    {"HighByte", "\x80", -22, kUntouched},
    {"Two", "2", -22, kUntouched},
};

class ParamSetBoolTest : public testing::TestWithParam<SetCase> {};

TEST_P(ParamSetBoolTest, SetsByteThroughRecord) {
    ASSERT_LE(KCONST(KernelParamArg) + sizeof(void*), 64u) << "fake record too small for the constant";
    const u8 globalBefore = enable_fs_contexts;
    FakeKernelParam param(kUntouched);
    EXPECT_EQ(ParamSetBool(GetParam().value, param.record()), GetParam().rc);
    EXPECT_EQ(param.value(), GetParam().byte);
    // The record decides where the byte is, not the module's own variable.
    EXPECT_EQ(enable_fs_contexts, globalBefore);
}

INSTANTIATE_TEST_SUITE_P(Inputs, ParamSetBoolTest, testing::ValuesIn(kSetCases),
                         [](const testing::TestParamInfo<SetCase>& info) { return info.param.label; });

struct GetCase {
    u8 byte;
    const char* shown;
};

std::ostream& operator<<(std::ostream& os, const GetCase& c) { return os << "byte " << int(c.byte); }

class ParamGetBoolTest : public testing::TestWithParam<GetCase> {};

TEST_P(ParamGetBoolTest, ShowsLetterAndNewline) {
    FakeKernelParam param(GetParam().byte);
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(ParamGetBool(buffer, param.record()), 2);
    // The kernel hands in a zeroed page and uses the returned length.
    EXPECT_EQ(std::string(buffer, 3), std::string(GetParam().shown) + "#");
}

INSTANTIATE_TEST_SUITE_P(Bytes, ParamGetBoolTest, testing::Values(GetCase{1, "Y\n"}, GetCase{0, "N\n"}),
                         [](const testing::TestParamInfo<GetCase>& info) { return "Byte" + std::to_string(info.param.byte); });

TEST(ParamGetBool, NullBufferIsInvalid) {
    FakeKernelParam param(1);
    EXPECT_EQ(ParamGetBool(nullptr, param.record()), -22);
}

}  // namespace
