/*
 * Wraps the Zydis decoder and reduces its output to the few kinds, registers and operand fields
 * the pattern searches compare. Next decodes one instruction at the current offset, translates its
 * mnemonic and operands through the Map helpers, and advances by the instruction's length. The
 * decoder state lives in a raw byte array inside the object, which keeps the Zydis types out of
 * the header.
 */
#include "InstructionDecoder.h"

#include <Zydis/Decoder.h>

namespace hobix {

namespace {

// state_ in the class has exactly this many bytes, so the two numbers must change together.
static_assert(sizeof(ZydisDecoder) <= 32, "decoder state does not fit");

// Only the full 64-bit names match: EDI becomes kOtherReg, not kRdi.
Reg MapRegister(ZydisRegister reg) {
    switch (reg) {
    case ZYDIS_REGISTER_NONE: return Reg::kNone;
    case ZYDIS_REGISTER_RDI: return Reg::kRdi;
    case ZYDIS_REGISTER_RIP: return Reg::kRip;
    default: return Reg::kOtherReg;
    }
}

InsnKind MapMnemonic(ZydisMnemonic mnemonic) {
    switch (mnemonic) {
    case ZYDIS_MNEMONIC_MOV: return InsnKind::kMov;
    case ZYDIS_MNEMONIC_LEA: return InsnKind::kLea;
    case ZYDIS_MNEMONIC_CMP: return InsnKind::kCmp;
    case ZYDIS_MNEMONIC_JNZ: return InsnKind::kJnz;
    case ZYDIS_MNEMONIC_CALL: return InsnKind::kCall;
    case ZYDIS_MNEMONIC_RET: return InsnKind::kRet;
    default: return InsnKind::kOther;
    }
}

void MapOperand(const ZydisDecodedInstruction& insn, const ZydisDecodedOperand& in, DecodedOperand& out) {
    out.sizeBits = in.size;
    switch (in.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER:
        out.kind = OperandKind::kRegister;
        out.reg = MapRegister(in.reg.value);
        break;
    case ZYDIS_OPERAND_TYPE_MEMORY:
        out.kind = OperandKind::kMemory;
        out.base = MapRegister(in.mem.base);
        out.hasIndex = in.mem.index != ZYDIS_REGISTER_NONE;
        out.displacement = in.mem.disp.has_displacement ? in.mem.disp.value : 0;
        // The encoded width is kept beside the value, so a search can tell an 8-bit displacement
        // from a 32-bit one holding the same number.
        out.displacementBits = insn.raw.disp.size;
        break;
    case ZYDIS_OPERAND_TYPE_IMMEDIATE:
        out.kind = OperandKind::kImmediate;
        out.relative = in.imm.is_relative;
        out.immediate = in.imm.is_signed ? in.imm.value.s : static_cast<s64>(in.imm.value.u);
        break;
    default:
        out.kind = OperandKind::kOther;
        break;
    }
}

}  // namespace

InstructionDecoder::InstructionDecoder(const u8* code, u32 size, uptr address)
    : code_(code), size_(size), address_(address) {
    ZydisDecoderInit(reinterpret_cast<ZydisDecoder*>(state_), ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
}

// On failure neither out nor the offset changes, so a repeated call fails at the same place.
bool InstructionDecoder::Next(DecodedInstruction& out) {
    if (offset_ >= size_) return false;
    const ZydisDecoder* decoder = reinterpret_cast<const ZydisDecoder*>(state_);
    ZydisDecoderContext context;
    ZydisDecodedInstruction insn;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(decoder, &context, code_ + offset_, size_ - offset_, &insn)))
        return false;
    ZydisDecodedOperand operands[2];
    // Implicit operands are not counted. A plain ret has no visible operand, so operand decoding
    // is skipped for it.
    const u8 count = insn.operand_count_visible < 2 ? insn.operand_count_visible : 2;
    if (count && !ZYAN_SUCCESS(ZydisDecoderDecodeOperands(decoder, &context, &insn, operands, count))) return false;
    // Callers reuse one record across calls; the reset keeps fields of the previous instruction
    // from showing through.
    out = DecodedInstruction();
    out.kind = MapMnemonic(insn.mnemonic);
    out.address = address_ + offset_;
    out.length = insn.length;
    out.operandCount = count;
    for (u8 i = 0; i < count; ++i) MapOperand(insn, operands[i], out.operands[i]);
    offset_ += insn.length;
    return true;
}

}  // namespace hobix
