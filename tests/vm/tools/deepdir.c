/*
 * Creates DEPTH nested directories NAME below the working directory, one
 * relative step at a time (so the total may exceed PATH_MAX), enters the
 * deepest and runs COMMAND there.  usage: deepdir DEPTH NAME COMMAND [ARGS...]
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 4) {
		fprintf(stderr, "usage: deepdir DEPTH NAME COMMAND [ARGS...]\n");
		return 2;
	}
	int depth = atoi(argv[1]);
	for (int i = 0; i < depth; i++) {
		if ((mkdir(argv[2], 0755) != 0 && errno != EEXIST) || chdir(argv[2]) != 0) {
			perror("deepdir");
			return 2;
		}
	}
	execv(argv[3], argv + 3);
	perror(argv[3]);
	return 2;
}
