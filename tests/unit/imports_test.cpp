// Import resolution against a fake kernel: which missing names stop the load,
// which fall back or stay empty, and the rewriting of the dynamic stubs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/ImportFixture.h"
#include "runtime/KernelConstants.h"

namespace {

using hobix::BaseImportTable;
using hobix::KernelImportTable;

// Three groups of tests run the resolver against a fake kernel whose symbols can be removed or
// placed at chosen addresses. The first removes names and expects either the name that stops the
// load or given symbols in given slots. The second leaves the kernel complete and compares the
// tables with the import list itself. The third puts packed names into the dynamic-symbol table
// and checks the jumps that replace them, along with the page-protection calls around the rewrite.
// In all of them the kernel and the tables must be prepared before resolution runs.
enum class Table { kBase, kKernel };

struct Entry {
    Table table;
    int index;
    const char* symbol;  // "0" for an empty entry
};

// One row of the rule table: the names to take away and the outcome that must follow.
struct ResolutionCase {
    const char* name;
    std::vector<std::string> removed;
    const char* failsNaming;  // nullptr: the load succeeds
    // Read only after a successful load, so rows that expect a failure leave it empty.
    std::vector<Entry> entries;
};

// gtest prints a failing parameter through this operator; without it the report would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ResolutionCase& c) { return os << c.name; }

Entry B(int index, const char* symbol) { return {Table::kBase, index, symbol}; }
Entry K(int index, const char* symbol) { return {Table::kKernel, index, symbol}; }

// The order inside removed has no effect. FirstMissingReported lists panic first, yet vsnprintf is
// expected, because the resolver's own order decides which name is reported.
const ResolutionCase kResolutionCases[] = {
    {"AllPresent", {}, nullptr,
     {B(hobix::kBaseLogPrint, "_printk"), B(hobix::kBaseTimeToTm, "time64_to_tm"), K(hobix::kKKmalloc, "__kmalloc"),
      K(hobix::kKKtimeGetWithOffset, "ktime_get_with_offset"), K(hobix::kKCloseFd, "close_fd")}},
    // Plain required names, first and last of each table.
    {"BaseRequiredMissing", {"kallsyms_lookup_name"}, "kallsyms_lookup_name", {}},
    {"LastBaseRequiredMissing", {"kstrtoint"}, "kstrtoint", {}},
    {"KernelRequiredMissing", {"panic"}, "panic", {}},
    {"LateKernelRequiredMissing", {"rename_lock"}, "rename_lock", {}},
    // The base table is resolved first and the first missing name is reported.
    {"FirstMissingReported", {"panic", "kstrtoint", "vsnprintf"}, "vsnprintf", {}},
    // Either-of-two: the first name, else the second, else fail on the second.
    {"KmallocFallsBack", {"__kmalloc"}, nullptr, {K(hobix::kKKmalloc, "__kmalloc_noprof")}},
    {"KmallocNeither", {"__kmalloc", "__kmalloc_noprof"}, "__kmalloc_noprof", {}},
    {"KmemCacheAllocFallsBack", {"kmem_cache_alloc"}, nullptr, {K(hobix::kKKmemCacheAlloc, "kmem_cache_alloc_noprof")}},
    {"TimerDeleteNeither", {"timer_delete_sync", "del_timer_sync"}, "del_timer_sync", {}},
    {"CloseFdFallsBack", {"close_fd"}, nullptr, {K(hobix::kKCloseFd, "__close_fd")}},
    {"MutexLockFallsBackToNested", {"mutex_lock"}, nullptr, {K(hobix::kKMutexLock, "mutex_lock_nested")}},
    {"MutexLockNeither", {"mutex_lock", "mutex_lock_nested"}, "mutex_lock_nested", {}},
    // Optional either-of-two entries of the base table.
    {"PrintkFallsBack", {"_printk"}, nullptr, {B(hobix::kBaseLogPrint, "printk")}},
    {"TimeToTmFallsBack", {"time64_to_tm"}, nullptr, {B(hobix::kBaseTimeToTm, "time_to_tm")}},
    {"PrintkAndTimeToTmAbsent", {"_printk", "printk", "time64_to_tm", "time_to_tm"}, nullptr,
     {B(hobix::kBaseLogPrint, "0"), B(hobix::kBaseTimeToTm, "0"), B(hobix::kBaseVsnprintf, "vsnprintf")}},
    // Plain optional names.
    {"OptionalsAbsent", {"sprint_symbol", "get_cmdline"}, nullptr,
     {K(hobix::kKSprintSymbol, "0"), K(hobix::kKGetCmdline, "0"), K(hobix::kKFindVma, "find_vma")}},
    // Debian's kernels have no software interrupt-flag tracking.
    {"IrqTracingAbsent", {"trace_hardirqs_off", "trace_hardirqs_on"}, nullptr,
     {K(hobix::kKTraceHardirqsOff, "0"), K(hobix::kKTraceHardirqsOn, "0")}},
    // The functions decoded for the mount offsets are required on every kernel.
    {"MountDecodeFunctionMissing", {"alloc_mnt_ns"}, "alloc_mnt_ns", {}},
    {"MountDecodeCalleeMissing", {"proc_alloc_inum"}, "proc_alloc_inum", {}},
    // Required only while a preferred entry is missing.
    {"KtimeOffsetMissing", {"ktime_get_with_offset"}, nullptr,
     {K(hobix::kKKtimeGetWithOffset, "0"), K(hobix::kKKtimeGetReal, "ktime_get_real_seconds"),
      K(hobix::kKKtimeGetBoot, "ktime_get_boot_fast_ns")}},
    {"KtimeOffsetPresentFallbacksAbsent", {"ktime_get_real_seconds", "ktime_get_boot_fast_ns"}, nullptr,
     {K(hobix::kKKtimeGetWithOffset, "ktime_get_with_offset"), K(hobix::kKKtimeGetReal, "0"),
      K(hobix::kKKtimeGetBoot, "0")}},
    {"KtimeOffsetAndRealMissing", {"ktime_get_with_offset", "ktime_get_real_seconds"}, "ktime_get_real_seconds", {}},
    {"KtimeOffsetAndBootMissing", {"ktime_get_with_offset", "ktime_get_boot_fast_ns"}, "ktime_get_boot_fast_ns", {}},
    {"MonoToAnyMissing", {"ktime_mono_to_any"}, nullptr,
     {K(hobix::kKKtimeMonoToAny, "0"), K(hobix::kKStartTimeOffset, "ktime_get_mono_fast_ns")}},
    {"KmemCacheCreateAndArgsMissing", {"kmem_cache_create", "__kmem_cache_create_args"}, "__kmem_cache_create_args",
     {}},
    {"UserStackTraceFallsBack", {"stack_trace_save_user"}, nullptr,
     {K(hobix::kKStackTraceSaveUser, "0"), K(hobix::kKSaveStackTraceUser, "save_stack_trace_user")}},
    {"StackTraceBothMissing", {"stack_trace_save", "save_stack_trace"}, "save_stack_trace", {}},
    {"GetattrFallsBack", {"vfs_getattr_nosec"}, nullptr,
     {K(hobix::kKVfsGetattrNew, "0"), K(hobix::kKVfsGetattrOld, "vfs_getattr")}},
    {"MountLockFallsBack", {"mount_lock"}, nullptr,
     {K(hobix::kKMountLock, "0"), K(hobix::kKOldMountLockObject, "vfsmount_lock")}},
    {"NoMountLockAtAll", {"mount_lock", "vfsmount_lock"}, "vfsmount_lock", {}},
    {"OldMountLockObjectUnneeded", {"vfsmount_lock"}, nullptr,
     {K(hobix::kKMountLock, "mount_lock"), K(hobix::kKOldMountLockObject, "0")}},
    // Required only while both newer registration routines are missing.
    {"GenlOneNewerPresent", {"genl_register_family", "__genl_register_family"}, nullptr,
     {K(hobix::kKGenlRegisterFamily, "0"), K(hobix::kKGenlRegisterFamilyOps, "genl_register_family_with_ops_groups"),
      K(hobix::kKGenlRegisterFamilyLegacy, "0")}},
    {"GenlOtherNewerPresent", {"genl_register_family_with_ops_groups", "__genl_register_family"}, nullptr,
     {K(hobix::kKGenlRegisterFamily, "genl_register_family"), K(hobix::kKGenlRegisterFamilyLegacy, "0")}},
    {"GenlAllMissing", {"genl_register_family", "genl_register_family_with_ops_groups", "__genl_register_family"},
     "__genl_register_family", {}},
    // Required only when its partner was found.
    {"LocalLockWithoutUnlock", {"lg_local_unlock"}, "lg_local_unlock", {}},
    {"LocalLockPairAbsent", {"lg_local_lock", "lg_local_unlock"}, nullptr,
     {K(hobix::kKOldMountLock, "0"), K(hobix::kKOldMountUnlock, "0")}},
};

// gtest builds a new fixture object for each case, so names removed from the kernel in one row are
// present again in the next.
class ResolutionTest : public host::ImportFixture, public testing::WithParamInterface<ResolutionCase> {};

TEST_P(ResolutionTest, LoadsOrNamesMissingImport) {
    const ResolutionCase& c = GetParam();
    for (const std::string& name : c.removed) kernel.Remove(name);
    const std::optional<std::string> missing = Resolve();
    // A load that stops part way leaves the later slots unresolved, so only the reported name is
    // compared and the tables are not read.
    if (c.failsNaming) {
        EXPECT_EQ(missing.value_or("<loaded>"), c.failsNaming);
        return;
    }
    // This has to be an assertion that ends the test: after a failed load the slot checks below
    // would only add misleading errors.
    ASSERT_FALSE(missing) << "failed on " << *missing;
    // The slot past each table's last rule is written as 0.
    EXPECT_EQ(BaseImportTable[hobix::kBaseImportCount - 1], 0u);
    EXPECT_EQ(KernelImportTable[hobix::kKernelImportCount - 1], 0u);
    for (const Entry& e : c.entries) {
        // The comparison below prints symbol names alone, so the trace adds the table and index
        // needed to find the slot.
        SCOPED_TRACE(testing::Message() << (e.table == Table::kBase ? "base" : "kernel") << " entry " << e.index);
        EXPECT_EQ(e.table == Table::kBase ? BaseEntry(e.index) : KernelEntry(e.index), e.symbol);
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, ResolutionTest, testing::ValuesIn(kResolutionCases),
                         [](const testing::TestParamInfo<ResolutionCase>& info) { return info.param.name; });

// The symbols behind the named slots of Imports.h, from the same list that
// makes the rules: every slot the rest of the module uses must receive its
// row's (first) name.
struct NamedSlot {
    Table table;
    int index;
    const char* symbol;
};

// Each rule macro shrinks to its first name, so that EITHER("a", "b") becomes "a" and a list row
// turns into a table, an index and a string. The macros must be defined before the list is
// included, and a rule kind used in the list needs its counterpart here.
#define REQ(n) n
#define OPT(n) n
#define EITHER(n, m) n
#define OPT_EITHER(n, m) n
#define REQ_IF_MISSING(n, o) n
#define REQ_IF_FOUND(n, o) n
#define REQ_IF_BOTH_MISSING(n, o, p) n
#define REQ_IF_LP(n) n
#define REQ_IF_LP2(n) n
// The slot number and prototype of a row are dropped. The index comes from the named constant, so
// the test checks the constants that callers use and not just the position in the list.
const NamedSlot kNamedSlots[] = {
#define GAZO_BASE_IMPORT(slot, id, rule, prototype) {Table::kBase, hobix::id, rule},
#define GAZO_KERNEL_IMPORT(slot, id, rule, prototype) {Table::kKernel, hobix::id, rule},
#include "runtime/ImportList.def"
};
#undef REQ
#undef OPT
#undef EITHER
#undef OPT_EITHER
#undef REQ_IF_MISSING
#undef REQ_IF_FOUND
#undef REQ_IF_BOTH_MISSING
#undef REQ_IF_LP
#undef REQ_IF_LP2

using ImportTablesTest = host::ImportFixture;

// Nothing is removed here, so a fallback name found in a slot would mean that its rule passed over
// a first choice that was available.
TEST_F(ImportTablesTest, NamedSlotsHoldTheirSymbols) {
    ASSERT_FALSE(Resolve());
    for (const NamedSlot& slot : kNamedSlots) {
        EXPECT_EQ(slot.table == Table::kBase ? BaseEntry(slot.index) : KernelEntry(slot.index), slot.symbol)
            << (slot.table == Table::kBase ? "base" : "kernel") << " slot " << slot.index;
    }
}

TEST_F(ImportTablesTest, EveryRuleSlotFilledWithADistinctSymbolAndTerminatorZero) {
    ASSERT_FALSE(Resolve());
    // One set serves both tables, so a symbol that appears once in each of them also counts as a
    // repeat.
    std::set<std::string> seen;
    // The last slot of the table is the zero terminator, which is why the loop ends one short of
    // the count.
    for (int i = 0; i < hobix::kBaseImportCount - 1; ++i) {
        const std::string name = BaseEntry(i);
        EXPECT_NE(name, "0") << "base " << i;
        EXPECT_TRUE(seen.insert(name).second) << "base " << i << " repeats " << name;
    }
    for (int i = 0; i < hobix::kKernelImportCount - 1; ++i) {
        const std::string name = KernelEntry(i);
        EXPECT_NE(name, "0") << "kernel " << i;
        EXPECT_TRUE(seen.insert(name).second) << "kernel " << i << " repeats " << name;
    }
    // The literal index ties the test to the table's size: if the base table grew, slot 25 would
    // hold a symbol and this check would fail.
    EXPECT_EQ(BaseImportTable[25], 0u);
    EXPECT_EQ(KernelImportTable[hobix::kKernelImportCount - 1], 0u);
}

TEST_F(ImportTablesTest, LookupHelpers) {
    kernel.Remove("gone");
    EXPECT_EQ(hobix::LookupKernelSymbol("here"), kernel.AddressOf("here"));
    // With false as the first argument, a missing name gives address 0 and no exception.
    EXPECT_EQ(hobix::ResolveImport(false, "gone"), 0u);
    EXPECT_EQ(hobix::ResolveEitherImport("gone", "here"), kernel.AddressOf("here"));
    try {
        // Neither choice exists, so the helper must throw; FAIL is reached only if it returns.
        hobix::ResolveEitherImport("gone", "gone");
        FAIL() << "no exception";
    } catch (const hobix::ResolveNotFound& e) {
        EXPECT_STREQ(e.what(), "gone");
        EXPECT_EQ(e.code(), -511);
    }
}

// --- Dynamic stubs -------------------------------------------------------

constexpr char kTwoNames[] = "alpha_sym\0beta_symbol";  // plus the literal's NUL

// Starts each test with two packed names in the dynamic-symbol table and a copy of its bytes, so
// that a test can tell which bytes the resolver rewrote.
class DynamicStubTest : public host::ImportFixture {
protected:
    void SetUp() override {
        // The base set-up zeroes the table and resets the count, so it has to run first; run
        // later, it would wipe the names and the pattern.
        ImportFixture::SetUp();
        // Bytes after the names must survive: fill them with a pattern.
        for (size_t i = 0; i < sizeof(gDynSymTable); ++i) gDynSymTable[i] = static_cast<char>(0x90 + i % 7);
        // The copy is 22 bytes: 9 + 1 for alpha_sym and 11 + 1 for beta_symbol. The final NUL
        // matters, since the pattern bytes run from 0x90 to 0x96 and would not end the second
        // name.
        std::memcpy(gDynSymTable, kTwoNames, sizeof(kTwoNames));
        // Taken after the names are in place, so Unchanged(0) covers the names as well as the
        // pattern.
        std::memcpy(before_, gDynSymTable, sizeof(before_));
        host::SetDynSymCount(2);
    }

    uptr TableAddress() const { return reinterpret_cast<uptr>(gDynSymTable); }
    // Compares from the given offset to the end of the table, which lets a test skip the stubs it
    // expects to be written.
    bool Unchanged(size_t from) const {
        return std::memcmp(gDynSymTable + from, before_ + from, sizeof(before_) - from) == 0;
    }
    // Returns the protection routines in call order. The checks on address and page count do not
    // stop the loop, so the list is complete even when one of them fails.
    std::vector<std::string> Routines() const {
        std::vector<std::string> out;
        for (const auto& call : kernel.ProtectionCalls()) {
            EXPECT_EQ(call.address, TableAddress()) << call.routine;  // the table's own (aligned) page
            EXPECT_EQ(call.pages, 1) << call.routine;
            out.push_back(call.routine);
        }
        return out;
    }

    char before_[sizeof(gDynSymTable)];
};

// Execute permission is taken away before the page becomes writable, and write permission before
// it becomes executable again, so the page is at no point both.
const std::vector<std::string> kProtectionSequence = {"set_memory_nx", "set_memory_rw", "set_memory_ro",
                                                      "set_memory_x"};

// A jump is 5 bytes long and its displacement counts from the end of the instruction, so the first
// stub is measured from offset 5 and the second from offset 10.
TEST_F(DynamicStubTest, StubsJumpToResolvedAddresses) {
    // One target behind the table and one far ahead: both rel32 signs.
    const uptr alpha = TableAddress() - 0x12340;
    // Less the 10 bytes up to the end of its stub, the distance is 0x6FFFFFF6, which still fits a
    // signed 32-bit displacement.
    const uptr beta = TableAddress() + 0x7000'0000;
    kernel.Place("alpha_sym", alpha);
    kernel.Place("beta_symbol", beta);
    ASSERT_FALSE(Resolve());

    // The unsigned difference wraps for a target behind the table; the cast to 32 signed bits
    // brings back the negative distance, here -0x12340 - 5 = -0x12345.
    const s32 rel0 = static_cast<s32>(alpha - (TableAddress() + 5));
    const s32 rel1 = static_cast<s32>(beta - (TableAddress() + 10));
    unsigned char expected[10] = {0xE9, 0, 0, 0, 0, 0xE9};
    std::memcpy(expected + 1, &rel0, 4);
    std::memcpy(expected + 6, &rel1, 4);
    EXPECT_EQ(std::memcmp(gDynSymTable, expected, sizeof(expected)), 0);
    EXPECT_EQ(rel0, -0x12345);
    // beta_symbol starts at offset 10, just where the second stub ends, so its text must still be
    // there untouched.
    EXPECT_TRUE(Unchanged(10)) << "bytes past the last stub were touched";
    EXPECT_EQ(Routines(), kProtectionSequence);
}

// The exception leaves the rewrite half way, and the full sequence must still appear: a page left
// writable or not executable would outlast the failed load.
TEST_F(DynamicStubTest, MissingDynamicNameFailsAndRestoresProtection) {
    kernel.Remove("beta_symbol");
    EXPECT_EQ(Resolve().value_or("<loaded>"), "beta_symbol");
    EXPECT_EQ(Routines(), kProtectionSequence);
}

// Calls the resolver directly because Resolve() catches only ResolveNotFound, and this failure
// arrives as InitFuncError.
TEST_F(DynamicStubTest, FailingSetMemoryRwThrowsAndRestoresProtection) {
    kernel.FailSetMemoryRw(-12);
    try {
        hobix::ResolveImports();
        FAIL() << "no exception";
    } catch (const hobix::InitFuncError& e) {
        EXPECT_EQ(e.code(), -509);
    }
    // The refused set_memory_rw call is recorded too, so the sequence is the same as in a
    // successful run.
    EXPECT_EQ(Routines(), kProtectionSequence);
    EXPECT_TRUE(Unchanged(0)) << "the table was written although it stayed read-only";
    char page[32];
    std::snprintf(page, sizeof(page), "0x%lx", TableAddress());
    // The kernel's error number reaches only the log; the exception carries the code -509 instead.
    EXPECT_THAT(host::CapturedLog(), testing::HasSubstr(std::string("set_memory_rw (") + page + ") failed with error -12"));
}

TEST_F(DynamicStubTest, NoDynamicSymbolsLeaveTableUnchanged) {
    // The two names stay in the table, which shows that the count alone decides whether anything
    // is rewritten.
    host::SetDynSymCount(0);
    ASSERT_FALSE(Resolve());
    EXPECT_TRUE(Unchanged(0));
}

}  // namespace
