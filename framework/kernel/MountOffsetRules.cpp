/*
 * Recovers structure member offsets from the machine code that accesses them. Each rule decodes
 * forward until an instruction of the expected shape appears and takes its displacement, which
 * must fall in a narrow range to be believed. Undecodable bytes end a search just as the end of
 * the buffer does, and a search without a match gives kOffsetNotFound.
 */
#include "MountOffsetRules.h"

namespace hobix {

namespace {

// Both ends are included.
bool InRange(s64 value, s64 low, s64 high) { return value >= low && value <= high; }

// The result of a range-checked search: the value itself or not-found.
s32 Accept(s32 value, s32 low, s32 high) {
    return value != kOffsetNotFound && InRange(value, low, high) ? value : kOffsetNotFound;
}

// The range is checked after the search, so a first load outside it means not found; later loads
// are not tried.
s32 MovSearch(const CodeBytes& code, s32 low, s32 high) {
    InstructionDecoder decoder(code.code, code.size, code.address);
    return Accept(FindMovDisplacement(decoder), low, high);
}

}  // namespace

// Returns the displacement of the first register load through a base register, passing over
// register-to-register moves and stopping at a ret. The decoder stays just behind the match, so a
// caller can go on from there.
s32 FindMovDisplacement(InstructionDecoder& decoder) {
    DecodedInstruction insn;
    while (decoder.Next(insn)) {
        if (insn.kind == InsnKind::kRet) break;
        if (insn.kind == InsnKind::kMov && insn.IsRegister(0) && insn.IsBaseMemory(1))
            return static_cast<s32>(insn.operands[1].displacement);
    }
    return kOffsetNotFound;
}

// Matches the step from an embedded member back to its container: lea rax, [rdi - 32] yields 32.
// Unlike InRange, upper is excluded. A ret does not stop this search, and a value outside the
// bounds is skipped rather than ending it.
s32 FindLeaNegativeDisplacement(InstructionDecoder& decoder, s32 lower, s32 upper) {
    DecodedInstruction insn;
    while (decoder.Next(insn)) {
        if (insn.kind != InsnKind::kLea || !insn.IsRegister(0) || !insn.IsBaseMemory(1)) continue;
        const DecodedOperand& memory = insn.operands[1];
        if (memory.displacementBits != 8 || memory.displacement >= 0) continue;
        const s64 d = -memory.displacement;
        if (d >= lower && d < upper) return static_cast<s32>(d);
    }
    return kOffsetNotFound;
}

s32 FindMntMasterOffset(const CodeBytes& code) { return MovSearch(code, 128, 256); }

s32 FindMntParentOffset(const CodeBytes& code) { return MovSearch(code, 8, 32); }

s32 FindMntMountpointOffset(const CodeBytes& code) {
    InstructionDecoder decoder(code.code, code.size, code.address);
    DecodedInstruction insn;
    while (decoder.Next(insn)) {
        if (insn.kind == InsnKind::kRet) break;
        if (insn.kind != InsnKind::kCmp) continue;
        s64 d;
        if (insn.IsBaseMemory(0) && insn.IsRegister(1))
            d = insn.operands[0].displacement;
        else if (insn.IsRegister(0) && insn.IsBaseMemory(1))
            d = insn.operands[1].displacement;
        else
            continue;
        // The first such comparison decides.
        if (!InRange(d, 16, 48)) return kOffsetNotFound;
        // The comparison counts only if a jnz with a negative distance follows at once, that is, a
        // jump backwards as at the end of a loop.
        DecodedInstruction branch;
        if (!decoder.Next(branch) || branch.kind != InsnKind::kJnz || branch.operandCount < 1 ||
            branch.operands[0].kind != OperandKind::kImmediate || branch.operands[0].immediate >= 0)
            return kOffsetNotFound;
        return static_cast<s32>(d);
    }
    return kOffsetNotFound;
}

s32 FindMntOffset(const CodeBytes& code) {
    InstructionDecoder decoder(code.code, code.size, code.address);
    return FindLeaNegativeDisplacement(decoder, 16, 48);
}

// Looks for 64-bit stores of zero through rdi. Their displacements count from the embedded member,
// so mntOffset is added to get the offset in the outer structure: 32 plus a displacement of 208
// gives 240.
s32 FindMntNsOffset(const CodeBytes& code, s32 mntOffset) {
    // Without this check the not-found marker would be added as if it were an offset.
    if (mntOffset == kOffsetNotFound) return kOffsetNotFound;
    InstructionDecoder decoder(code.code, code.size, code.address);
    DecodedInstruction insn;
    s32 result = kOffsetNotFound;
    while (decoder.Next(insn)) {
        if (insn.kind == InsnKind::kRet) break;
        if (insn.kind != InsnKind::kMov || !insn.IsBaseMemory(0) || insn.operands[0].base != Reg::kRdi ||
            insn.operands[0].sizeBits != 64 || insn.operandCount < 2 ||
            insn.operands[1].kind != OperandKind::kImmediate || insn.operands[1].immediate != 0)
            continue;
        const s64 candidate = mntOffset + insn.operands[0].displacement;
        // One candidate out of range rejects the whole search, even after an earlier good one.
        if (!InRange(candidate, 208, 272)) return kOffsetNotFound;
        result = static_cast<s32>(candidate);  // the last one wins
    }
    return result;
}

// Demands two agreeing instructions: a lea that subtracts the offset, then, as the first matching
// load behind it, a mov that adds it. Both searches share one decoder, so the load must come after
// the lea.
s32 FindMntInstanceOffset(const CodeBytes& code) {
    InstructionDecoder decoder(code.code, code.size, code.address);
    const s32 value = FindLeaNegativeDisplacement(decoder, 112, 136);
    if (value == kOffsetNotFound) return kOffsetNotFound;
    // The list walk loads the next entry through the same member.
    return FindMovDisplacement(decoder) == value ? value : kOffsetNotFound;
}

// Finds the small offset added to a pointer that is placed in rdi, the first argument register,
// shortly before a call to callee. The code address must be the run-time one, or the computed call
// targets cannot equal callee.
s32 FindNsInumOffset(const CodeBytes& code, uptr callee) {
    InstructionDecoder decoder(code.code, code.size, code.address);
    DecodedInstruction insn;
    while (decoder.Next(insn)) {
        if (insn.kind != InsnKind::kLea || !insn.IsRegister(0) || insn.operands[0].reg != Reg::kRdi ||
            insn.operands[0].sizeBits != 64 || !insn.IsBaseMemory(1))
            continue;
        const DecodedOperand& memory = insn.operands[1];
        if (memory.displacementBits != 8 || !InRange(memory.displacement, 4, 31)) continue;
        // The call may be up to three instructions behind the lea. A direct call elsewhere uses up
        // one of the three, while an indirect call ends the look-ahead. The outer scan then
        // resumes behind the instructions read here.
        for (int look = 0; look < 3; ++look) {
            DecodedInstruction next;
            if (!decoder.Next(next)) return kOffsetNotFound;
            if (next.kind != InsnKind::kCall) continue;
            if (next.operandCount < 1 || next.operands[0].kind != OperandKind::kImmediate ||
                !next.operands[0].relative)
                break;
            // A relative call counts from its own end: at 0x1000 with length 5 and immediate 0x20
            // it reaches 0x1025. Negative distances work through unsigned wrap-around.
            const uptr target = next.address + next.length + static_cast<uptr>(next.operands[0].immediate);
            if (target == callee) return static_cast<s32>(memory.displacement);
        }
    }
    return kOffsetNotFound;
}

}  // namespace hobix
