// Baselines for the in-kernel benchmarks of the test artefact: the kernel's
// own reader-writer semaphore and clock, compiled against the target.
#include <linux/rwsem.h>
#include <linux/ktime.h>
#include <linux/timekeeping.h>

static DECLARE_RWSEM(gazo_bench_rwsem);

void gazo_bench_down_read(void);
void gazo_bench_up_read(void);
void gazo_bench_down_write(void);
void gazo_bench_up_write(void);
unsigned long long gazo_bench_now_ns(void);

void gazo_bench_down_read(void)
{
	down_read(&gazo_bench_rwsem);
}

void gazo_bench_up_read(void)
{
	up_read(&gazo_bench_rwsem);
}

void gazo_bench_down_write(void)
{
	down_write(&gazo_bench_rwsem);
}

void gazo_bench_up_write(void)
{
	up_write(&gazo_bench_rwsem);
}

unsigned long long gazo_bench_now_ns(void)
{
	return ktime_get_ns();
}
