// String and buffer references.
#include <string>

#include "DexilFixture.h"
#include "dexil/ZrReferences.h"
#include "runtime/NtStatus.h"
#include "dexil/ZrTokenInformation.h"
#include "runtime/CpuState.h"

namespace {

// Pool type 1 escapes the size limit that types 0 and 2 meet in the size cases below.
constexpr u32 kPaged = 1;
constexpr u32 kNonPaged = 0;

class References : public DexilTest {};

// The host raises a bug check as a C++ exception, so the test can go on after it. The code is the
// same for each reference-count failure; arg1 tells which check fired. If fn returns normally,
// ADD_FAILURE reports it.
template <typename Fn>
void ExpectBugCheck(Fn fn, u64 subCode) {
    try {
        fn();
        ADD_FAILURE() << "no bug check";
    } catch (const host::BugCheckRaised& bug) {
        EXPECT_EQ(bug.code, 0x0BAD0011u);
        EXPECT_EQ(bug.arg1, subCode);
    }
}

TEST_F(References, EmptyStringGivesAReferenceWithoutText) {
    // Length 0 with a null Buffer is accepted as input. The reference is still a real allocation
    // and must be released.
    STRING empty = {0, 0, nullptr};
    ZR_STRING_REF* ref;
    ASSERT_EQ(ZrAllocateStringRef(&empty, kPaged, &ref), STATUS_SUCCESS);
    STRING* s = ZrGetStringRefString(ref);
    EXPECT_EQ(s->Buffer, nullptr);
    EXPECT_EQ(s->MaximumLength, 0);
    EXPECT_FALSE(ZrIsStringValid(s));
    ZrDereferenceStringRef(ref);
}

TEST_F(References, TextIsCopiedInlineWithoutTerminator) {
    std::string text = "hello";
    // Both lengths are 5 and leave out the NUL that std::string keeps, so a copy that counted a
    // terminator would show up in MaximumLength.
    STRING src = {5, 5, text.data()};
    ZR_STRING_REF* ref;
    ASSERT_EQ(ZrAllocateStringRef(&src, kNonPaged, &ref), STATUS_SUCCESS);
    STRING* s = ZrGetStringRefString(ref);
    EXPECT_EQ(std::string(s->Buffer, s->Length), "hello");
    EXPECT_EQ(s->MaximumLength, 5);
    // The text starts right behind the header in the same block, so one free releases both and
    // Buffer is valid only as long as the reference.
    EXPECT_EQ(s->Buffer, reinterpret_cast<char*>(ref + 1));
    EXPECT_TRUE(ZrIsStringValid(s));
    ZrDereferenceStringRef(ref);
}

// Allocation gives count 1 and the two reference calls raise it to 3. The plain and the Ex calls
// work on the same count, so they can be mixed.
TEST_F(References, CountsAndOverRelease) {
    std::string text = "x";
    STRING src = {1, 1, text.data()};
    ZR_STRING_REF* ref;
    ASSERT_EQ(ZrAllocateStringRef(&src, kPaged, &ref), STATUS_SUCCESS);
    ZrReferenceStringRef(ref);
    ZrReferenceStringRefEx(ref, 1);
    // The snapshot is taken with three references held: two releases must leave it unchanged and
    // the third must take away exactly one block.
    size_t blocks = host::OutstandingBlocks();
    ZrDereferenceStringRef(ref);
    ZrDereferenceStringRefEx(ref, 1);
    EXPECT_EQ(host::OutstandingBlocks(), blocks);
    ZrDereferenceStringRef(ref);
    EXPECT_EQ(host::OutstandingBlocks(), blocks - 1) << "freed at the third release";
    // A reference whose count is already 0 (a fresh one set to 0 here).
    ZR_STRING_REF dead = {0, 0, {0, 0, nullptr}};
    // Count 0 stops both directions, each with its own sub-code: 34 for a release, 32 for a new
    // reference.
    ExpectBugCheck([&] { ZrDereferenceStringRef(&dead); }, 34);
    ExpectBugCheck([&] { ZrReferenceStringRef(&dead); }, 32);
    // One more reference on 0xFFFFFFFF would wrap the count to 0 and make a held object look dead,
    // so the call stops with 33 instead.
    ZR_STRING_REF full = {0xFFFFFFFFu, 0, {0, 0, nullptr}};
    ExpectBugCheck([&] { ZrReferenceStringRef(&full); }, 33);
}

// One row: a pool type, a text length in bytes and the status that both string allocators must
// return for it.
struct SizeCase {
    u32 poolType;
    u32 capacity;
    NTSTATUS status;
};

class StringRefSizes : public References, public ::testing::WithParamInterface<SizeCase> {};

// The limit counts header plus text, and the copying allocator and the size-only one must agree on
// each case.
TEST_P(StringRefSizes, NonPagedReferencesAreBoundedByTheNoWaitLimit) {
    const SizeCase& c = GetParam();
    std::string text(c.capacity, 't');
    STRING src = {static_cast<u16>(c.capacity), static_cast<u16>(c.capacity), text.data()};
    ZR_STRING_REF* ref = nullptr;
    EXPECT_EQ(ZrAllocateStringRef(&src, c.poolType, &ref), c.status);
    // ref starts as null and is released only if a call set it, which lets success and failure
    // rows share one body.
    if (ref) ZrDereferenceStringRef(ref);
    ref = nullptr;
    EXPECT_EQ(ZrAllocateStringRefBySize(static_cast<u16>(c.capacity), c.poolType, &ref), c.status);
    if (ref) ZrDereferenceStringRef(ref);
}

// For types 0 and 2 header plus text may reach 65535 bytes. A text of 65535 - sizeof(header) fits
// exactly, one byte more makes 65536 and fails. Type 1 takes the full 65535 bytes of text although
// the total is then above that limit.
INSTANTIATE_TEST_SUITE_P(Cases, StringRefSizes,
                         ::testing::Values(SizeCase{kNonPaged, 65535 - sizeof(ZR_STRING_REF), STATUS_SUCCESS},
                                           SizeCase{kNonPaged, 65535, STATUS_INSUFFICIENT_RESOURCES},
                                           SizeCase{2, 65535 - sizeof(ZR_STRING_REF) + 1, STATUS_INSUFFICIENT_RESOURCES},
                                           SizeCase{kPaged, 65535, STATUS_SUCCESS}));

// Filled in by FreeData and shared by the whole file, so a test has to reset the count before it
// uses it.
int gFreed;
void* gFreedData;
void FreeData(void* data) {
    ++gFreed;
    gFreedData = data;
}

// The reference does not copy the data, it keeps the caller's pointer. The free routine runs once,
// at the last release, and gets that same pointer; the static array needs no real freeing.
TEST_F(References, BufferReferenceWithAFreeRoutine) {
    static char data[16];
    ZR_BUFFER_REF* ref;
    gFreed = 0;
    ASSERT_EQ(ZrAssignBufferRef(data, 16, kNonPaged, FreeData, &ref), STATUS_SUCCESS);
    EXPECT_EQ(ZrGetBufferRefData(ref), data);
    EXPECT_EQ(ZrGetBufferRefSize(ref), 16u);
    ZrReferenceBufferRef(ref);
    ZrDereferenceBufferRef(ref);
    EXPECT_EQ(gFreed, 0);
    ZrDereferenceBufferRef(ref);
    EXPECT_EQ(gFreed, 1);
    EXPECT_EQ(gFreedData, data);
    ZR_BUFFER_REF dead = {0, 0, nullptr, nullptr}, held = {1, 0, nullptr, nullptr};
    ExpectBugCheck([&] { ZrReferenceBufferRef(&dead); }, 35);
    // Releasing 2 from a count of 1 would go below zero. The amount is checked against the count,
    // so this stops with 37 although the object is still held.
    ExpectBugCheck([&] { ZrDereferenceBufferRefEx(&held, 2); }, 37);
    ZR_BUFFER_REF full = {0xFFFFFFFFu, 0, nullptr, nullptr};
    ExpectBugCheck([&] { ZrReferenceBufferRef(&full); }, 36);
}

// With the last two fields null the getter returns the address of the Data field itself: the bytes
// then begin there instead of behind a pointer.
TEST_F(References, InlineBufferDataWithoutAFreeRoutine) {
    ZR_BUFFER_REF ref = {1, 4, nullptr, nullptr};
    EXPECT_EQ(ZrGetBufferRefData(&ref), &ref.Data);
}

// Header and data in one allocation: the data fill the room past the header
// (ASan sees an overflow), and the last release frees that one block.
TEST_F(References, BufferReferenceAllocatedWithItsDataInline) {
    const auto before = host::OutstandingBlocks();
    ZR_BUFFER_REF* ref = nullptr;
    ASSERT_EQ(ZrAllocateBufferRefBySize(100, kPaged, &ref), STATUS_SUCCESS);
    EXPECT_EQ(ZrGetBufferRefSize(ref), 100u);
    EXPECT_EQ(ZrGetBufferRefData(ref), &ref->Data);
    // Writes all 100 promised bytes, starting at the Data field, so a block sized too small is
    // caught here.
    __builtin_memset(ZrGetBufferRefData(ref), 0x5A, 100);
    EXPECT_EQ(host::OutstandingBlocks(), before + 1);
    ZrReferenceBufferRef(ref);
    ZrDereferenceBufferRef(ref);
    EXPECT_EQ(host::OutstandingBlocks(), before + 1);
    ZrDereferenceBufferRef(ref);
    EXPECT_EQ(host::OutstandingBlocks(), before);
    // The very next kmalloc fails. The caller must get the status and an output pointer that is
    // still null.
    host::FailKmallocCall(1);
    ZR_BUFFER_REF* none = nullptr;
    EXPECT_EQ(ZrAllocateBufferRefBySize(8, kPaged, &none), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(none, nullptr);
}

// Assigning needs memory for the header even when there is no data, so it can fail too, and then
// leaves ref untouched.
TEST_F(References, ExhaustedMemory) {
    ZR_BUFFER_REF* ref = nullptr;
    host::FailKmallocCall(1);
    EXPECT_EQ(ZrAssignBufferRef(nullptr, 0, kPaged, nullptr, &ref), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ref, nullptr);
}

// The two ids come from different places: the user id from the passed credentials, the login uid
// from the current task. The values 1000 and 0 differ so that mixing them up would show.
TEST_F(References, TokenRecordsTheUidAndTheCreatorsLoginUid) {
    // Offsets as host/KernelConstants.S gives them.
    u8 cred[16] = {};
    u32 uid = 1000, loginUid = 0;
    memcpy(cred + 4, &uid, 4);
    memcpy(static_cast<u8*>(hobix::CurrentTask()) + 0x50, &loginUid, 4);
    ZR_TOKEN_INFORMATION* token = nullptr;
    ASSERT_EQ(ZrCreateTokenInformation(cred, &token), STATUS_SUCCESS);
    EXPECT_EQ(token->Header.Type, 0x7A72000Bu);
    EXPECT_EQ(token->Header.ReferenceCount, 1u);
    EXPECT_EQ(*ZrGetTokenUser(token), 1000u);
    EXPECT_EQ(ZrGetTokenUser(token), &token->UserId);
    EXPECT_EQ(ZrGetTokenLoginUid(token), 0u);
    EXPECT_EQ(ZrGetTokenReservedDword(token), 0u);
    EXPECT_EQ(ZrGetTokenReservedBuffer(token), nullptr);
    EXPECT_EQ(ZrGetTokenReservedValue(token), 0u);
    // The generic object calls work through the token's header: count 1 to 2 and back to 1. The
    // last release below then takes it to 0 and frees one block.
    ReferenceObject(&token->Header);
    DereferenceObject(&token->Header);
    size_t blocks = host::OutstandingBlocks();
    DereferenceObject(&token->Header);
    EXPECT_EQ(host::OutstandingBlocks(), blocks - 1);
}

}  // namespace
