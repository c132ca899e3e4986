// The filter-manager emulation's objects inside the kernel, with the test
// driver behind the driver's entry points: contexts from the kernel's
// allocators (the largest never-sleeping one included), slots and their
// cleanup, callback contexts with synthetic files from a real object cache,
// and a create that the driver denies after the open.
#include "KernelTest.h"
#include "fltmgr/callbacks/CreateParameters.h"
#include "fltmgr/callbacks/OperationAdapters.h"
#include "fltmgr/contexts/CallbackContext.h"
#include "fltmgr/contexts/FltContext.h"
#include "runtime/KernelConstants.h"
#include "runtime/NtStatus.h"
#include "tests/kernel/fltmgr/TestDriver.h"

namespace {

using namespace fltmgr;
using gazo_test::gTestDriverCounters;
using gazo_test::gTestDriverOperations;
using ktest::Report;

// Tries the size limit from both sides and then a refused type. The closing check wants the
// filter's count at exactly zero, so no other context of gFltFilter may be alive while this runs.
void Allocation(Report& report) {
    void* context = nullptr;
    // Header and body share the 65535 bytes, so this is the biggest body that still fits.
    const u64 largest = 65535 - sizeof(FltContextHeader);
    NTSTATUS status = FltAllocateContext(&gFltFilter, FLT_STREAM_CONTEXT, largest, 0, &context);
    report.Check(status == STATUS_SUCCESS && context, "largest_no_wait_context", "status 0x%x", status);
    if (context) FltReleaseContext(context);
    // A non-null marker: the null check below then proves that the failing call itself cleared the
    // output.
    context = reinterpret_cast<void*>(1);
    status = FltAllocateContext(&gFltFilter, FLT_STREAM_CONTEXT, 65535, 0, &context);
    report.Check(status == STATUS_INVALID_BUFFER_SIZE && !context, "header_counts_against_the_limit", "status 0x%x",
                 status);
    status = FltAllocateContext(&gFltFilter, 4, 16, 1, &context);
    report.Check(status == STATUS_NOT_SUPPORTED, "type_4_refused", "status 0x%x", status);
    report.Check(gFltFilter.Count == 0, "no_context_left", "count %u", gFltFilter.Count);
}

// Follows the references of two contexts through one slot. Each starts with the allocation's
// reference and gains one while the slot holds it; the driver's cleanup routine must run once,
// when the last one goes.
void Slots(Report& report) {
    FltContextSlot slot;
    InitializeFltContextSlot(&slot);
    // The counter is global and only grows, so the checks compare differences from this value.
    const u32 cleanupsBefore = gTestDriverCounters.InstanceCleanups;
    void* first = nullptr;
    void* second = nullptr;
    FltAllocateContext(&gFltFilter, FLT_INSTANCE_CONTEXT, 320, 0, &first);
    FltAllocateContext(&gFltFilter, FLT_INSTANCE_CONTEXT, 320, 1, &second);
    if (!first || !second) {
        report.Check(false, "slot_contexts_allocated");
        return;
    }
    FltSetContextInSlot(&slot, FLT_INSTANCE_CONTEXT, FLT_SET_CONTEXT_KEEP_IF_EXISTS, first, nullptr);
    void* old = nullptr;
    // The slot already holds first, so second is turned away and first comes back through old with
    // a reference of its own, which is released below.
    const NTSTATUS kept = FltSetContextInSlot(&slot, FLT_INSTANCE_CONTEXT, FLT_SET_CONTEXT_KEEP_IF_EXISTS, second, &old);
    report.Check(kept == STATUS_FLT_CONTEXT_ALREADY_DEFINED && old == first, "keep_if_exists", "status 0x%x", kept);
    if (old) FltReleaseContext(old);
    FltSetContextInSlot(&slot, FLT_INSTANCE_CONTEXT, FLT_SET_CONTEXT_REPLACE_IF_EXISTS, second, nullptr);
    // The slot's reference of the replaced context went; the allocation's is left.
    report.Check(gTestDriverCounters.InstanceCleanups == cleanupsBefore, "replaced_context_still_referenced");
    FltReleaseContext(first);
    report.Check(gTestDriverCounters.InstanceCleanups == cleanupsBefore + 1, "replaced_context_cleaned_up");
    // Now only the slot holds second, so the detach drops the last reference and brings the
    // cleanups to two.
    FltReleaseContext(second);
    FltDetachSlotContext(&slot);
    report.Check(gTestDriverCounters.InstanceCleanups == cleanupsBefore + 2, "each_cleanup_once", "%u cleanups",
                 gTestDriverCounters.InstanceCleanups - cleanupsBefore);
    report.Check(FltLiveContexts(FLT_INSTANCE_CONTEXT) == 0, "no_instance_context_left");
}

// Takes one synthetic create through registration, pre-create and post-create, with the driver
// refusing only after the open has succeeded.
void DeniedCreate(Report& report) {
    if (!CreateCallbackContextCaches()) {
        report.Check(false, "callback_caches_created");
        // Also called after a failed creation, so it must cope with caches that are only partly
        // there.
        DestroyCallbackContextCaches();
        return;
    }
    void* synthetic = AllocateSyntheticFile();
    CallbackContext* context = AllocateCallbackContext();
    if (!synthetic || !context) {
        report.Check(false, "callback_context_allocated");
        if (synthetic) FreeSyntheticFile(synthetic);
        if (context) FreeCallbackContext(context);
        DestroyCallbackContextCaches();
        return;
    }
    // The emulation only compares the dentry, but the test driver reads its
    // name: a zeroed room the size of any kernel's dentry has no name.
    alignas(64) static u8 dentry[512];
    *reinterpret_cast<void**>(static_cast<u8*>(synthetic) + KCONST(FileFPath) + KCONST(PathDentry)) = dentry;
    InitCallbackContextForDir(context, nullptr, synthetic);
    // With this flag the context owns the synthetic file, so from here on only the context is
    // freed.
    context->State = kCallbackCreatePath | kCallbackOwnsSyntheticFile;
    context->OpenFlags = kOpenCreate | 1;  // O_CREAT | O_WRONLY
    RegisterThreadCallbackContext(context);
    report.Check(FindThreadCallbackContext(dentry) == context && !FindThreadCallbackContext(nullptr),
                 "found_by_thread_and_dentry");
    UnregisterThreadCallbackContext(context);

    const u32 pre = gTestDriverOperations.PreCreate, post = gTestDriverOperations.PostCreate;
    const u32 status = PreCreate(context);
    // Stands for an open that succeeded, so a negative result afterwards can only come from the
    // post-create.
    context->Result = 0;
    // Set only after the pre-create, which would otherwise complete the operation and ask for no
    // post call. It is cleared straight after because the flag is global and would deny later
    // operations too.
    __atomic_store_n(&gTestDriverOperations.DenyAll, 1, __ATOMIC_RELAXED);
    PostCreate(context);
    __atomic_store_n(&gTestDriverOperations.DenyAll, 0, __ATOMIC_RELAXED);
    report.Check(status == FLT_PREOP_SUCCESS_WITH_CALLBACK && gTestDriverOperations.PreCreate == pre + 1 &&
                     gTestDriverOperations.PostCreate == post + 1,
                 "driver_saw_pre_and_post", "status %u", status);
    // The driver's STATUS_ACCESS_DENIED has to replace the 0 stored above with -13.
    report.Check(context->Result == -13, "denied_after_open_is_eacces", "result %d", context->Result);
    // The context goes back before its caches are destroyed, with the live count checked in
    // between.
    FreeCallbackContext(context);
    report.Check(LiveCallbackContexts() == 0, "no_callback_context_left");
    DestroyCallbackContextCaches();
}

void Load(Report& report) {
    Allocation(report);
    Slots(report);
    DeniedCreate(report);
}

// No unload routine is given: each part releases what it took before Load returns.
GAZO_KTEST_SUITE("fltmgr", Load, nullptr);

}  // namespace
