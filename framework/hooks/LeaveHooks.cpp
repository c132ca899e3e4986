// The release of the targets that hooks left in ftrace's filter at unload.
#include "LeaveHooks.h"

#include "SharedFtraceOps.h"

namespace hobix {

void ReleaseLeftHooks() {
    LivePatchMutexGuard guard;
    ReleaseLeftTargets();
}

}  // namespace hobix
