// One file operation per run, for the VM suites of the VFS hooks: prints
// "rc=N" with N the operation's result (bytes or 0) or -errno.
//   vfsops open PATH FLAGS          open(PATH, FLAGS (hex), 0644), close
//   vfsops write PATH MODE [SRC]    8 bytes at offset 0 of PATH (opened
//                                   O_WRONLY) by MODE: write, writev,
//                                   sendfile or copy (from SRC)
//   vfsops rename OLD NEW FLAGS     renameat2(OLD, NEW, FLAGS (hex))
//   vfsops attr PATH KIND           chmod, chown, truncate or utimes of PATH
//   vfsops pid-open PATH FLAGS      as open, printing "pid=P rc=N"
//   vfsops suid-dump UID            a child that changes its uids to UID (so
//                                   that fs.suid_dumpable decides its dump)
//                                   and dies of SIGSEGV; prints "rc=core"
//                                   when it dumped, else "rc=signal N"
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <stdio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

static int usage(void) {
    fprintf(stderr, "usage: vfsops open PATH FLAGS | vfsops write PATH MODE [SRC]\n");
    return 2;
}

static long result(long rc) { return rc < 0 ? -errno : rc; }

static long do_write(const char* path, const char* mode, const char* source) {
    static const char data[] = "abcdefgh";
    int fd = open(path, O_WRONLY);
    if (fd < 0) return -errno;
    long rc;
    if (!strcmp(mode, "write")) {
        rc = result(write(fd, data, 8));
    } else if (!strcmp(mode, "writev")) {
        struct iovec v[2] = {{(void*)data, 4}, {(void*)(data + 4), 4}};
        rc = result(writev(fd, v, 2));
    } else if (!strcmp(mode, "sendfile") || !strcmp(mode, "copy")) {
        int in = source ? open(source, O_RDONLY) : -1;
        if (in < 0) {
            rc = -errno;
        } else {
            if (!strcmp(mode, "sendfile")) {
                off_t offset = 0;
                rc = result(sendfile(fd, in, &offset, 8));
            } else {
                loff_t inOffset = 0, outOffset = 0;
                rc = result(copy_file_range(in, &inOffset, fd, &outOffset, 8, 0));
            }
            close(in);
        }
    } else {
        close(fd);
        return -EINVAL;
    }
    close(fd);
    return rc;
}

static int suid_dump(uid_t uid) {
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &unlimited) || setresuid(uid, uid, uid)) _exit(1);
        raise(SIGSEGV);
        _exit(2);
    }
    int status;
    if (waitpid(child, &status, 0) != child) return 1;
    if (WIFSIGNALED(status) && WCOREDUMP(status)) printf("rc=core\n");
    else if (WIFSIGNALED(status)) printf("rc=signal %d\n", WTERMSIG(status));
    else printf("rc=exit %d\n", WEXITSTATUS(status));
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && !strcmp(argv[1], "suid-dump")) return suid_dump((uid_t)strtoul(argv[2], NULL, 10));
    if (argc < 4) return usage();
    long rc;
    if (!strcmp(argv[1], "pid-open")) {
        int fd = open(argv[2], (int)strtol(argv[3], NULL, 16), 0644);
        printf("pid=%d rc=%d\n", (int)getpid(), fd < 0 ? -errno : 0);
        if (fd >= 0) close(fd);
        return 0;
    }
    if (!strcmp(argv[1], "open")) {
        int fd = open(argv[2], (int)strtol(argv[3], NULL, 16), 0644);
        rc = fd < 0 ? -errno : 0;
        if (fd >= 0) close(fd);
    } else if (!strcmp(argv[1], "attr")) {
        const char* kind = argv[3];
        int r;
        if (!strcmp(kind, "chmod")) r = chmod(argv[2], 0600);
        else if (!strcmp(kind, "chown")) r = chown(argv[2], 1, 1);
        else if (!strcmp(kind, "truncate")) r = truncate(argv[2], 4);
        else if (!strcmp(kind, "utimes")) r = utimes(argv[2], NULL);
        else return usage();
        rc = r < 0 ? -errno : 0;
    } else if (!strcmp(argv[1], "rename")) {
        if (argc < 5) return usage();
        rc = renameat2(AT_FDCWD, argv[2], AT_FDCWD, argv[3], (unsigned)strtoul(argv[4], NULL, 16)) < 0 ? -errno : 0;
    } else if (!strcmp(argv[1], "write")) {
        rc = do_write(argv[2], argv[3], argc > 4 ? argv[4] : NULL);
    } else {
        return usage();
    }
    printf("rc=%ld\n", rc);
    return 0;
}
