// The test driver's operation handlers behind the driver's entry-point names:
// each call is counted by handler; a pre call asks for its post call (with a
// completion context of its own) unless a test told the driver to deny, in
// which case it completes the operation, and a post-create then reports
// access denied.
#include "fltmgr/callbacks/DriverEntryPoints.h"
#include "runtime/NtStatus.h"
#include "tests/kernel/fltmgr/TestDriver.h"

namespace gazo_test {

TestDriverOperations gTestDriverOperations;

}  // namespace gazo_test

using gazo_test::gTestDriverOperations;

namespace {

// Any non-NULL value: the emulation hands it back untouched.
int gCompletionToken;

void Count(u32* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }
bool Deny() { return __atomic_load_n(&gTestDriverOperations.DenyAll, __ATOMIC_RELAXED) != 0; }

u32 PreWithPost(u32* counter, void** completionContext) {
    Count(counter);
    if (Deny()) return FLT_PREOP_COMPLETE;
    *completionContext = &gCompletionToken;
    return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

}  // namespace

extern "C" u32 FsopPreCreate(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void** completionContext) {
    return PreWithPost(&gTestDriverOperations.PreCreate, completionContext);
}
extern "C" u32 FsopPostCreate(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS*, void*, u32) {
    Count(&gTestDriverOperations.PostCreate);
    if (Deny()) data->IoStatus.Status = STATUS_ACCESS_DENIED;
    return 0;
}
extern "C" u32 FsopPreCreateForContextOnly(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void** completionContext) {
    return PreWithPost(&gTestDriverOperations.PreCreate, completionContext);
}
extern "C" u32 FsopPostCreateForContextOnly(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void*, u32) {
    Count(&gTestDriverOperations.PostCreate);
    return 0;
}
extern "C" u32 FsopPreWrite(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void** completionContext) {
    return PreWithPost(&gTestDriverOperations.PreWrite, completionContext);
}
extern "C" u32 FsopPostWrite(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void*, u32) {
    Count(&gTestDriverOperations.PostWrite);
    return 0;
}
extern "C" u32 FsopPreSetInformation(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void** completionContext) {
    return PreWithPost(&gTestDriverOperations.PreSetInformation, completionContext);
}
extern "C" u32 FsopPostSetInformation(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void*, u32) {
    Count(&gTestDriverOperations.PostSetInformation);
    return 0;
}
extern "C" u32 FsopPreCleanup(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void** completionContext) {
    Count(&gTestDriverOperations.PreCleanup);
    *completionContext = &gCompletionToken;
    return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}
extern "C" u32 FsopPostCleanup(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void*, u32) {
    Count(&gTestDriverOperations.PostCleanup);
    return 0;
}

extern "C" u32 FsopPreMount(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void** completionContext) {
    return PreWithPost(&gTestDriverOperations.PreMount, completionContext);
}
extern "C" u32 FsopPostMount(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void*) {
    Count(&gTestDriverOperations.PostMount);
    return 0;
}
extern "C" NTSTATUS VornpInstanceSetupFlags(FLT_RELATED_OBJECTS*, u64, u32, u8, void**) {
    Count(&gTestDriverOperations.InstanceSetups);
    return STATUS_SUCCESS;
}
extern "C" NTSTATUS VornpInstanceSetupNotify(FLT_RELATED_OBJECTS*, u64, void**) { return STATUS_SUCCESS; }
extern "C" NTSTATUS VornpInstanceSetupPrepareInternalData(FLT_RELATED_OBJECTS*, u64, u32, void**) {
    return STATUS_SUCCESS;
}
extern "C" NTSTATUS VornpInstanceSetupComputeUuids(FLT_RELATED_OBJECTS*, u64, u32, void**) { return STATUS_SUCCESS; }
extern "C" void VornpInstanceTeardownComplete(FLT_RELATED_OBJECTS*, u32) {
    Count(&gTestDriverOperations.InstanceTeardowns);
}
