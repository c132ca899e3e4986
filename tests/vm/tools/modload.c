/*
 * Loads a module with finit_module(2) and prints the raw result, so tests can
 * check the exact error code that the module's init returned (busybox insmod
 * only prints a message).  usage: modload FILE [PARAMS...]   -> "rc=<n>"
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	char params[4096] = "";
	if (argc < 2) {
		fprintf(stderr, "usage: modload FILE [PARAMS...]\n");
		return 2;
	}
	for (int i = 2; i < argc; i++) {
		if (strlen(params) + strlen(argv[i]) + 2 > sizeof(params))
			return 2;
		if (i > 2)
			strcat(params, " ");
		strcat(params, argv[i]);
	}
	int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		perror(argv[1]);
		return 2;
	}
	long rc = syscall(SYS_finit_module, fd, params, 0);
	printf("rc=%ld\n", rc == 0 ? 0L : -(long)errno);
	return rc == 0 ? 0 : 1;
}
