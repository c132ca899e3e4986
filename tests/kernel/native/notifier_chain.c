// The hook-body tests' own notifier chain, laid out by the kernel's headers.
#include <linux/notifier.h>

#include "NotifierChain.h"

static ATOMIC_NOTIFIER_HEAD(gazo_test_chain);
static struct notifier_block gazo_test_block;

void *gazo_test_notifier_chain(void)
{
	return &gazo_test_chain;
}

void *gazo_test_notifier_block(int (*call)(void *block, unsigned long action, void *data))
{
	gazo_test_block.notifier_call = (int (*)(struct notifier_block *, unsigned long, void *))call;
	return &gazo_test_block;
}
