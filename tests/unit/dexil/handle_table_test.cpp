// The handle table: format, types, statuses, closing.
#include <map>

#include "DexilFixture.h"
#include "runtime/NtStatus.h"
#include "dexil/process/HandleTable.h"

namespace {

// Net references for each object address. The plain Ref and Deref get no context, so the counts
// have to live outside the fixture.
std::map<void*, int>& Refs() {
    static std::map<void*, int> refs;
    return refs;
}
void Ref(void* o) { ++Refs()[o]; }
void Deref(void* o) { --Refs()[o]; }
// The count moves by the number behind the context, so a change of 3 shows that the registered
// context arrived.
void RefEx(void* context, void* o) { Refs()[o] += *static_cast<int*>(context); }
void DerefEx(void* context, void* o) { Refs()[o] -= *static_cast<int*>(context); }

class HandleTable : public DexilTest {
protected:
    void SetUp() override {
        DexilTest::SetUp();
        Refs().clear();
        ASSERT_EQ(HtbpInitialize(), STATUS_SUCCESS);
        ASSERT_EQ(HtbCreateHandleTable(&table_), STATUS_SUCCESS);
    }
    void TearDown() override {
        // Destroying the table gives back what open handles still hold, so the counts are compared
        // with zero only afterwards. A test that destroys the table itself must set table_ to
        // null.
        if (table_) HtbDestroyHandleTable(table_);
        HtbpUninitialize();
        for (auto& [object, count] : Refs()) EXPECT_EQ(count, 0) << "object " << object;
        DexilTest::TearDown();
    }
    HTB_HANDLE_TABLE* table_ = nullptr;
    int a_ = 0, b_ = 0;
};

TEST(HandleFormat, TypeTagAndBucketHash) {
    // The type's tag fills the top 16 bits and the sequence the lower 48. The values here fit a
    // tag made by XOR of the type's two 16-bit halves: 0x00010001 gives 0 and 0xFFFF0000 gives
    // 0xFFFF.
    EXPECT_EQ(HtbpMakeHandle(2, 4), 0x0004000000000002ull);
    EXPECT_EQ(HtbpMakeHandle(2, 0x00010001) >> 48, 0u);
    EXPECT_EQ(HtbpMakeHandle(0x1234567890ABCull, 0xFFFF0000) >> 48, 0xFFFFu);
    EXPECT_EQ(HtbpMakeHandle(0xFFFF000000000001ull, 1), 0x0001000000000001ull) << "sequence keeps 48 bits";
    u64 h = 0x0004000000000002ull;
    // Only the low 32 bits count, so the tag has no part in the hash: sequence 2 gives 2 - 0x80000
    // = 0xFFF80002 for every type.
    EXPECT_EQ(HtbpHandleHash(h), static_cast<u32>(h - (h << 18)));
}

// The expected value depends on SetUp initialising the handle code anew. The table holds one
// reference for the handle, and the lookup adds one that the caller must release; the handle's own
// goes when TearDown destroys the table.
TEST_F(HandleTable, FirstHandleAfterStartUpCarriesSequenceTwo) {
    HTB_TYPE_DESCRIPTOR type = {4, Ref, Deref};
    ASSERT_EQ(HtbRegisterType(table_, &type), STATUS_SUCCESS);
    u64 handle = 0;
    ASSERT_EQ(HtbCreateHandle(table_, &a_, 4, &handle), STATUS_SUCCESS);
    EXPECT_EQ(handle, 0x0004000000000002ull);
    EXPECT_EQ(Refs()[&a_], 1);
    void* object = nullptr;
    ASSERT_EQ(HtbReferenceObjectByHandle(table_, handle, 4, &object), STATUS_SUCCESS);
    EXPECT_EQ(object, &a_);
    EXPECT_EQ(Refs()[&a_], 2);
    Deref(object);
}

TEST_F(HandleTable, TypeRegistration) {
    HTB_TYPE_DESCRIPTOR seven = {7, Ref, Deref};
    EXPECT_EQ(HtbRegisterType(table_, &seven), STATUS_SUCCESS);
    EXPECT_EQ(HtbRegisterType(table_, &seven), STATUS_DUPLICATE_OBJECTID);
    // Static because the handle on b_ is still open when the test returns: TearDown's release
    // reads the weight through this pointer.
    static int weight = 3;
    // The low 32 bits equal 7, so this type counts as the one already registered.
    HTB_TYPE_DESCRIPTOR_EX collides = {0x100000007ull, &weight, RefEx, DerefEx};
    EXPECT_EQ(HtbRegisterTypeEx(table_, &collides), STATUS_DUPLICATE_OBJECTID);
    HTB_TYPE_DESCRIPTOR_EX eight = {8, &weight, RefEx, DerefEx};
    EXPECT_EQ(HtbRegisterTypeEx(table_, &eight), STATUS_SUCCESS);
    u64 handle;
    ASSERT_EQ(HtbCreateHandle(table_, &b_, 8, &handle), STATUS_SUCCESS);
    EXPECT_EQ(Refs()[&b_], 3) << "the extended routines get the context";
    EXPECT_EQ(HtbCreateHandle(table_, &b_, 9, &handle), STATUS_INVALID_PARAMETER_3);
}

TEST_F(HandleTable, WrongTypeUnknownHandleAndDoubleClose) {
    HTB_TYPE_DESCRIPTOR one = {1, Ref, Deref}, two = {2, Ref, Deref};
    HtbRegisterType(table_, &one);
    HtbRegisterType(table_, &two);
    u64 handle;
    ASSERT_EQ(HtbCreateHandle(table_, &a_, 1, &handle), STATUS_SUCCESS);
    void* object = nullptr;
    // A known handle asked for with the wrong type is invalid rather than not found, and neither
    // the output nor the count changes.
    EXPECT_EQ(HtbReferenceObjectByHandle(table_, handle, 2, &object), STATUS_INVALID_HANDLE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(Refs()[&a_], 1);
    // Turns sequence 2 into 0x12, which was never issued, and leaves the type tag intact.
    EXPECT_EQ(HtbReferenceObjectByHandle(table_, handle ^ 0x10, 1, &object), STATUS_NOT_FOUND);
    EXPECT_EQ(HtbCloseHandle(table_, handle), STATUS_SUCCESS);
    EXPECT_EQ(HtbCloseHandle(table_, handle), STATUS_NOT_FOUND);
    EXPECT_EQ(Refs()[&a_], 0);
}

TEST_F(HandleTable, CloseByTypeAndCloseTable) {
    HTB_TYPE_DESCRIPTOR one = {1, Ref, Deref}, two = {2, Ref, Deref};
    HtbRegisterType(table_, &one);
    HtbRegisterType(table_, &two);
    // Closing a type that has no handles is a success.
    EXPECT_EQ(HtbCloseHandlesOfType(table_, 1), STATUS_SUCCESS);
    u64 h[6];
    // Even indexes give type 1 on a_, odd ones type 2 on b_, so each object gets three references.
    for (int i = 0; i < 6; ++i) ASSERT_EQ(HtbCreateHandle(table_, i % 2 ? &b_ : &a_, i % 2 ? 2 : 1, &h[i]), STATUS_SUCCESS);
    EXPECT_EQ(HtbCloseHandlesOfType(table_, 2), STATUS_SUCCESS);
    EXPECT_EQ(Refs()[&b_], 0);
    EXPECT_EQ(Refs()[&a_], 3);
    void* object;
    EXPECT_EQ(HtbReferenceObjectByHandle(table_, h[1], 2, &object), STATUS_NOT_FOUND);
    EXPECT_EQ(HtbReferenceObjectByHandle(table_, h[0], 1, &object), STATUS_SUCCESS);
    Deref(object);
    // Closing releases the remaining handles and refuses new ones, yet types can still be
    // registered. The table itself stays until TearDown destroys it.
    HtbCloseTable(table_);
    EXPECT_EQ(Refs()[&a_], 0);
    u64 handle;
    EXPECT_EQ(HtbCreateHandle(table_, &a_, 1, &handle), STATUS_DELETE_PENDING_SHUTDOWN);
    HTB_TYPE_DESCRIPTOR three = {3, Ref, Deref};
    EXPECT_EQ(HtbRegisterType(table_, &three), STATUS_SUCCESS);
}

TEST_F(HandleTable, DestroyReleasesHandlesAndTypes) {
    HTB_TYPE_DESCRIPTOR one = {1, Ref, Deref};
    HtbRegisterType(table_, &one);
    u64 handle;
    // The handle values are dropped on purpose: each of the 100 handles holds its own reference,
    // and destroying the table must find them all.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(HtbCreateHandle(table_, &a_, 1, &handle), STATUS_SUCCESS);
    EXPECT_EQ(Refs()[&a_], 100);
    HtbDestroyHandleTable(table_);
    table_ = nullptr;
    EXPECT_EQ(Refs()[&a_], 0);
}

TEST_F(HandleTable, NoEntryMemory) {
    HTB_TYPE_DESCRIPTOR one = {1, Ref, Deref};
    HtbRegisterType(table_, &one);
    // Armed after the registration so that the failure hits the handle's entry. The failed call
    // must leave no reference on the object.
    host::FailCacheAllocation(1);
    u64 handle = 0;
    EXPECT_EQ(HtbCreateHandle(table_, &a_, 1, &handle), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Refs()[&a_], 0);
}

}  // namespace
