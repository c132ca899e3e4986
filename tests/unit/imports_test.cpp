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

enum class Table { kBase, kKernel };

struct Entry {
    Table table;
    int index;
    const char* symbol;  // "0" for an empty entry
};

struct ResolutionCase {
    const char* name;
    std::vector<std::string> removed;
    const char* failsNaming;  // nullptr: the load succeeds
    std::vector<Entry> entries;
};

std::ostream& operator<<(std::ostream& os, const ResolutionCase& c) { return os << c.name; }

Entry B(int index, const char* symbol) { return {Table::kBase, index, symbol}; }
Entry K(int index, const char* symbol) { return {Table::kKernel, index, symbol}; }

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

class ResolutionTest : public host::ImportFixture, public testing::WithParamInterface<ResolutionCase> {};

TEST_P(ResolutionTest, LoadsOrNamesMissingImport) {
    const ResolutionCase& c = GetParam();
    for (const std::string& name : c.removed) kernel.Remove(name);
    const std::optional<std::string> missing = Resolve();
    if (c.failsNaming) {
        EXPECT_EQ(missing.value_or("<loaded>"), c.failsNaming);
        return;
    }
    ASSERT_FALSE(missing) << "failed on " << *missing;
    // The slot past each table's last rule is written as 0.
    EXPECT_EQ(BaseImportTable[hobix::kBaseImportCount - 1], 0u);
    EXPECT_EQ(KernelImportTable[hobix::kKernelImportCount - 1], 0u);
    for (const Entry& e : c.entries) {
        SCOPED_TRACE(testing::Message() << (e.table == Table::kBase ? "base" : "kernel") << " entry " << e.index);
        EXPECT_EQ(e.table == Table::kBase ? BaseEntry(e.index) : KernelEntry(e.index), e.symbol);
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, ResolutionTest, testing::ValuesIn(kResolutionCases),
                         [](const testing::TestParamInfo<ResolutionCase>& info) { return info.param.name; });

// The symbols behind the named slots of Imports.h: the slot numbers the rest
// of the module uses must match the rule table's order.
struct NamedSlot {
    Table table;
    int index;
    const char* symbol;
};

const NamedSlot kNamedSlots[] = {
    {Table::kBase, hobix::kBaseLogPrint, "_printk"},
    {Table::kBase, hobix::kBaseSymbolLookup, "kallsyms_lookup_name"},
    {Table::kBase, hobix::kBaseVsnprintf, "vsnprintf"},
    {Table::kBase, hobix::kBaseScnprintf, "scnprintf"},
    {Table::kBase, hobix::kBaseVscnprintf, "vscnprintf"},
    {Table::kBase, hobix::kBaseYield, "yield"},
    {Table::kBase, hobix::kBaseScheduleTimeout, "schedule_timeout"},
    {Table::kBase, hobix::kBaseGenerateUuid, "generate_random_uuid"},
    {Table::kBase, hobix::kBaseAccessProcessVm, "access_process_vm"},
    {Table::kBase, hobix::kBaseLlistAddBatch, "llist_add_batch"},
    {Table::kBase, hobix::kBaseLlistDelFirst, "llist_del_first"},
    {Table::kBase, hobix::kBaseTimeToTm, "time64_to_tm"},
    {Table::kBase, hobix::kBaseJiffies, "jiffies"},
    {Table::kBase, hobix::kBaseNsecsToJiffies, "nsecs_to_jiffies"},
    {Table::kBase, hobix::kBasePanicNotifierList, "panic_notifier_list"},
    {Table::kBase, hobix::kBaseAtomicNotifierRegister, "atomic_notifier_chain_register"},
    {Table::kBase, hobix::kBaseAtomicNotifierUnregister, "atomic_notifier_chain_unregister"},
    {Table::kBase, hobix::kBaseRegisterDieNotifier, "register_die_notifier"},
    {Table::kBase, hobix::kBaseUnregisterDieNotifier, "unregister_die_notifier"},
    {Table::kBase, hobix::kBaseKthreaddTask, "kthreadd_task"},
    {Table::kBase, hobix::kBaseInitTask, "init_task"},
    {Table::kBase, hobix::kBaseInitNet, "init_net"},
    {Table::kBase, hobix::kBaseGenlUnregisterFamily, "genl_unregister_family"},
    {Table::kBase, hobix::kBaseGenlmsgPut, "genlmsg_put"},
    {Table::kBase, hobix::kBaseKstrtoint, "kstrtoint"},
    {Table::kKernel, hobix::kKPanic, "panic"},
    {Table::kKernel, hobix::kKKmalloc, "__kmalloc"},
    {Table::kKernel, hobix::kKVfree, "vfree"},
    {Table::kKernel, hobix::kKCopyFromUser, "_copy_from_user"},
    {Table::kKernel, hobix::kKFtraceSetFilterIp, "ftrace_set_filter_ip"},
    {Table::kKernel, hobix::kKRegisterFtrace, "register_ftrace_function"},
    {Table::kKernel, hobix::kKUnregisterFtrace, "unregister_ftrace_function"},
    {Table::kKernel, hobix::kKCopyToUser, "_copy_to_user"},
    {Table::kKernel, hobix::kKFindPidNs, "find_pid_ns"},
    {Table::kKernel, hobix::kKPidTask, "pid_task"},
    {Table::kKernel, hobix::kKGetTaskPid, "get_task_pid"},
    {Table::kKernel, hobix::kKPutPid, "put_pid"},
    {Table::kKernel, hobix::kKGetTaskMm, "get_task_mm"},
    {Table::kKernel, hobix::kKMmput, "mmput"},
    {Table::kKernel, hobix::kKSendSig, "send_sig"},
    {Table::kKernel, hobix::kKWakeUpProcess, "wake_up_process"},
    {Table::kKernel, hobix::kKKthreadCreate, "kthread_create_on_node"},
    {Table::kKernel, hobix::kKKthreadStop, "kthread_stop"},
    {Table::kKernel, hobix::kKKthreadShouldStop, "kthread_should_stop"},
    {Table::kKernel, hobix::kKGetTaskCred, "get_task_cred"},
    {Table::kKernel, hobix::kKPutCred, "__put_cred"},
    {Table::kKernel, hobix::kKMiscRegister, "misc_register"},
    {Table::kKernel, hobix::kKMiscDeregister, "misc_deregister"},
    {Table::kKernel, hobix::kKAnonInodeGetfd, "anon_inode_getfd"},
    {Table::kKernel, hobix::kKAnonInodeGetfile, "anon_inode_getfile"},
    {Table::kKernel, hobix::kKFdInstall, "fd_install"},
    {Table::kKernel, hobix::kKGetUnusedFd, "get_unused_fd_flags"},
    {Table::kKernel, hobix::kKPutUnusedFd, "put_unused_fd"},
    {Table::kKernel, hobix::kKKtimeGetWithOffset, "ktime_get_with_offset"},
    {Table::kKernel, hobix::kKKtimeGetReal, "ktime_get_real_seconds"},
    {Table::kKernel, hobix::kKKtimeGetBoot, "ktime_get_boot_fast_ns"},
    {Table::kKernel, hobix::kKKtimeMonoToAny, "ktime_mono_to_any"},
    {Table::kKernel, hobix::kKKmemCacheAlloc, "kmem_cache_alloc"},
    {Table::kKernel, hobix::kKKmemCacheFree, "kmem_cache_free"},
    {Table::kKernel, hobix::kKKmemCacheCreate, "kmem_cache_create"},
    {Table::kKernel, hobix::kKKmemCacheCreateArgs, "__kmem_cache_create_args"},
    {Table::kKernel, hobix::kKKmemCacheDestroy, "kmem_cache_destroy"},
    {Table::kKernel, hobix::kKKmemCacheShrink, "kmem_cache_shrink"},
    {Table::kKernel, hobix::kKModTimer, "mod_timer"},
    {Table::kKernel, hobix::kKTimerDeleteSync, "timer_delete_sync"},
    {Table::kKernel, hobix::kKAddTimer, "add_timer"},
    {Table::kKernel, hobix::kKInitPidNs, "init_pid_ns"},
    {Table::kKernel, hobix::kKSetMemoryRo, "set_memory_ro"},
    {Table::kKernel, hobix::kKSetMemoryX, "set_memory_x"},
    {Table::kKernel, hobix::kKSetMemoryNx, "set_memory_nx"},
    {Table::kKernel, hobix::kKSetMemoryRw, "set_memory_rw"},
    {Table::kKernel, hobix::kKIsVmallocAddr, "is_vmalloc_addr"},
    {Table::kKernel, hobix::kKMutexLock, "mutex_lock"},
    {Table::kKernel, hobix::kKMutexUnlock, "mutex_unlock"},
    {Table::kKernel, hobix::kKKlpPatches, "klp_patches"},
    {Table::kKernel, hobix::kKKlpMutex, "klp_mutex"},
    {Table::kKernel, hobix::kKKlpTransitionPatch, "klp_transition_patch"},
    {Table::kKernel, hobix::kKKlpTargetState, "klp_target_state"},
    {Table::kKernel, hobix::kKStackTraceSaveUser, "stack_trace_save_user"},
    {Table::kKernel, hobix::kKSaveStackTraceUser, "save_stack_trace_user"},
    {Table::kKernel, hobix::kKFindVma, "find_vma"},
    {Table::kKernel, hobix::kKStackTraceSave, "stack_trace_save"},
    {Table::kKernel, hobix::kKSaveStackTrace, "save_stack_trace"},
    {Table::kKernel, hobix::kKSprintSymbol, "sprint_symbol"},
    {Table::kKernel, hobix::kKModuleAddress, "__module_address"},
    {Table::kKernel, hobix::kKTextStart, "_stext"},
    {Table::kKernel, hobix::kKTextEnd, "_etext"},
    {Table::kKernel, hobix::kKMmapReadLock, "down_read"},
    {Table::kKernel, hobix::kKMmapReadUnlock, "up_read"},
    {Table::kKernel, hobix::kKGetCmdline, "get_cmdline"},
    {Table::kKernel, hobix::kKGenlRegisterFamily, "genl_register_family"},
    {Table::kKernel, hobix::kKGenlRegisterFamilyOps, "genl_register_family_with_ops_groups"},
    {Table::kKernel, hobix::kKGenlRegisterFamilyLegacy, "__genl_register_family"},
    {Table::kKernel, hobix::kKFput, "fput"},
    {Table::kKernel, hobix::kKMntget, "mntget"},
    {Table::kKernel, hobix::kKMntput, "mntput"},
    {Table::kKernel, hobix::kKIterateSupers, "iterate_supers"},
    {Table::kKernel, hobix::kKDentryOpen, "dentry_open"},
    {Table::kKernel, hobix::kKKernelRead, "kernel_read"},
    {Table::kKernel, hobix::kKFget, "fget"},
    {Table::kKernel, hobix::kKCloseFd, "close_fd"},
    {Table::kKernel, hobix::kKFileHandleService, "exportfs_encode_inode_fh"},
    {Table::kKernel, hobix::kKVfsGetattrNew, "vfs_getattr_nosec"},
    {Table::kKernel, hobix::kKVfsGetattrOld, "vfs_getattr"},
    {Table::kKernel, hobix::kKOldMountLock, "lg_local_lock"},
    {Table::kKernel, hobix::kKOldMountUnlock, "lg_local_unlock"},
    {Table::kKernel, hobix::kKRenameLock, "rename_lock"},
    {Table::kKernel, hobix::kKMountLock, "mount_lock"},
    {Table::kKernel, hobix::kKOldMountLockObject, "vfsmount_lock"},
    {Table::kKernel, hobix::kKTraceHardirqsOff, "trace_hardirqs_off"},
    {Table::kKernel, hobix::kKTraceHardirqsOn, "trace_hardirqs_on"},
};

using ImportTablesTest = host::ImportFixture;

TEST_F(ImportTablesTest, NamedSlotsHoldTheirSymbols) {
    ASSERT_FALSE(Resolve());
    for (const NamedSlot& slot : kNamedSlots) {
        EXPECT_EQ(slot.table == Table::kBase ? BaseEntry(slot.index) : KernelEntry(slot.index), slot.symbol)
            << (slot.table == Table::kBase ? "base" : "kernel") << " slot " << slot.index;
    }
}

TEST_F(ImportTablesTest, EveryRuleSlotFilledWithADistinctSymbolAndTerminatorZero) {
    ASSERT_FALSE(Resolve());
    std::set<std::string> seen;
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
    EXPECT_EQ(BaseImportTable[25], 0u);
    EXPECT_EQ(KernelImportTable[104], 0u);
}

TEST_F(ImportTablesTest, LookupHelpers) {
    kernel.Remove("gone");
    EXPECT_EQ(hobix::LookupKernelSymbol("here"), kernel.AddressOf("here"));
    EXPECT_EQ(hobix::ResolveImport(false, "gone"), 0u);
    EXPECT_EQ(hobix::ResolveEitherImport("gone", "here"), kernel.AddressOf("here"));
    try {
        hobix::ResolveEitherImport("gone", "gone");
        FAIL() << "no exception";
    } catch (const hobix::ResolveNotFound& e) {
        EXPECT_STREQ(e.what(), "gone");
        EXPECT_EQ(e.code(), -511);
    }
}

// --- Dynamic stubs -------------------------------------------------------

constexpr char kTwoNames[] = "alpha_sym\0beta_symbol";  // plus the literal's NUL

class DynamicStubTest : public host::ImportFixture {
protected:
    void SetUp() override {
        ImportFixture::SetUp();
        // Bytes after the names must survive: fill them with a pattern.
        for (size_t i = 0; i < sizeof(gDynSymTable); ++i) gDynSymTable[i] = static_cast<char>(0x90 + i % 7);
        std::memcpy(gDynSymTable, kTwoNames, sizeof(kTwoNames));
        std::memcpy(before_, gDynSymTable, sizeof(before_));
        host::SetDynSymCount(2);
    }

    uptr TableAddress() const { return reinterpret_cast<uptr>(gDynSymTable); }
    bool Unchanged(size_t from) const {
        return std::memcmp(gDynSymTable + from, before_ + from, sizeof(before_) - from) == 0;
    }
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

const std::vector<std::string> kProtectionSequence = {"set_memory_nx", "set_memory_rw", "set_memory_ro",
                                                      "set_memory_x"};

TEST_F(DynamicStubTest, StubsJumpToResolvedAddresses) {
    // One target behind the table and one far ahead: both rel32 signs.
    const uptr alpha = TableAddress() - 0x12340;
    const uptr beta = TableAddress() + 0x7000'0000;
    kernel.Place("alpha_sym", alpha);
    kernel.Place("beta_symbol", beta);
    ASSERT_FALSE(Resolve());

    const s32 rel0 = static_cast<s32>(alpha - (TableAddress() + 5));
    const s32 rel1 = static_cast<s32>(beta - (TableAddress() + 10));
    unsigned char expected[10] = {0xE9, 0, 0, 0, 0, 0xE9};
    std::memcpy(expected + 1, &rel0, 4);
    std::memcpy(expected + 6, &rel1, 4);
    EXPECT_EQ(std::memcmp(gDynSymTable, expected, sizeof(expected)), 0);
    EXPECT_EQ(rel0, -0x12345);
    EXPECT_TRUE(Unchanged(10)) << "bytes past the last stub were touched";
    EXPECT_EQ(Routines(), kProtectionSequence);
}

TEST_F(DynamicStubTest, MissingDynamicNameFailsAndRestoresProtection) {
    kernel.Remove("beta_symbol");
    EXPECT_EQ(Resolve().value_or("<loaded>"), "beta_symbol");
    EXPECT_EQ(Routines(), kProtectionSequence);
}

TEST_F(DynamicStubTest, FailingSetMemoryRwThrowsAndRestoresProtection) {
    kernel.FailSetMemoryRw(-12);
    try {
        hobix::ResolveImports();
        FAIL() << "no exception";
    } catch (const hobix::InitFuncError& e) {
        EXPECT_EQ(e.code(), -509);
    }
    EXPECT_EQ(Routines(), kProtectionSequence);
    EXPECT_TRUE(Unchanged(0)) << "the table was written although it stayed read-only";
    char page[32];
    std::snprintf(page, sizeof(page), "0x%lx", TableAddress());
    EXPECT_THAT(host::CapturedLog(), testing::HasSubstr(std::string("set_memory_rw (") + page + ") failed with error -12"));
}

TEST_F(DynamicStubTest, NoDynamicSymbolsLeaveTableUnchanged) {
    host::SetDynSymCount(0);
    ASSERT_FALSE(Resolve());
    EXPECT_TRUE(Unchanged(0));
}

}  // namespace
