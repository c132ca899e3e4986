/*
 * Process traffic for the tracker's VM tests.
 *   pststorm storm SECONDS WORKERS   fork, exec, clone (threads) and exit
 *                                    from WORKERS loops for SECONDS
 *   pststorm forks SECONDS [PAUSE_US] one fork+exit loop (for registrations),
 *                                    pausing between forks when asked
 *   pststorm sleep SECONDS           sleeps (an exec target that stays)
 *   pststorm marker FILE             writes FILE (a program that must not run)
 *   pststorm forkmarker FILE         forks; the child writes FILE
 *   pststorm execs DIR               the exec paths, each leaving a sleeping
 *                                    process behind: execve, execveat with a
 *                                    path, execveat AT_EMPTY_PATH on an fd, a
 *                                    failed exec, an exec from a second thread
 *   pststorm bench-forkexec N PROG [CHUNK]  N x fork+exec+wait of PROG;
 *                                    prints ns/op of the fastest chunk of
 *                                    CHUNK operations (50); parent and
 *                                    children on the first processor it may
 *                                    use
 *   pststorm bench-fork N [CHUNK]    N x fork+_exit+wait; the same
 *   pststorm spawn N                 N sleeping children, then waits on stdin
 *   pststorm crash                   dies of SIGSEGV (a core dump)
 *   pststorm coresink SECONDS        reads stdin to its end, then sleeps
 *                                    (a core-dump helper)
 *   pststorm retitle SECONDS         overwrites its whole argument area
 *                                    without a NUL (a process title that
 *                                    runs on into the environment), sleeps
 *   pststorm retitlefork SECONDS     the same title, then forks a child that
 *                                    sleeps and exits itself (the child's
 *                                    command line is the title from its birth)
 *   pststorm asuser UID PROG ARGS... runs PROG as user and group UID (for
 *                                    stress-ng, whose exec workers refuse
 *                                    to run as root)
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char *self = "/payload/pststorm";

static double now_s(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void *thread_body(void *arg)
{
	(void)arg;
	return NULL;
}

static void storm_child(unsigned r)
{
	switch (r % 4) {
	case 0:
		_exit(0);
	case 1:
		execl(self, self, "sleep", "0", (char *)NULL);
		_exit(1);
	case 2: {
		pthread_t t[4];
		for (int i = 0; i < 4; i++)
			pthread_create(&t[i], NULL, thread_body, NULL);
		for (int i = 0; i < 4; i++)
			pthread_join(t[i], NULL);
		_exit(0);
	}
	default:
		if (fork() == 0)
			_exit(0);
		wait(NULL);
		_exit(0);
	}
}

static int storm(double seconds, int workers)
{
	pid_t parent = getpid();
	for (int w = 0; w < workers; w++) {
		if (fork() == 0) {
			double end = now_s() + seconds;
			unsigned r = w;
			/* A killed storm ends its workers too. */
			while (now_s() < end && getppid() == parent) {
				pid_t p = fork();
				if (p == 0)
					storm_child(r);
				if (p > 0)
					waitpid(p, NULL, 0);
				r++;
			}
			_exit(0);
		}
	}
	while (wait(NULL) > 0)
		;
	return 0;
}

static void *exec_from_thread(void *arg)
{
	execl(self, "pststorm-thread-exec", "sleep", (char *)arg, (char *)NULL);
	return NULL;
}

static int execs(const char *dir)
{
	char path[256], fdpath[256];
	snprintf(path, sizeof(path), "%s/pststorm-b", dir);
	pid_t p;
	if ((p = fork()) == 0) {
		execl(path, "pststorm-execve", "sleep", "600", (char *)NULL);
		_exit(1);
	}
	printf("execve %d\n", p);
	if ((p = fork()) == 0) {
		char *argv[] = {"pststorm-execveat", "sleep", "600", NULL};
		syscall(SYS_execveat, AT_FDCWD, path, argv, environ, 0);
		_exit(1);
	}
	printf("execveat %d\n", p);
	if ((p = fork()) == 0) {
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		char *argv[] = {"pststorm-emptypath", "sleep", "600", NULL};
		syscall(SYS_execveat, fd, "", argv, environ, AT_EMPTY_PATH);
		_exit(1);
	}
	printf("emptypath %d\n", p);
	if ((p = fork()) == 0) {
		/* A failed exec: the old image stays and keeps running. */
		execl("/nonexistent/program", "x", (char *)NULL);
		execl(self, "pststorm-failed", "sleep", "600", (char *)NULL);
		_exit(1);
	}
	printf("failed %d\n", p);
	if ((p = fork()) == 0) {
		pthread_t t;
		snprintf(fdpath, sizeof(fdpath), "600");
		pthread_create(&t, NULL, exec_from_thread, fdpath);
		pause();
		_exit(1);
	}
	printf("threadexec %d\n", p);
	fflush(stdout);
	return 0;
}

/* The fastest chunk of 50 operations, in ns per operation: a host busy
 * with other work only slows a chunk, so the fastest is the one least
 * disturbed. */
