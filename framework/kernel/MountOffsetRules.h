// The code patterns that reveal the offsets of the kernel's private mount
// structures. Each search decodes the first bytes of one kernel function and
// returns the offset or kOffsetNotFound.
#pragma once
#include "InstructionDecoder.h"

namespace hobix {

constexpr s32 kOffsetNotFound = 0x7FFF0000;

struct CodeBytes {
    const u8* code;
    u32 size;
    uptr address;  // run-time address of code[0]
};

// From the decoder's position up to the end or the first ret: the displacement
// of the first mov register <- [base + d] (no index).
s32 FindMovDisplacement(InstructionDecoder& decoder);
// From the decoder's position up to the end (ret does not stop it): d of the
// first lea register <- [base - d] (no index, 8-bit displacement) with
// lower <= d < upper.
s32 FindLeaNegativeDisplacement(InstructionDecoder& decoder, s32 lower, s32 upper);

s32 FindMntMasterOffset(const CodeBytes& code);
s32 FindMntParentOffset(const CodeBytes& code);
s32 FindMntMountpointOffset(const CodeBytes& code);
s32 FindMntOffset(const CodeBytes& code);
s32 FindMntNsOffset(const CodeBytes& code, s32 mntOffset);
s32 FindMntInstanceOffset(const CodeBytes& code);
// callee: run-time address of the function the lea's result is passed to.
s32 FindNsInumOffset(const CodeBytes& code, uptr callee);

}  // namespace hobix
