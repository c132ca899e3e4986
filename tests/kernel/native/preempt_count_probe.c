// The kernel's own preemption count of the running processor, for the
// wrapper tests. It is found by name at run time, not through the installer's
// kernel-data references, so that it shows what the kernel sees even when
// those references reach the wrong data.
#include <linux/kallsyms.h>
#include <linux/preempt.h>
#include <linux/stddef.h>
#include <linux/version.h>
#include <asm/current.h>

#include "PreemptCountProbe.h"

unsigned long gazo_test_preempt_count_address(void)
{
#if LINUX_VERSION_CODE >= KERNEL_VERSION(6, 2, 0)
	unsigned long base = kallsyms_lookup_name("pcpu_hot");

	return base ? base + offsetof(struct pcpu_hot, preempt_count) : 0;
#else
	return kallsyms_lookup_name("__preempt_count");
#endif
}

int gazo_test_kernel_counts_preemption(void)
{
	return IS_ENABLED(CONFIG_PREEMPT_COUNT);
}

unsigned int gazo_test_read_preempt_count(unsigned long address)
{
	unsigned int count;

	asm volatile("movl %%gs:(%1), %0" : "=r"(count) : "r"(address));
	return count & ~PREEMPT_NEED_RESCHED;
}
