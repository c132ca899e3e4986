// Write sections of a kernel seqlock for the path-walk tests: every section
// moves the sequence, as a rename or a mount change would, without changing
// anything the readers look at.
#include <linux/seqlock.h>

#include "SeqlockWriter.h"

void gazo_test_seqlock_write_section(void *seqlock)
{
	write_seqlock((seqlock_t *)seqlock);
	write_sequnlock((seqlock_t *)seqlock);
}
