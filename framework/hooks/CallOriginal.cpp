// The landing-pad-safe transfer to a hooked function's original code
// (see CallOriginal.h). Entered by a direct call with the destination first:
// the arguments move down one register, the seventh argument slot (the first
// stack argument) becomes the sixth register, and the return goes to the
// destination. The return thunk jump is patched by the kernel like every
// other return of the module.
#include "CallOriginal.h"

asm(R"(
    .text
    .globl HookCallThrough
    .type HookCallThrough, @function
    .balign 16
HookCallThrough:
    .cfi_startproc
    endbr64
    movq %rdi, %r11
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %rcx
    movq %r9, %r8
    movq 8(%rsp), %r9
    pushq %r11
    .cfi_adjust_cfa_offset 8
    jmp __x86_return_thunk
    .cfi_endproc
    .size HookCallThrough, . - HookCallThrough
)");
