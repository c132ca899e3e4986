/*
 * Timing helper of the hook benchmark, run inside the VM.
 *   syscall_loop getppid N     -> "ns_per_call <x>"   N getppid system calls,
 *                                 and "best_ns_per_call <x>": the fastest
 *                                 chunk of CHUNK calls (the one least
 *                                 disturbed by a busy host)
 *   syscall_loop umount DIR N  -> "ns_per_call <x>"   N tmpfs mount+umount pairs
 *   syscall_loop run CMD...    -> "ns <x>"            wall time of one command
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define CHUNK 2000

static long long now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char **argv)
{
	long long start, end;
	if (argc >= 3 && !strcmp(argv[1], "getppid")) {
		long n = atol(argv[2]);
		double best = 0;
		start = now_ns();
		for (long done = 0; done < n; done += CHUNK) {
			long long chunk_start = now_ns();
			for (long i = done; i < n && i < done + CHUNK; i++)
				syscall(SYS_getppid);
			double per_call = (double)(now_ns() - chunk_start) / (n - done < CHUNK ? n - done : CHUNK);
			if (!done || per_call < best)
				best = per_call;
		}
		end = now_ns();
		printf("ns_per_call %.1f\n", (double)(end - start) / n);
		printf("best_ns_per_call %.1f\n", best);
		return 0;
	}
	if (argc >= 4 && !strcmp(argv[1], "umount")) {
		long n = atol(argv[3]);
		start = now_ns();
		for (long i = 0; i < n; i++) {
			if (mount("none", argv[2], "tmpfs", 0, NULL) || umount(argv[2])) {
				perror("mount/umount");
				return 1;
			}
		}
		end = now_ns();
		printf("ns_per_call %.1f\n", (double)(end - start) / n);
		return 0;
	}
	if (argc >= 3 && !strcmp(argv[1], "run")) {
		int status;
		start = now_ns();
		pid_t pid = fork();
		if (pid == 0) {
			execvp(argv[2], argv + 2);
			_exit(127);
		}
		waitpid(pid, &status, 0);
		end = now_ns();
		printf("ns %lld\n", end - start);
		return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
	}
	fprintf(stderr, "usage: syscall_loop getppid N | umount DIR N | run CMD...\n");
	return 2;
}
