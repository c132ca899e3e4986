/*
 * A process with a second thread, for tests that need a thread id that is
 * not a thread-group leader: prints the second thread's id, then sleeps
 * SECONDS.  usage: threads SECONDS
 */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

static int seconds;

static void *second(void *unused)
{
	(void)unused;
	printf("%ld\n", (long)syscall(SYS_gettid));
	fflush(stdout);
	sleep(seconds);
	return NULL;
}

int main(int argc, char **argv)
{
	pthread_t thread;
	seconds = argc > 1 ? atoi(argv[1]) : 60;
	if (pthread_create(&thread, NULL, second, NULL) != 0)
		return 2;
	pthread_join(thread, NULL);
	return 0;
}
