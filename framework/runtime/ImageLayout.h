/* The install-time data of the module image, as the core, the installer
 * (installer/gazo-install and the dynamic-symbol table it generates), the
 * on-target step (installer/target/gazo-prepare.c) and the image checks see
 * it. C, C++ and assembler include this header; shell scripts read its
 * #define lines (installer/image-layout.sh). */
#pragma once

/* Section ".gazo_info": the version record, then the values written on the target. */
#define GAZO_INFO_SECTION ".gazo_info"
#define GAZO_INFO_RECORD_SIZE 84       /* cInfo */
#define GAZO_INFO_VERSION_TEXT_SIZE 64 /* its NUL-padded version text */
#define GAZO_INFO_SYM_ADDRESS_OFFSET 0x58 /* cSymAddressOffset, u64 */
#define GAZO_INFO_ALT_INSTR_TYPE 0x60     /* cAltInstrType, u8 */
#define GAZO_INFO_KERNEL_PARAM_TYPE 0x61  /* cKernelParamType, u8 */
#define GAZO_INFO_SIZE 0x62
/* cSymAddressOffset until gazo-prepare writes the running kernel's value. */
#define GAZO_SYM_ADDRESS_OFFSET_PLACEHOLDER 0xBEDABEDA

/* Section ".dynamic.sym": gDynSymTable, the names of the kernel functions the
 * wrappers call, rewritten at load into one jump stub per name. */
#define GAZO_DYNSYM_SECTION ".dynamic.sym"
#define GAZO_DYNSYM_TABLE_SIZE 4096
#define GAZO_DYNSYM_STUB_SIZE 5 /* jmp rel32 */
#define GAZO_DYNSYM_PREFIX "__gazo_dynsym_" /* + index: the stub a call was redirected to */

/* Kernel data the wrappers touch: absolute symbols "__gazo_abs_<name>" whose
 * value gazo-prepare sets to the address of <name>. The placeholder must not
 * be 0: binutils writes a relocation against an absolute symbol of value 0 as
 * one against no symbol, so a later objcopy of the image (kbuild's BTF step)
 * would drop the reference that gazo-prepare patches. */
#define GAZO_ABS_PREFIX "__gazo_abs_"
#define GAZO_ABS_PLACEHOLDER 0xBEDABEDA

#ifndef __ASSEMBLER__
#ifdef __cplusplus
extern "C" {
#define GAZO_LAYOUT_ASSERT static_assert
#else
#define GAZO_LAYOUT_ASSERT _Static_assert
#endif
/* cInfo: the version record at the start of ".gazo_info". */
struct GazoInfo {
	unsigned int recordSize;
	unsigned int major, minor, build, revision;
	char versionText[GAZO_INFO_VERSION_TEXT_SIZE];
};
GAZO_LAYOUT_ASSERT(sizeof(struct GazoInfo) == GAZO_INFO_RECORD_SIZE, "the version record's size");
#ifdef __cplusplus
}
#endif
#endif
