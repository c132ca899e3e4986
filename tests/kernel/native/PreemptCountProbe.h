/* The kernel's own preemption count of the running processor, found by name
 * at run time rather than through the installer's kernel-data references
 * (preempt_count_probe.c; C and C++). */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* Per-processor offset of the count; 0 when the kernel lacks the variable. Process context. */
unsigned long gazo_test_preempt_count_address(void);
/* Nonzero when preempt_disable() counts (CONFIG_PREEMPT_COUNT); without it
 * the kernel does not preempt kernel code and the count never moves. */
int gazo_test_kernel_counts_preemption(void);
/* The count at that offset without the need-resched bit, as preempt_count() reports it. Any context. */
unsigned int gazo_test_read_preempt_count(unsigned long address);
#ifdef __cplusplus
}
#endif
