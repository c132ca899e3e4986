/* cDynSymCount is const to the runtime but must change between tests, so it
 * lives in writable data under a second, non-const name for the backend. */
	.data
	.balign 8
	.globl cDynSymCount
	.globl HostDynSymCountStorage
	.type cDynSymCount, @object
cDynSymCount:
HostDynSymCountStorage:
	.quad 0
	.size cDynSymCount, 8
	.section .note.GNU-stack, "", @progbits
