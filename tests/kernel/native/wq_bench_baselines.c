// Baselines for the benchmarks of the work queues and the record log: a
// byte ring under one interrupt-disabling spin lock (the plain way to log
// records from any context) and the kernel's own queue_work(). The
// workqueue is a plain per-CPU one of its own, which the kernel serves from
// the same per-CPU worker pools as its system workqueue (reading the
// system_wq variable from here is not possible on every kernel).
#include <linux/spinlock.h>
#include <linux/vmalloc.h>
#include <linux/workqueue.h>
#include <linux/ktime.h>
#include <linux/delay.h>
#include <linux/string.h>
#include <linux/errno.h>

int gazo_bench_ring_create(unsigned int size);
void gazo_bench_ring_destroy(void);
int gazo_bench_ring_write(const void *record, unsigned int size);
unsigned int gazo_bench_ring_read(void *buffer, unsigned int size);
unsigned long long gazo_bench_queue_work_latency(unsigned int rounds);
void gazo_bench_idle_gap(void);

static DEFINE_SPINLOCK(gazo_bench_ring_lock);
static unsigned char *gazo_bench_ring;
static unsigned int gazo_bench_ring_size, gazo_bench_ring_head, gazo_bench_ring_tail;

int gazo_bench_ring_create(unsigned int size)
{
	gazo_bench_ring = vmalloc(size);
	if (!gazo_bench_ring)
		return -ENOMEM;
	gazo_bench_ring_size = size;
	gazo_bench_ring_head = gazo_bench_ring_tail = 0;
	return 0;
}

void gazo_bench_ring_destroy(void)
{
	vfree(gazo_bench_ring);
	gazo_bench_ring = NULL;
}

static void gazo_bench_ring_put(unsigned int at, const void *from, unsigned int n)
{
	unsigned int first = min(n, gazo_bench_ring_size - at);

	memcpy(gazo_bench_ring + at, from, first);
	memcpy(gazo_bench_ring, (const unsigned char *)from + first, n - first);
}

static void gazo_bench_ring_get(void *to, unsigned int at, unsigned int n)
{
	unsigned int first = min(n, gazo_bench_ring_size - at);

	memcpy(to, gazo_bench_ring + at, first);
	memcpy((unsigned char *)to + first, gazo_bench_ring, n - first);
}

/* Records as {u32 length, bytes}; the record's own first word is the length. */
int gazo_bench_ring_write(const void *record, unsigned int size)
{
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&gazo_bench_ring_lock, flags);
	if (gazo_bench_ring_head - gazo_bench_ring_tail + size > gazo_bench_ring_size) {
		ret = -ENOSPC;
	} else {
		gazo_bench_ring_put(gazo_bench_ring_head % gazo_bench_ring_size, &size, 4);
		gazo_bench_ring_put((gazo_bench_ring_head + 4) % gazo_bench_ring_size,
				    (const unsigned char *)record + 4, size - 4);
		gazo_bench_ring_head += (size + 3) & ~3u;
	}
	spin_unlock_irqrestore(&gazo_bench_ring_lock, flags);
	return ret;
}

unsigned int gazo_bench_ring_read(void *buffer, unsigned int size)
{
	unsigned long flags;
	unsigned int done = 0, length;

	spin_lock_irqsave(&gazo_bench_ring_lock, flags);
	while (gazo_bench_ring_tail != gazo_bench_ring_head) {
		gazo_bench_ring_get(&length, gazo_bench_ring_tail % gazo_bench_ring_size, 4);
		if (length > size - done)
			break;
		gazo_bench_ring_get((unsigned char *)buffer + done, gazo_bench_ring_tail % gazo_bench_ring_size,
				    length);
		gazo_bench_ring_tail += (length + 3) & ~3u;
		done += length;
	}
	spin_unlock_irqrestore(&gazo_bench_ring_lock, flags);
	return done;
}

static struct work_struct gazo_bench_work;
static unsigned long long gazo_bench_work_started;

static void gazo_bench_work_fn(struct work_struct *work)
{
	WRITE_ONCE(gazo_bench_work_started, ktime_get_ns());
}

void gazo_bench_idle_gap(void)
{
	usleep_range(200, 300);
}

/* Average nanoseconds from queue_work() to the handler's start, with the
 * worker idle each time. */
unsigned long long gazo_bench_queue_work_latency(unsigned int rounds)
{
	unsigned long long total = 0, start;
	unsigned int i;

	struct workqueue_struct *wq = alloc_workqueue("gazo_bench", 0, 0);

	if (!wq)
		return 0;
	INIT_WORK(&gazo_bench_work, gazo_bench_work_fn);
	for (i = 0; i < rounds; i++) {
		gazo_bench_idle_gap();
		start = ktime_get_ns();
		queue_work(wq, &gazo_bench_work);
		flush_work(&gazo_bench_work);
		total += READ_ONCE(gazo_bench_work_started) - start;
	}
	destroy_workqueue(wq);
	return total / rounds;
}
