// Packs an NTSTATUS into the kernel's negative error range so that a failed
// start step of the library or the driver can become a load result.
#pragma once
#include "Types.h"

namespace hobix {
// Total: every input yields a code in -4095..-1; -4095 is the catch-all.
int StatusToErrorCode(u32 status);
}
