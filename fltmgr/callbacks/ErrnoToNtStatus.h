// Kernel error numbers as the status codes the driver's post-operation
// handlers see in IoStatus.Status.
#pragma once
#include "runtime/Types.h"

namespace fltmgr {

// errno: 0 or a negative kernel error number. Any context; pure.
// Unknown errors give 0xC00000E5 (internal error).
NTSTATUS ErrnoToNtStatus(s32 error);

}  // namespace fltmgr
