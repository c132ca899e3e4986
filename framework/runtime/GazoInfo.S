/* Install-time data of the module image. The installer and its on-target
 * step read and write these bytes at the offsets of ImageLayout.h. */
#include "runtime/ImageLayout.h"
#include "runtime/Version.h"

	.section GAZO_INFO_SECTION, "a"
	.balign 8
	.globl cInfo
	.type cInfo, @object
cInfo:
	.long GAZO_INFO_RECORD_SIZE, GAZO_VERSION_MAJOR, GAZO_VERSION_MINOR, GAZO_VERSION_BUILD, GAZO_VERSION_REVISION
1:	.ascii GAZO_VERSION_TEXT
	.fill GAZO_INFO_VERSION_TEXT_SIZE - (. - 1b), 1, 0
	.size cInfo, . - cInfo
	.if . - cInfo != GAZO_INFO_RECORD_SIZE
	.error "the version record's size differs from ImageLayout.h"
	.endif
	.fill GAZO_INFO_SYM_ADDRESS_OFFSET - (. - cInfo), 1, 0
	.globl cSymAddressOffset
	.type cSymAddressOffset, @object
cSymAddressOffset:
	.quad GAZO_SYM_ADDRESS_OFFSET_PLACEHOLDER
	.size cSymAddressOffset, 8
	.if . - cInfo != GAZO_INFO_ALT_INSTR_TYPE
	.error "cAltInstrType is not where ImageLayout.h puts it"
	.endif
	.globl cAltInstrType
cAltInstrType:
	.byte 2
	.globl cKernelParamType
cKernelParamType:
	.byte 0x10
	.if . - cInfo != GAZO_INFO_SIZE || cKernelParamType - cInfo != GAZO_INFO_KERNEL_PARAM_TYPE
	.error "the section's end differs from ImageLayout.h"
	.endif
	.section .note.GNU-stack, "", @progbits
