#include "Imports.h"

#include "Exceptions.h"
#include "FaultInjection.h"
#include "KernelConstants.h"
#include "Log.h"
#include "SymbolScrambling.h"

namespace hobix {

uptr BaseImportTable[kBaseImportCount];
uptr KernelImportTable[kKernelImportCount];
SymbolLookupFn gSymbolLookup;
bool gImportsResolved;

namespace {

enum class Rule : u8 {
    kRequired,
    kOptional,
    kEither,            // name, else alternative; required
    kOptionalEither,    // name, else alternative; may be missing
    kRequiredIfMissing, // required only when entry `other` of the same table is 0
    kRequiredIfFound,   // required only when entry `other` was found
    kRequiredIfBothMissing,  // required only when entries other and other2 are 0
    kRequiredIfLivePatch,    // required when the kernel has live patching
    kRequiredIfLivePatch2,   // required with the second live-patch generation
};

struct ImportRule {
    Rule rule;
    const u8* name;
    const u8* alternative;
    s16 other;
    s16 other2;
};

#define REQ(n) {Rule::kRequired, GAZO_SYM(n), nullptr, -1, -1}
#define OPT(n) {Rule::kOptional, GAZO_SYM(n), nullptr, -1, -1}
#define EITHER(n, m) {Rule::kEither, GAZO_SYM(n), GAZO_SYM(m), -1, -1}
#define OPT_EITHER(n, m) {Rule::kOptionalEither, GAZO_SYM(n), GAZO_SYM(m), -1, -1}
#define REQ_IF_MISSING(n, o) {Rule::kRequiredIfMissing, GAZO_SYM(n), nullptr, o, -1}
#define REQ_IF_FOUND(n, o) {Rule::kRequiredIfFound, GAZO_SYM(n), nullptr, o, -1}
#define REQ_IF_BOTH_MISSING(n, o, p) {Rule::kRequiredIfBothMissing, GAZO_SYM(n), nullptr, o, p}
#define REQ_IF_LP(n) {Rule::kRequiredIfLivePatch, GAZO_SYM(n), nullptr, -1, -1}
#define REQ_IF_LP2(n) {Rule::kRequiredIfLivePatch2, GAZO_SYM(n), nullptr, -1, -1}

const ImportRule kBaseRules[kBaseImportCount - 1] = {
    OPT_EITHER("_printk", "printk"),
    REQ("kallsyms_lookup_name"),
    REQ("vsnprintf"),
    REQ("scnprintf"),
    REQ("vscnprintf"),
    REQ("yield"),
    REQ("schedule_timeout"),
    REQ("generate_random_uuid"),
    REQ("access_process_vm"),
    REQ("llist_add_batch"),
    REQ("llist_del_first"),
    OPT_EITHER("time64_to_tm", "time_to_tm"),
    REQ("jiffies"),
    REQ("nsecs_to_jiffies"),
    REQ("panic_notifier_list"),
    REQ("atomic_notifier_chain_register"),
    REQ("atomic_notifier_chain_unregister"),
    REQ("register_die_notifier"),
    REQ("unregister_die_notifier"),
    REQ("kthreadd_task"),
    REQ("init_task"),
    REQ("init_net"),
    REQ("genl_unregister_family"),
    REQ("genlmsg_put"),
    REQ("kstrtoint"),
};

const ImportRule kKernelRules[kKernelImportCount - 1] = {
    /* 0 */ REQ("panic"),
    /* 1 */ EITHER("__kmalloc", "__kmalloc_noprof"),
    /* 2 */ REQ("vfree"),
    // Checked, direction-specific user copies: a kernel address from user
    // space is refused by the kernel's own access check.
    /* 3 */ REQ("_copy_from_user"),
    /* 4 */ REQ("ftrace_set_filter_ip"),
    /* 5 */ REQ("register_ftrace_function"),
    /* 6 */ REQ("unregister_ftrace_function"),
    /* 7 */ REQ("_copy_to_user"),
    /* 8 */ REQ("find_pid_ns"),
    /* 9 */ REQ("pid_task"),
    /* 10 */ REQ("get_task_pid"),
    /* 11 */ REQ("put_pid"),
    /* 12 */ REQ("get_task_mm"),
    /* 13 */ REQ("mmput"),
    /* 14 */ REQ("send_sig"),
    /* 15 */ REQ("wake_up_process"),
    /* 16 */ REQ("kthread_create_on_node"),
    /* 17 */ REQ("kthread_stop"),
    /* 18 */ REQ("kthread_should_stop"),
    /* 19 */ REQ("get_task_cred"),
    /* 20 */ REQ("__put_cred"),
    /* 21 */ REQ("misc_register"),
    /* 22 */ REQ("misc_deregister"),
    /* 23 */ REQ("anon_inode_getfd"),
    /* 24 */ REQ("anon_inode_getfile"),
    /* 25 */ REQ("fd_install"),
    /* 26 */ REQ("get_unused_fd_flags"),
    /* 27 */ REQ("put_unused_fd"),
    /* 28 */ OPT("ktime_get_with_offset"),
    /* 29 */ REQ_IF_MISSING("ktime_get_real_seconds", 28),
    /* 30 */ REQ_IF_MISSING("ktime_get_boot_fast_ns", 28),
    /* 31 */ OPT("ktime_mono_to_any"),
    /* 32 */ REQ_IF_MISSING("ktime_get_mono_fast_ns", 31),
    /* 33 */ EITHER("kmem_cache_alloc", "kmem_cache_alloc_noprof"),
    /* 34 */ REQ("kmem_cache_free"),
    /* 35 */ OPT("kmem_cache_create"),
    /* 36 */ REQ_IF_MISSING("__kmem_cache_create_args", 35),
    /* 37 */ REQ("kmem_cache_destroy"),
    /* 38 */ REQ("kmem_cache_shrink"),
    /* 39 */ REQ("mod_timer"),
    /* 40 */ EITHER("timer_delete_sync", "del_timer_sync"),
    /* 41 */ REQ("add_timer"),
    /* 42 */ REQ("init_pid_ns"),
    /* 43 */ REQ("set_memory_ro"),
    /* 44 */ REQ("set_memory_x"),
    /* 45 */ REQ("set_memory_nx"),
    /* 46 */ REQ("set_memory_rw"),
    /* 47 */ REQ("is_vmalloc_addr"),
    // Kernels with lock debugging have only mutex_lock_nested(lock, subclass).
    /* 48 */ EITHER("mutex_lock", "mutex_lock_nested"),
    /* 49 */ REQ("mutex_unlock"),
    /* 50 */ REQ_IF_LP("klp_patches"),
    /* 51 */ REQ_IF_LP("klp_mutex"),
    /* 52 */ REQ_IF_LP2("klp_transition_patch"),
    /* 53 */ REQ_IF_LP2("klp_target_state"),
    // Decoded for the mount-structure offsets: each uses its member in the
    // way the search for it expects.
    /* 54 */ REQ("get_dominating_id"),            // first load: mnt->mnt_master
    /* 55 */ REQ("propagate_mount_unlock"),       // first load: mnt->mnt_parent
    /* 56 */ REQ("__lookup_mnt"),                 // hash walk comparing mnt_mountpoint
    /* 57 */ REQ("may_umount_tree"),              // real_mount(): vfsmount - offsetof(mnt)
    /* 58 */ REQ("kern_unmount"),                 // real_mount(mnt)->mnt_ns = NULL
    /* 59 */ REQ("sb_prepare_remount_readonly"),  // walk of sb->s_mounts by mnt_instance
    /* 60 */ REQ("alloc_mnt_ns"),                 // ns_alloc_inum(&new_ns->ns)
    /* 61 */ REQ("proc_alloc_inum"),
    /* 62 */ OPT("stack_trace_save_user"),
    /* 63 */ REQ_IF_MISSING("save_stack_trace_user", 62),
    /* 64 */ REQ("find_vma"),
    /* 65 */ OPT("stack_trace_save"),
    /* 66 */ REQ_IF_MISSING("save_stack_trace", 65),
    /* 67 */ OPT("sprint_symbol"),
    /* 68 */ REQ("__module_address"),
    /* 69 */ REQ("_stext"),
    /* 70 */ REQ("_etext"),
    /* 71 */ REQ("down_read"),
    /* 72 */ REQ("up_read"),
    /* 73 */ OPT("get_cmdline"),
    /* 74 */ OPT("genl_register_family"),
    /* 75 */ OPT("genl_register_family_with_ops_groups"),
    /* 76 */ REQ_IF_BOTH_MISSING("__genl_register_family", 74, 75),
    /* 77 */ REQ("kern_path"),
    /* 78 */ REQ("path_put"),
    /* 79 */ REQ("path_get"),
    /* 80 */ REQ("fput"),
    /* 81 */ REQ("mntget"),
    /* 82 */ REQ("mntput"),
    /* 83 */ REQ("iterate_supers"),
    /* 84 */ REQ("dput"),
    /* 85 */ REQ("dget_parent"),
    /* 86 */ REQ("d_path"),
    /* 87 */ REQ("dentry_open"),
    /* 88 */ REQ("filp_close"),
    /* 89 */ REQ("kernel_read"),
    /* 90 */ REQ("iput"),
    /* 91 */ REQ("igrab"),
    /* 92 */ REQ("fget"),
    /* 93 */ EITHER("close_fd", "__close_fd"),
    /* 94 */ REQ("exportfs_encode_inode_fh"),
    /* 95 */ OPT("vfs_getattr_nosec"),
    /* 96 */ REQ_IF_MISSING("vfs_getattr", 95),
    /* 97 */ OPT("lg_local_lock"),
    /* 98 */ REQ_IF_FOUND("lg_local_unlock", 97),
    /* 99 */ REQ("rename_lock"),
    /* 100 */ OPT("mount_lock"),
    /* 101 */ REQ_IF_MISSING("vfsmount_lock", 100),
    // Kernels with lockdep or the irqsoff tracer follow the interrupt flag in
    // software too; the module's own cli/sti must tell them (CpuState.h).
    /* 102 */ OPT("trace_hardirqs_off"),
    /* 103 */ OPT("trace_hardirqs_on"),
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

// Two alternating scratch buffers so that an either-of-two lookup has both
// plain names at hand; sized for the longest stored name (255 bytes).
constexpr u64 kScratchSize = 256;
char gNameScratch[2][kScratchSize];
u32 gNextScratch;

char* NextScratch() {
    char* buffer = gNameScratch[gNextScratch];
    gNextScratch ^= 1;
    return buffer;
}

void ResolveTable(const ImportRule* rules, uptr* table, u32 count) {
    const u64 livePatch = KCONST(LivePatchVersion);
    for (u32 i = 0; i < count; ++i) {
        const ImportRule& r = rules[i];
        const char* name = DescrambleSymbolName(r.name, NextScratch());
        switch (r.rule) {
        case Rule::kRequired:
            table[i] = ResolveImport(true, name);
            break;
        case Rule::kOptional:
            table[i] = ResolveImport(false, name);
            break;
        case Rule::kEither:
            table[i] = ResolveEitherImport(name, DescrambleSymbolName(r.alternative, NextScratch()));
            break;
        case Rule::kOptionalEither: {
            uptr address = ResolveImport(false, name);
            if (!address) address = ResolveImport(false, DescrambleSymbolName(r.alternative, NextScratch()));
            table[i] = address;
            break;
        }
        case Rule::kRequiredIfMissing:
            table[i] = ResolveImport(table[r.other] == 0, name);
            break;
        case Rule::kRequiredIfFound:
            table[i] = ResolveImport(table[r.other] != 0, name);
            break;
        case Rule::kRequiredIfBothMissing:
            table[i] = ResolveImport(table[r.other] == 0 && table[r.other2] == 0, name);
            break;
        case Rule::kRequiredIfLivePatch:
            table[i] = ResolveImport(livePatch != 0, name);
            break;
        case Rule::kRequiredIfLivePatch2:
            table[i] = ResolveImport(livePatch == 2, name);
            break;
        }
    }
}

typedef int (*SetMemoryFn)(unsigned long address, int pages);

int SetMemory(KernelImport which, uptr page) { return KernelFn<SetMemoryFn>(which)(page, 1); }

// Rewrites the NUL-separated names of the dynamic-symbol table into 5-byte
// jumps to the resolved addresses, entry i at byte 5 * i.
void WriteDynamicStubs() {
    const uptr page = reinterpret_cast<uptr>(gDynSymTable) & ~uptr(4095);
    // Never writable and executable at once: drop execute first.
    SetMemory(kKSetMemoryNx, page);
    const int error = SetMemory(kKSetMemoryRw, page);
    if (error) {
        LogNoLevel("[gazo] set_memory_rw (0x%lx) failed with error %d\n", page, error);
        SetMemory(kKSetMemoryRo, page);
        SetMemory(kKSetMemoryX, page);
        throw InitFuncError("set_memory_rw failed", kErrSetMemory);
    }
    struct RestoreProtection {
        uptr page;
        ~RestoreProtection() {
            SetMemory(kKSetMemoryRo, page);
            SetMemory(kKSetMemoryX, page);
        }
    } restore{page};

    u64 cursor = 0;
    for (u64 i = 0; i < cDynSymCount; ++i) {
        // The name is read completely before its stub overwrites the table;
        // every name is longer than four bytes, so stubs never reach unread names.
        char* name = NextScratch();
        u64 length = 0;
        while (cursor < sizeof(gDynSymTable) && gDynSymTable[cursor] != '\0' && length + 1 < kScratchSize)
            name[length++] = gDynSymTable[cursor++];
        name[length] = '\0';
        ++cursor;
        const uptr target = ResolveImport(true, name);
        u8* stub = reinterpret_cast<u8*>(gDynSymTable) + 5 * i;
        const s64 distance = static_cast<s64>(target) - static_cast<s64>(reinterpret_cast<uptr>(stub) + 5);
        const s32 rel = static_cast<s32>(distance);
        stub[0] = 0xE9;
        __builtin_memcpy(stub + 1, &rel, sizeof(rel));
    }
}

}  // namespace

void InitSymbolLookup() {
    gSymbolLookup = reinterpret_cast<SymbolLookupFn>(reinterpret_cast<uptr>(&kfree) + cSymAddressOffset);
}

uptr LookupKernelSymbol(const char* name) { return gSymbolLookup ? gSymbolLookup(name) : 0; }

uptr ResolveImport(bool required, const char* name) {
    const uptr address = LookupKernelSymbol(name);
    if (!address && required) throw ResolveNotFound(name, kErrImportNotFound);
    return address;
}

uptr ResolveEitherImport(const char* name1, const char* name2) {
    const uptr address = LookupKernelSymbol(name1);
    if (address) return address;
    return ResolveImport(true, name2);
}

void ResolveImports() {
    // The runtime start computed it already; tests install their own.
    if (!gSymbolLookup) InitSymbolLookup();
    struct WipeScratch {
        ~WipeScratch() { __builtin_memset(gNameScratch, 0x7F, sizeof(gNameScratch)); }
    } wipe;
    ResolveTable(kBaseRules, BaseImportTable, kBaseImportCount - 1);
    BaseImportTable[kBaseImportCount - 1] = 0;
    // Test artefact only: a required import that no kernel exports.
    if (FaultSelected(Fault::kMissingImport)) ResolveImport(true, "gazo_test_missing_import");
    ResolveTable(kKernelRules, KernelImportTable, kKernelImportCount - 1);
    KernelImportTable[kKernelImportCount - 1] = 0;
    WriteDynamicStubs();
    gImportsResolved = true;
}

}  // namespace hobix
