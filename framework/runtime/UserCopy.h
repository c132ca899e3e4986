// Checked copies between kernel and user space. The kernel's own routines
// check the user range, so a kernel address passed from user space fails.
#pragma once
#include "Types.h"

namespace hobix {

// Return the number of bytes not copied.
u64 CopyFromUserMemory(void* dst, const void* userSrc, u64 length);
u64 CopyToUserMemory(void* userDst, const void* src, u64 length);
// Throw GazoException("memcpy copy to/from user failed", -508) on a short copy.
void CopyFromUserMemoryOrThrow(void* dst, const void* userSrc, u64 length);
void CopyToUserMemoryOrThrow(void* userDst, const void* src, u64 length);

}  // namespace hobix
