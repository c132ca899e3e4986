// The library's object caches side by side, kept alive from load to unload
// so that the VM test can compare them with the kernel's own list of caches:
// under slab debugging every cache has an entry of its own name there, and a
// cache whose name another one took is left without one. Two storages share
// the tag "tag_string_collection_item".
#include "KernelTest.h"
#include "dexil/collections/EvStringCollection.h"
#include "dexil/process/BufferRefCollection.h"
#include "dexil/process/HandleTable.h"
#include "runtime/DebugCounters.h"
#include "runtime/Log.h"
#include "runtime/NtStatus.h"

namespace {

using hobix::DebugCounters;

u64 gCachesBefore;
bool gStringItems, gBufferRefs, gHandleTable;

void Load(ktest::Report& report) {
    gCachesBefore = DebugCounters::Instance().LiveKmemCaches();
    gStringItems = EvpInitStringCollectionItems() == STATUS_SUCCESS;
    gBufferRefs = InitializeBufferRefCollectionCache() == STATUS_SUCCESS;
    gHandleTable = HtbpInitialize() == STATUS_SUCCESS;
    report.Check(gStringItems && gBufferRefs && gHandleTable, "caches_created", "string items %d, buffer refs %d, handle table %d",
                 gStringItems, gBufferRefs, gHandleTable);
    LogInfo("", "test: cachenames: %llu caches live\n",
            static_cast<unsigned long long>(DebugCounters::Instance().LiveKmemCaches()));
}

void Unload(ktest::Report& report) {
    if (gHandleTable) HtbpUninitialize();
    if (gBufferRefs) UninitializeBufferRefCollectionCache();
    if (gStringItems) EvpUninitStringCollectionItems();
    report.Check(DebugCounters::Instance().LiveKmemCaches() == gCachesBefore, "caches_destroyed");
}

}  // namespace

GAZO_KTEST_SUITE_WITHOUT_LIBRARY("cachenames", Load, Unload);
