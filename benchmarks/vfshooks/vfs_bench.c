/*
 * Timing helper of the VFS-hook benchmark, run inside the VM. Each mode
 * prints "ns_per_op <x>", the mean over all N operations, and
 * "fastest_chunk_ns_per_op <x>", the mean of its fastest chunk of 200
 * operations (a busy host only slows a chunk).
 *   vfs_bench open PATH N            -> N open+close of PATH
 *   vfs_bench fanotify-open PATH N   -> the same with a fanotify FAN_OPEN
 *                                       listener on PATH's mount (a thread
 *                                       reads and closes its events)
 *   vfs_bench write PATH N           -> N 4 KiB writes at offset 0
 *   vfs_bench pipe-write N           -> N 4 KiB writes into a pipe
 *                                       (a thread drains it)
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

#define CHUNK 200

struct op_timer {
	long long start, chunk_start, fastest;
	long done;
};

static void timer_start(struct op_timer *t)
{
	t->start = t->chunk_start = now_ns();
	t->fastest = -1;
	t->done = 0;
}

static void timer_tick(struct op_timer *t)
{
	if (++t->done % CHUNK)
		return;
	long long now = now_ns();
	if (t->fastest < 0 || now - t->chunk_start < t->fastest)
		t->fastest = now - t->chunk_start;
	t->chunk_start = now;
}

static void timer_print(const struct op_timer *t)
{
	long long end = now_ns();
	printf("ns_per_op %.1f\n", (double)(end - t->start) / (t->done ? t->done : 1));
	if (t->fastest >= 0)
		printf("fastest_chunk_ns_per_op %.1f\n", (double)t->fastest / CHUNK);
}

static void *drain_fanotify(void *arg)
{
	int fd = *(int *)arg;
	char buffer[8192];
	for (;;) {
		ssize_t n = read(fd, buffer, sizeof(buffer));
		if (n <= 0)
			return NULL;
		for (char *p = buffer; p < buffer + n;) {
			struct fanotify_event_metadata *m = (void *)p;
			if (m->fd >= 0)
				close(m->fd);
			p += m->event_len;
		}
	}
}

static void *drain_pipe(void *arg)
{
	int fd = *(int *)arg;
	char buffer[65536];
	while (read(fd, buffer, sizeof(buffer)) > 0)
		;
	return NULL;
}

static void open_loop(const char *path, long n)
{
	struct op_timer t;
	timer_start(&t);
	for (long i = 0; i < n; i++) {
		int fd = open(path, O_RDONLY);
		if (fd < 0) {
			perror("open");
			exit(1);
		}
		close(fd);
		timer_tick(&t);
	}
	timer_print(&t);
}

int main(int argc, char **argv)
{
	static char block[4096];
	if (argc == 4 && !strcmp(argv[1], "open")) {
		open_loop(argv[2], atol(argv[3]));
		return 0;
	}
	if (argc == 4 && !strcmp(argv[1], "fanotify-open")) {
		int fd = fanotify_init(FAN_CLASS_NOTIF, O_RDONLY);
		if (fd < 0 || fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN, AT_FDCWD, argv[2]) < 0) {
			perror("fanotify");
			return 1;
		}
		pthread_t reader;
		pthread_create(&reader, NULL, drain_fanotify, &fd);
		open_loop(argv[2], atol(argv[3]));
		return 0; /* the reader ends with the process */
	}
	if (argc == 4 && !strcmp(argv[1], "write")) {
		int fd = open(argv[2], O_WRONLY | O_CREAT, 0644);
		long n = atol(argv[3]);
		struct op_timer t;
		timer_start(&t);
		for (long i = 0; i < n; i++) {
			if (pwrite(fd, block, sizeof(block), 0) != sizeof(block)) {
				perror("pwrite");
				return 1;
			}
			timer_tick(&t);
		}
		timer_print(&t);
		close(fd);
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "pipe-write")) {
		int p[2];
		if (pipe(p) < 0)
			return 1;
		pthread_t reader;
		pthread_create(&reader, NULL, drain_pipe, &p[0]);
		long n = atol(argv[2]);
		struct op_timer t;
		timer_start(&t);
		for (long i = 0; i < n; i++) {
			if (write(p[1], block, sizeof(block)) != sizeof(block)) {
				perror("write");
				return 1;
			}
			timer_tick(&t);
		}
		timer_print(&t);
		close(p[1]);
		pthread_join(reader, NULL);
		return 0;
	}
	fprintf(stderr, "usage: see the header of vfs_bench.c\n");
	return 2;
}
