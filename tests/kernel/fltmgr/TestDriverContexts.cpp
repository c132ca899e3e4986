// The test driver's context cleanup routines: the filter-manager emulation
// calls the driver's by these names. They count calls by context type so
// that the suites can check each context was cleaned up once.
#include "fltmgr/callbacks/DriverEntryPoints.h"
#include "tests/kernel/fltmgr/TestDriver.h"

namespace gazo_test {

TestDriverCounters gTestDriverCounters;

}  // namespace gazo_test

using gazo_test::gTestDriverCounters;

extern "C" void VornpInstanceContextCleanup(void*, u16) {
    __atomic_fetch_add(&gTestDriverCounters.InstanceCleanups, 1, __ATOMIC_RELAXED);
}
extern "C" void VornpStreamContextCleanup(void*, u16) {
    __atomic_fetch_add(&gTestDriverCounters.StreamCleanups, 1, __ATOMIC_RELAXED);
}
extern "C" void VornpStreamHandleContextCleanup(void*, u16) {
    __atomic_fetch_add(&gTestDriverCounters.StreamHandleCleanups, 1, __ATOMIC_RELAXED);
}
