// The test artefact's stand-in for the driver behind the emulation's entry
// points: it counts and records what the emulation hands it.
#pragma once
#include "runtime/Types.h"

namespace gazo_test {

struct TestDriverCounters {
    u32 InstanceCleanups;
    u32 StreamCleanups;
    u32 StreamHandleCleanups;
};
extern TestDriverCounters gTestDriverCounters;

}  // namespace gazo_test
