/* Install-time data of the module image. The installer and its on-target
 * step read and write these bytes at fixed offsets of the ".gazo_info" section. */
	.section .gazo_info, "a"
	.balign 8
	.globl cInfo
	.type cInfo, @object
cInfo:
	.long 84, 3, 0, 9, 67
1:	.ascii "compver: 3.0.9.67 x86-64 (Dec 15 2025 17:32:24)"
	.fill 64 - (. - 1b), 1, 0
	.size cInfo, . - cInfo
	.long 0                         /* keeps the offset below at 0x58 */
	.globl cSymAddressOffset
	.type cSymAddressOffset, @object
cSymAddressOffset:
	.quad 0xBEDABEDA
	.size cSymAddressOffset, 8
	.globl cAltInstrType
cAltInstrType:
	.byte 2
	.globl cKernelParamType
cKernelParamType:
	.byte 0x10
	.section .note.GNU-stack, "", @progbits
