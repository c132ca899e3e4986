// Access to the per-kernel constants. Each is a weak absolute symbol whose
// address is the value, so code reads it as an immediate with no memory load.
#pragma once
#include "Types.h"

#define GAZO_CONST(Name) extern "C" const char __doc##Name##Const[] __attribute__((weak));
#include "KernelConstants.def"
#undef GAZO_CONST

#define KCONST(Name) ((u64)(uptr)__doc##Name##Const)

namespace hobix {
// The value the installer writes when this kernel has no such member.
constexpr u64 kConstAbsent = 0x7fff0000;
}