static int bench(long n, const char *prog, long chunk)
{
	double fastest = 0;
	if (chunk <= 0)
		chunk = 50;
	/* One processor for the loop and its children (they inherit it): the
	 * scheduler's choice of where a new or exec'd child runs, and a wake-up
	 * across emulated processors, vary far more than the work measured. */
	cpu_set_t cpus;
	if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) {
		for (int c = 0; c < CPU_SETSIZE; c++) {
			if (CPU_ISSET(c, &cpus)) {
				CPU_ZERO(&cpus);
				CPU_SET(c, &cpus);
				if (sched_setaffinity(0, sizeof(cpus), &cpus) != 0)
					perror("sched_setaffinity");
				break;
			}
		}
	}
	for (long done = 0; done < n; done += chunk) {
		double start = now_s();
		for (long i = 0; i < chunk; i++) {
			pid_t p = fork();
			if (p == 0) {
				if (prog)
					execl(prog, prog, "sleep", "0", (char *)NULL);
				_exit(0);
			}
			waitpid(p, NULL, 0);
		}
		double per = (now_s() - start) * 1e9 / chunk;
		if (fastest == 0 || per < fastest)
			fastest = per;
	}
	printf("%.0f\n", fastest);
	return 0;
}

int main(int argc, char **argv)
{
	const char *mode = argc > 1 ? argv[1] : "";
	if (!strcmp(mode, "storm") && argc > 3)
		return storm(atof(argv[2]), atoi(argv[3]));
	if (!strcmp(mode, "forks") && argc > 2) {
		double end = now_s() + atof(argv[2]);
		long n = 0;
		while (now_s() < end) {
			pid_t p = fork();
			if (p == 0)
				_exit(0);
			if (p > 0) {
				waitpid(p, NULL, 0);
				n++;
			}
			if (argc > 3)
				usleep(atoi(argv[3]));
		}
		printf("forks %ld\n", n);
		return 0;
	}
	if (!strcmp(mode, "asuser") && argc > 3) {
		uid_t id = (uid_t)atoi(argv[2]);
		if (setgroups(0, NULL) || setgid(id) || setuid(id)) {
			perror("pststorm asuser");
			return 1;
		}
		execv(argv[3], argv + 3);
		perror("pststorm asuser");
		return 1;
	}
	if ((!strcmp(mode, "retitle") || !strcmp(mode, "retitlefork")) && argc > 2) {
		int seconds = atoi(argv[2]);
		int forks = !strcmp(mode, "retitlefork");
		char *end = argv[argc - 1] + strlen(argv[argc - 1]) + 1;
		memset(argv[0], 'T', (size_t)(end - argv[0]));
		if (forks && fork() != 0)
			_exit(0);
		sleep(seconds);
		return 0;
	}
	if (!strcmp(mode, "sleep") && argc > 2) {
		sleep(atoi(argv[2]));
		return 0;
	}
	if (!strcmp(mode, "marker") && argc > 2) {
		int fd = open(argv[2], O_CREAT | O_WRONLY, 0644);
		return fd < 0;
	}
	if (!strcmp(mode, "forkmarker") && argc > 2) {
		pid_t p = fork();
		if (p == 0) {
			int fd = open(argv[2], O_CREAT | O_WRONLY, 0644);
			_exit(fd < 0);
		}
		int status = 0;
		waitpid(p, &status, 0);
		printf("child %s\n", WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "killed" : "ran");
		return 0;
	}
	if (!strcmp(mode, "execs") && argc > 2)
		return execs(argv[2]);
	if (!strcmp(mode, "bench-forkexec") && argc > 3)
		return bench(atol(argv[2]), argv[3], argc > 4 ? atol(argv[4]) : 50);
	if (!strcmp(mode, "bench-fork") && argc > 2)
		return bench(atol(argv[2]), NULL, argc > 3 ? atol(argv[3]) : 50);
	if (!strcmp(mode, "spawn") && argc > 2) {
		int n = atoi(argv[2]), made = 0;
		pid_t *kids = calloc(n > 0 ? n : 1, sizeof(pid_t));
		for (int i = 0; kids && i < n; i++) {
			pid_t p = fork();
			if (p == 0) {
				pause();
				_exit(0);
			}
			if (p > 0)
				kids[made++] = p;
		}
		printf("spawned %d\n", made);
		fflush(stdout);
		/* Until stdin ends; then the children go too. */
		char c;
		while (read(0, &c, 1) > 0)
			;
		for (int i = 0; i < made; i++)
			kill(kids[i], SIGKILL);
		while (wait(NULL) > 0)
			;
		return 0;
	}
	if (!strcmp(mode, "coresink") && argc > 2) {
		char buffer[4096];
		while (read(0, buffer, sizeof(buffer)) > 0)
			;
		sleep(atoi(argv[2]));
		return 0;
	}
	if (!strcmp(mode, "crash")) {
		signal(SIGSEGV, SIG_DFL);
		raise(SIGSEGV);
		return 1;
	}
	fprintf(stderr, "usage: see the comment at the top\n");
	return 2;
}
