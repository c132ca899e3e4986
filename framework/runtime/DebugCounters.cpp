#include "DebugCounters.h"

#include "BugCheck.h"
#include "Log.h"
#include "cxxrt/TaskExceptionRecords.h"

namespace hobix {

// Constant-initialised, so the counters are valid before any constructor
// runs; the second static constructor only registers the destructor.
__attribute__((init_priority(102))) DebugCounters gDebugCounters;

DebugCounters& DebugCounters::Instance() { return gDebugCounters; }

void DebugCounters::CheckLeaks() {
    const u64 locks = LivePushLocks();
    const u64 chunks = LiveAllocations();
    const u64 caches = LiveKmemCaches();
    // A task that ended inside C++ code after a throw left its record.
    const u64 records = LeftExceptionRecords();
    if (locks) LogError("dbg: ", "PushLock count 0x%llx\n", locks);
    if (chunks) LogError("dbg: ", "kalloc chunks count 0x%llx\n", chunks);
    if (caches) LogError("dbg: ", "kmem_cache count 0x%llx\n", caches);
    if (records) LogError("dbg: ", "exception record count 0x%llx\n", records);
    if (locks || chunks || caches || records) BugCheck(kBugLeakAtUnload, 0, 0);
}

}  // namespace hobix
