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

// Calls by handler; DenyAll makes every pre call (but cleanup's) complete
// the operation and every post-create report access denied. DenySuffix
// (NUL-terminated, empty for none) makes the pre-create, pre-write and
// pre-rename of every file whose final name ends with it complete the
// operation; Denied counts those.
struct TestDriverOperations {
    u32 DenyAll;
    char DenySuffix[16];
    u32 Denied;
    u32 PreCreate;
    u32 PostCreate;
    u32 PreWrite;
    u32 PostWrite;
    u32 PreSetInformation;
    u32 PostSetInformation;
    u32 PreCleanup;
    u32 PostCleanup;
    u32 PreMount;
    u32 PostMount;
    u32 InstanceSetups;
    u32 InstanceTeardowns;
};
extern TestDriverOperations gTestDriverOperations;

}  // namespace gazo_test
