// The mount-offset searches over hand-assembled machine code: what each one
// accepts, and the near misses it must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "kernel/MountOffsetRules.h"

namespace {

using hobix::CodeBytes;
using hobix::kOffsetNotFound;
using Bytes = std::vector<unsigned char>;

// Encodings (AT&T syntax as objdump prints them).
const Bytes kRet = {0xc3};
// The five-byte length counts towards the offsets given to CallTo: a call placed after this and
// one four-byte lea starts at 9.
const Bytes kNop5 = {0x0f, 0x1f, 0x44, 0x00, 0x00};            // the disabled ftrace call
const Bytes kEndbr = {0xf3, 0x0f, 0x1e, 0xfa};
// The displacement 0x100 is 256, the largest value the mnt_master search may return, so finding it
// proves that the upper bound is included.
const Bytes kMovRdi100 = {0x48, 0x8b, 0x87, 0x00, 0x01, 0x00, 0x00};  // mov 0x100(%rdi),%rax
// 0x108 is 264, one pointer past the 256 limit. The search must refuse it rather than look for a
// later load.
const Bytes kMovRdi108 = {0x48, 0x8b, 0x87, 0x08, 0x01, 0x00, 0x00};  // mov 0x108(%rdi),%rax
// This serves two searches: 16 lies inside mnt_parent's 8..32, but it is too small for mnt_master,
// where it must end the search because the first load decides.
const Bytes kMovRdi10 = {0x4c, 0x8b, 0x67, 0x10};              // mov 0x10(%rdi),%r12
// 0x28 is 40, just past the mnt_parent limit of 32.
const Bytes kMovRdi28 = {0x4c, 0x8b, 0x67, 0x28};              // mov 0x28(%rdi),%r12
// A load with an index register has no fixed field offset, so the mnt_master search has to pass
// over it instead of treating it as the first load.
const Bytes kMovIndexed = {0x48, 0x8b, 0x14, 0xc8};            // mov (%rax,%rcx,8),%rdx
// Neutral filler of three bytes that touches no memory. The cases use it to put distance between
// two instructions that matter.
const Bytes kMovRegReg = {0x48, 0x89, 0xfd};                   // mov %rdi,%rbp
// Same base register and displacement as a valid load, but the data goes the other way. It catches
// a search that looks at the operand and ignores the direction.
const Bytes kStoreRdi = {0x48, 0x89, 0x47, 0x10};              // mov %rax,0x10(%rdi)
const Bytes kCmpMemReg18 = {0x48, 0x39, 0x70, 0x18};           // cmp %rsi,0x18(%rax)
// The operands are swapped compared with the line above. Both forms must give 0x18, since either
// one compares the same field with a register.
const Bytes kCmpRegMem18 = {0x48, 0x3b, 0x70, 0x18};           // cmp 0x18(%rax),%rsi
// 0x38 lies outside the accepted mountpoint range. As the first memory comparison it must fail the
// search, even when a good 0x18 comparison and a backward jump follow.
const Bytes kCmpMemReg38 = {0x48, 0x39, 0x70, 0x38};           // cmp %rsi,0x38(%rax)
// Without a memory operand this comparison must not count as the first one, even with a backward
// jump right behind it.
const Bytes kCmpRegReg = {0x48, 0x39, 0xd7};                   // cmp %rdx,%rdi
const Bytes kJnzBack = {0x75, 0xf0};                           // jne .-14
// A forward jump does not close a loop, so a matching comparison before it has to be refused.
const Bytes kJnzForward = {0x75, 0x05};
// The six-byte form of the backward jne. The search must accept it just like the two-byte form.
const Bytes kJnzNearBack = {0x0f, 0x85, 0xf0, 0xff, 0xff, 0xff};
// It jumps backward like kJnzBack but on the opposite condition, so only the kind of branch can
// make the search refuse it.
const Bytes kJz = {0x74, 0xf0};
const Bytes kLeaMinus20 = {0x48, 0x8d, 0x47, 0xe0};            // lea -0x20(%rdi),%rax
// The distance is 16, the smallest one accepted for mnt.
const Bytes kLeaMinus10 = {0x48, 0x8d, 0x47, 0xf0};            // lea -0x10(%rdi),%rax
// The distance is 48, the first value past the range. The search must skip it and go on to a later
// lea, so 48 followed by 32 gives 32.
const Bytes kLeaMinus30 = {0x48, 0x8d, 0x47, 0xd0};            // lea -0x30(%rdi),%rax
const Bytes kLeaMinus8 = {0x48, 0x8d, 0x47, 0xf8};             // lea -0x8(%rdi),%rax
const Bytes kLeaIndexed = {0x48, 0x8d, 0x44, 0x0f, 0xe0};      // lea -0x20(%rdi,%rcx,1),%rax
const Bytes kLeaPlus20 = {0x48, 0x8d, 0x47, 0x20};             // lea 0x20(%rdi),%rax
// With mnt at 32 the result is 32 + 184 = 216, which is in range. It comes after other stores in
// several cases to show whether the search still reads on.
const Bytes kZeroRdiB8 = {0x48, 0xc7, 0x87, 0xb8, 0x00, 0x00, 0x00, 0, 0, 0, 0};  // movq $0,0xb8(%rdi)
const Bytes kZeroRdiC8 = {0x48, 0xc7, 0x87, 0xc8, 0x00, 0x00, 0x00, 0, 0, 0, 0};  // movq $0,0xc8(%rdi)
// 32 + 260 = 292 is out of range, and one such store discards a candidate that was already found.
const Bytes kZeroRdi104 = {0x48, 0xc7, 0x87, 0x04, 0x01, 0x00, 0x00, 0, 0, 0, 0};  // movq $0,0x104(%rdi)
// 32 + 240 = 272 is the highest result accepted for mnt_ns.
const Bytes kZeroRdiF0 = {0x48, 0xc7, 0x87, 0xf0, 0x00, 0x00, 0x00, 0, 0, 0, 0};   // movq $0,0xf0(%rdi)
// 32 + 168 = 200 falls below the range, so the good store that follows it must not rescue the
// search.
const Bytes kZeroRdiA8 = {0x48, 0xc7, 0x87, 0xa8, 0x00, 0x00, 0x00, 0, 0, 0, 0};   // movq $0,0xa8(%rdi)
// This store and the next two each differ from a valid one in a single respect: operand width,
// base register or stored value. If any of them were accepted, it would count as a candidate.
const Bytes kZeroRdi32bit = {0xc7, 0x87, 0xc8, 0x00, 0x00, 0x00, 0, 0, 0, 0};     // movl $0,0xc8(%rdi)
const Bytes kZeroRsiC8 = {0x48, 0xc7, 0x86, 0xc8, 0x00, 0x00, 0x00, 0, 0, 0, 0};  // movq $0,0xc8(%rsi)
const Bytes kOneRdiC8 = {0x48, 0xc7, 0x87, 0xc8, 0x00, 0x00, 0x00, 1, 0, 0, 0};   // movq $1,0xc8(%rdi)
const Bytes kLeaMinus78 = {0x48, 0x8d, 0x58, 0x88};            // lea -0x78(%rax),%rbx
const Bytes kLeaMinus6c = {0x48, 0x8d, 0x58, 0x94};            // lea -0x6c(%rax),%rbx
const Bytes kMov78 = {0x48, 0x8b, 0x43, 0x78};                 // mov 0x78(%rbx),%rax
const Bytes kMov70 = {0x48, 0x8b, 0x43, 0x70};                 // mov 0x70(%rbx),%rax
const Bytes kLeaRdi10 = {0x48, 0x8d, 0x78, 0x10};              // lea 0x10(%rax),%rdi
const Bytes kLeaRdi40 = {0x48, 0x8d, 0x78, 0x40};              // lea 0x40(%rax),%rdi
const Bytes kLeaRsi10 = {0x48, 0x8d, 0x70, 0x10};              // lea 0x10(%rax),%rsi
const Bytes kCallIndirect = {0xff, 0xd0};                      // call *%rax

// The searches work out call targets as addresses, so the buffers need a pretend load address.
// Nothing is executed or read there.
constexpr uptr kBase = 0xffffffff81000000ul;

// call rel32 from offset `at` of a buffer at kBase to `target`.
Bytes CallTo(size_t at, uptr target) {
    // The displacement counts from the end of the five-byte call. For at = 9 and a target of kBase
    // + 0x4000 it is 0x4000 - 14 = 0x3ff2. A wrong `at` silently makes the call go elsewhere.
    const s32 rel = static_cast<s32>(static_cast<s64>(target) - static_cast<s64>(kBase + at + 5));
    Bytes call = {0xe8, 0, 0, 0, 0};
    std::memcpy(call.data() + 1, &rel, 4);
    return call;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The view only points into the vector, so the vector must outlive it. Passing a temporary is fine
// only while the search runs within the same expression.
CodeBytes View(const Bytes& bytes) { return CodeBytes{bytes.data(), static_cast<u32>(bytes.size()), kBase}; }

struct RuleCase {
    const char* name;
    // One signature for all searches lets a single test body run them. Those that need a further
    // argument get it from the lambdas below.
    std::function<s32(const CodeBytes&)> search;
    Bytes code;
    s32 expected;
};

// GoogleTest prints a parameter through this operator, so a failure shows the case name instead of
// the object's raw bytes.
std::ostream& operator<<(std::ostream& os, const RuleCase& c) { return os << c.name; }

const auto kMaster = [](const CodeBytes& c) { return hobix::FindMntMasterOffset(c); };
const auto kParent = [](const CodeBytes& c) { return hobix::FindMntParentOffset(c); };
const auto kMountpoint = [](const CodeBytes& c) { return hobix::FindMntMountpointOffset(c); };
const auto kMnt = [](const CodeBytes& c) { return hobix::FindMntOffset(c); };
const auto kNsWithMnt32 = [](const CodeBytes& c) { return hobix::FindMntNsOffset(c, 32); };
// Passes the "not found" value as mnt, as happens when the earlier search failed. The result must
// then be "not found" too, not a sum built on that value.
const auto kNsWithoutMnt = [](const CodeBytes& c) { return hobix::FindMntNsOffset(c, kOffsetNotFound); };
const auto kInstance = [](const CodeBytes& c) { return hobix::FindMntInstanceOffset(c); };
constexpr uptr kCallee = kBase + 0x4000;
const auto kInum = [](const CodeBytes& c) { return hobix::FindNsInumOffset(c, kCallee); };

// Most refusals put a valid pattern behind the near miss. A search that wrongly carries on would
// then return a number, so the case tells "stopped here" from "found nothing".
std::vector<RuleCase> Cases() {
    return {
        // mnt_master: the first register load decides, 128..256.
        {"MasterAt0x100", kMaster, Cat({kNop5, kMovRegReg, kMovRdi100, kRet}), 0x100},
        {"MasterAt0x108Refused", kMaster, Cat({kNop5, kMovRdi108, kRet}), kOffsetNotFound},
        {"MasterFirstLoadDecides", kMaster, Cat({kMovRdi10, kMovRdi100, kRet}), kOffsetNotFound},
        {"MasterSkipsStoresAndIndexed", kMaster, Cat({kEndbr, kStoreRdi, kMovIndexed, kMovRdi100}), 0x100},
        {"MasterStopsAtRet", kMaster, Cat({kNop5, kRet, kMovRdi100}), kOffsetNotFound},
        // mnt_parent: 8..32.
        {"ParentAt0x10", kParent, Cat({kEndbr, kNop5, kMovRdi10, kRet}), 0x10},
        {"ParentAt0x28Refused", kParent, Cat({kMovRdi28, kRet}), kOffsetNotFound},
        // mnt_mountpoint: first memory comparison, then a backward jnz.
        {"MountpointMemReg", kMountpoint, Cat({kCmpRegReg, kJnzBack, kCmpMemReg18, kJnzBack}), 0x18},
        {"MountpointRegMem", kMountpoint, Cat({kCmpRegMem18, kJnzNearBack}), 0x18},
        {"MountpointForwardJnzFails", kMountpoint, Cat({kCmpMemReg18, kJnzForward, kCmpMemReg18, kJnzBack}),
         kOffsetNotFound},
        {"MountpointOtherBranchFails", kMountpoint, Cat({kCmpMemReg18, kJz}), kOffsetNotFound},
        {"MountpointWrongRangeFails", kMountpoint, Cat({kCmpMemReg38, kJnzBack, kCmpMemReg18, kJnzBack}),
         kOffsetNotFound},
        {"MountpointEndOfBufferFails", kMountpoint, Cat({kNop5, kCmpMemReg18}), kOffsetNotFound},
        {"MountpointRetFails", kMountpoint, Cat({kRet, kCmpMemReg18, kJnzBack}), kOffsetNotFound},
        // mnt: first lea with -d, 16 <= d < 48; a ret does not stop it.
        {"MntAt32", kMnt, Cat({kNop5, kLeaPlus20, kLeaMinus8, kRet, kLeaMinus20}), 32},
        {"MntSkipsIndexedLea", kMnt, Cat({kLeaIndexed, kLeaMinus20}), 32},
        {"MntUpperBoundExcluded", kMnt, Cat({kLeaMinus30, kLeaMinus20}), 32},
        {"MntLowerBoundIncluded", kMnt, Cat({kLeaMinus10}), 16},
        {"MntNoneInRange", kMnt, Cat({kLeaMinus8, kLeaPlus20, kRet}), kOffsetNotFound},
        // mnt_ns: mnt + d of every zero store through rdi, the last one wins.
        {"NsLastCandidate", kNsWithMnt32, Cat({kZeroRdiB8, kZeroRdiC8, kRet}), 232},
        {"NsSingleStore", kNsWithMnt32, Cat({kNop5, kZeroRdiC8}), 232},
        {"NsOutOfRangeFailsAtOnce", kNsWithMnt32, Cat({kZeroRdiC8, kZeroRdi104, kZeroRdiB8}), kOffsetNotFound},
        {"NsBelowRangeFails", kNsWithMnt32, Cat({kZeroRdiA8, kZeroRdiC8}), kOffsetNotFound},
        {"NsUpperBoundIncluded", kNsWithMnt32, Cat({kZeroRdiF0}), 272},
        {"NsIgnoresOtherStores", kNsWithMnt32, Cat({kZeroRdi32bit, kZeroRsiC8, kOneRdiC8, kZeroRdiB8}), 216},
        {"NsStopsAtRet", kNsWithMnt32, Cat({kZeroRdiC8, kRet, kZeroRdi104}), 232},
        {"NsNeedsMnt", kNsWithoutMnt, Cat({kZeroRdiC8}), kOffsetNotFound},
        {"NsNoStore", kNsWithMnt32, Cat({kNop5, kRet}), kOffsetNotFound},
        // mnt_instance: lea -v, then the next load at +v.
        {"InstanceAt0x78", kInstance, Cat({kLeaMinus78, kMovRegReg, kMov78}), 0x78},
        {"InstanceNextLoadDiffers", kInstance, Cat({kLeaMinus78, kMov70, kMov78}), kOffsetNotFound},
        {"InstanceLeaOutOfRange", kInstance, Cat({kLeaMinus6c, kMov70}), kOffsetNotFound},
        {"InstanceLoadAfterRet", kInstance, Cat({kLeaMinus78, kRet, kMov78}), kOffsetNotFound},
    };
}

class MountOffsetRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(MountOffsetRules, FindsOrRefuses) {
    const RuleCase& c = GetParam();
    // `c` refers to the parameter GoogleTest keeps for the whole test, so the bytes behind the
    // view stay valid during the search.
    EXPECT_EQ(c.search(View(c.code)), c.expected);
}

// The case name becomes part of the test name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Searches, MountOffsetRules, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// ns.inum: the call's target is computed from its own address, so these
// buffers are built around their call sites.
struct InumCase {
    const char* name;
    // Builds the bytes when the test runs. The number passed to CallTo must equal the total size
    // of the parts before it, so changing a part means recomputing each later call offset.
    std::function<Bytes()> build;
    s32 expected;
};

std::ostream& operator<<(std::ostream& os, const InumCase& c) { return os << c.name; }

// The call must be among the first three instructions after the lea. Two three-byte moves in
// between put it at 4 + 3 + 3 = 10 and pass; a third move puts it at 13 and fails.
std::vector<InumCase> InumCases() {
    return {
        {"CallRightAfterLea", [] { return Cat({kNop5, kLeaRdi10, CallTo(9, kCallee)}); }, 0x10},
        {"CallThirdAfterLea",
         [] { return Cat({kLeaRdi10, kMovRegReg, kMovRegReg, CallTo(10, kCallee)}); }, 0x10},
        {"CallFourthAfterLeaIsTooLate",
         [] { return Cat({kLeaRdi10, kMovRegReg, kMovRegReg, kMovRegReg, CallTo(13, kCallee)}); }, kOffsetNotFound},
        {"MissingCall", [] { return Cat({kLeaRdi10, kMovRegReg, kRet}); }, kOffsetNotFound},
        {"CallElsewhere", [] { return Cat({kLeaRdi10, CallTo(4, kCallee + 16)}); }, kOffsetNotFound},
        {"IndirectCallEndsLookAhead",
         [] { return Cat({kLeaRdi10, kCallIndirect, CallTo(6, kCallee)}); }, kOffsetNotFound},
        {"LeaIntoOtherRegister", [] { return Cat({kLeaRsi10, CallTo(4, kCallee)}); }, kOffsetNotFound},
        {"DisplacementOutOfRange", [] { return Cat({kLeaRdi40, CallTo(4, kCallee)}); }, kOffsetNotFound},
        {"LaterLeaMatches",
         [] { return Cat({kLeaRdi40, CallTo(4, kCallee), kLeaRdi10, CallTo(13, kCallee)}); }, 0x10},
        {"RetDoesNotStopTheScan", [] { return Cat({kRet, kLeaRdi10, CallTo(5, kCallee)}); }, 0x10},
    };
}

class NsInumRule : public ::testing::TestWithParam<InumCase> {};

TEST_P(NsInumRule, FindsOrRefuses) {
    // Kept in a named variable because the view made on the next line does not own the bytes.
    const Bytes code = GetParam().build();
    EXPECT_EQ(hobix::FindNsInumOffset(View(code), kCallee), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Searches, NsInumRule, ::testing::ValuesIn(InumCases()),
                         [](const ::testing::TestParamInfo<InumCase>& info) { return std::string(info.param.name); });

}  // namespace
