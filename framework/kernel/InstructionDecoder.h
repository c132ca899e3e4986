// A forward x86-64 instruction decoder over a byte buffer, reduced to what the
// code-pattern searches need: the mnemonic family, up to two operands and the
// branch targets. The decoding library itself stays behind this header.
#pragma once
#include "runtime/Types.h"

namespace hobix {

enum class InsnKind : u8 { kOther, kMov, kLea, kCmp, kJnz, kCall, kRet };
enum class OperandKind : u8 { kNone, kRegister, kMemory, kImmediate, kOther };
// Only the registers the searches name; every other one is kOtherReg.
enum class Reg : u8 { kNone, kRdi, kRip, kOtherReg };

struct DecodedOperand {
    OperandKind kind = OperandKind::kNone;
    u16 sizeBits = 0;
    Reg reg = Reg::kNone;      // register operand
    Reg base = Reg::kNone;     // memory operand
    bool hasIndex = false;
    s64 displacement = 0;
    u8 displacementBits = 0;   // width of the encoded displacement (0, 8, 16, 32)
    bool relative = false;     // immediate relative to the next instruction
    s64 immediate = 0;
};

struct DecodedInstruction {
    InsnKind kind = InsnKind::kOther;
    uptr address = 0;
    u8 length = 0;
    u8 operandCount = 0;
    DecodedOperand operands[2];
    // Memory operand with a base register and no index register.
    bool IsBaseMemory(u32 i) const {
        return i < operandCount && operands[i].kind == OperandKind::kMemory && operands[i].base != Reg::kNone &&
               !operands[i].hasIndex;
    }
    bool IsRegister(u32 i) const { return i < operandCount && operands[i].kind == OperandKind::kRegister; }
};

class InstructionDecoder {
public:
    // address is where code lives at run time (for relative targets).
    InstructionDecoder(const u8* code, u32 size, uptr address);
    // Decodes the next instruction; false at the end of the buffer or on
    // bytes that are no valid instruction.
    bool Next(DecodedInstruction& out);

private:
    const u8* code_;
    u32 size_;
    u32 offset_ = 0;
    uptr address_;
    alignas(8) u8 state_[32];
};

}  // namespace hobix
