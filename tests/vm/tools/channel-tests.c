/* The VM tests of the user-space channels, driven through the client library
 * against the test artefact's port (tests/kernel/channels). Each case prints
 * "PASS name" or "FAIL name reason"; tests/vm/channels/run.sh turns them into
 * results.  usage: channel-tests GROUP [ARGS]  (see main) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/userfaultfd.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "client/gazo_client.h"
#include "tests/kernel/channels/TestPortProtocol.h"

/* Runs the group of checks named by the first argument against the test port's device. main walks
   a table of cases and clears the shared failure text before each; report then prints the verdict
   and counts failures for the exit status. A case usually connects, uses command to make the port
   start senders, close or hand out a file, and compares what the client calls return with the
   port's own counters. Cases about blocked or killed parties use threads or child processes and
   poll those counters before they act. Protocol cases open their own connections, while the
   process and dio groups share one. */
static int failures;
/* Reason for the current case's failure. Some cases test its first byte to see whether a helper
   has already explained the failure, so it has to be empty when a case starts. */
static char why[512];

/* Stores the reason and returns 0, the failing result of a case, so a check can end in "return
   fail(...)" or "ok ? 1 : fail(...)". A later call replaces the earlier reason. */
static int fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(why, sizeof(why), format, args);
    va_end(args);
    return 0;
}

static void report(const char *name, int ok)
{
    if (ok) {
        printf("PASS %s\n", name);
    } else {
        printf("FAIL %s %s\n", name, why);
        failures++;
    }
    /* Leaves nothing in the buffer when a later case forks or the run is killed. */
    fflush(stdout);
}

/* Seconds on the monotonic clock, so a change of the wall clock can't distort a measured wait. */
static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void sleep_ms(int ms)
{
    /* Splits the time into seconds and the rest: 1500 ms becomes 1 s and 500000000 ns. */
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static int connect_plain(void)
{
    return gazo_connect(TP_DEVICE, NULL, 0);
}

/* Passes the result of gazo_send through unchanged. A port status can be positive, as 0x103 is in
   case_send_status, so callers that need success compare with 0 rather than test for a negative
   value. */
static long command(int fd, gazo_u32 code, gazo_u32 arg0, gazo_u64 arg1, gazo_u64 arg2, void *out, gazo_u32 out_size,
                    gazo_u32 *returned)
{
    struct tp_command c = {code, arg0, arg1, arg2, {0}};
    return gazo_send(fd, &c, sizeof(c), out, out_size, returned);
}

static int stats(int fd, struct tp_stats *s)
{
    /* Cleared first, so that a failure message built after a failed call prints zeros rather than
       stack contents. */
    memset(s, 0, sizeof(*s));
    return command(fd, TP_STATS, 0, 0, 0, s, sizeof(*s), NULL) == 0;
}

/* Waits (bounded) until the connection has the given number of readers
 * waiting and messages pending (-1: any). */
static int wait_depths(int fd, int readers, int pending, int bound_ms)
{
    struct tp_stats s;
    double end = now() + bound_ms / 1000.0;
    /* The body runs at least once, so a state already reached is accepted even with a tiny bound.
       A stats call that fails counts as not there yet and is tried again. */
    do {
        if (stats(fd, &s) && (readers < 0 || (int)s.readers_waiting == readers) &&
            (pending < 0 || (int)s.messages_pending == pending))
            return 1;
        sleep_ms(2);
    } while (now() < end);
    return fail("depths readers %u pending %u, want %d %d", s.readers_waiting, s.messages_pending, readers, pending);
}

/* Returns without waiting for the senders, so the caller can read their messages on the same
   thread. The signed time-out is cast only for transport: a negative value is relative, in 100-ns
   units. */
static long start_sends(int fd, unsigned threads, unsigned per_thread, long long timeout_100ns)
{
    return command(fd, TP_START_SENDS, threads, per_thread, (gazo_u64)timeout_100ns, NULL, 0, NULL);
}

/* A result of 1 says only that the port answered. Whether the senders ended within the bound is in
   r->finished, so callers check both. */
static int join_sends(int fd, int bound_ms, struct tp_send_results *r)
{
    memset(r, 0, sizeof(*r));
    return command(fd, TP_JOIN_SENDS, bound_ms, 0, 0, r, sizeof(*r), NULL) == 0;
}

/* Laid out as the channel delivers it, header first. Header and message take 16 bytes each, and
   the spare bytes make the buffer larger than a message, so a delivered count of 32 can't be
   mistaken for the buffer size. */
struct message_buffer {
    struct gazo_message_header header;
    struct tp_message message;
    char spare[32];
};

/* ---- protocol ---------------------------------------------------------- */

static int case_context_none(void)
{
    struct tp_stats s;
    int fd = connect_plain();
    if (fd < 0)
        return fail("connect %d", fd);
    /* The port reports the last context it saw, so this has to be asked before anything else
       connects. */
    int ok = stats(fd, &s) && s.last_context_null == 1 && s.last_context_size == 0;
    if (!ok)
        fail("context null %u size %u", s.last_context_null, s.last_context_size);
    close(fd);
    return ok;
}

static int case_context_passed(void)
{
    struct tp_stats s;
    /* Nineteen characters and the terminator make 20 bytes. sizeof sends the terminator too, and
       the port must report the same 20. */
    char context[20] = "client-guid-bytes..";
    int fd = gazo_connect(TP_DEVICE, context, sizeof(context));
    if (fd < 0)
        return fail("connect %d", fd);
    int ok = stats(fd, &s) && s.last_context_null == 0 && s.last_context_size == 20;
    if (!ok)
        fail("context null %u size %u", s.last_context_null, s.last_context_size);
    close(fd);
    return ok;
}

static int case_refused_by_callback(void)
{
    struct tp_stats before, after;
    gazo_u32 context[2] = {TP_REFUSE_MAGIC, 0xC0000022u};
    /* The counters can be read only through a connection, and the refused one never gives any, so
       a second one is opened first and kept across the attempt. */
    int probe = connect_plain();
    if (probe < 0 || !stats(probe, &before))
        return fail("probe connect %d", probe);
    int fd = gazo_connect(TP_DEVICE, context, sizeof(context));
    int ok = stats(probe, &after);
    close(probe);
    if (fd >= 0) {
        close(fd);
        return fail("refused connect gave descriptor %d", fd);
    }
    /* The status comes back as a negative int, 0xC0000022 being -1073741790, so it can't be taken
       for a descriptor. */
    if (fd != (int)0xC0000022u)
        return fail("result %d, want %d", fd, (int)0xC0000022u);
    /* A refused connect must leave no trace: it neither adds a live connection nor counts as a
       disconnect. */
    if (!ok || after.connections_alive != before.connections_alive || after.disconnects != before.disconnects)
        return fail("alive %u -> %u, disconnects %u -> %u", before.connections_alive, after.connections_alive,
                    before.disconnects, after.disconnects);
    return 1;
}

static int case_close_on_exec(void)
{
    int fd = connect_plain();
    if (fd < 0)
        return fail("connect %d", fd);
    int flags = fcntl(fd, F_GETFD);
    close(fd);
    return (flags & FD_CLOEXEC) ? 1 : fail("descriptor flags 0x%x", flags);
}

static int case_context_too_large(void)
{
    /* One byte over the limit, the smallest size that has to be refused; -22 is -EINVAL. */
    static char context[GAZO_MAX_CONTEXT_SIZE + 1];
    int fd = gazo_connect(TP_DEVICE, context, sizeof(context));
    if (fd >= 0)
        close(fd);
    return fd == -22 ? 1 : fail("result %d", fd);
}

static int case_message_ids(void)
{
    struct message_buffer b[2];
    gazo_u32 delivered[2];
    struct tp_send_results r;
    int fd = connect_plain();
    if (fd < 0)
        return fail("connect %d", fd);
    /* The gets have to come before the join, because each sender waits until its message is read.
       The && chain also means r and both buffers are filled whenever ok is true. */
    int ok = start_sends(fd, 1, 2, 0) == 0 &&
             gazo_get_message(fd, &b[0], sizeof(b[0]), 10, &delivered[0]) == 0 &&
             gazo_get_message(fd, &b[1], sizeof(b[1]), 10, &delivered[1]) == 0 && join_sends(fd, 5000, &r);
    if (!ok)
        fail("send or get failed");
    else if (b[0].header.message_id != 10001 || b[1].header.message_id != 10002)
        ok = fail("ids %llu %llu", (unsigned long long)b[0].header.message_id,
                  (unsigned long long)b[1].header.message_id);
    else if (b[0].header.reply_length != 8 || b[0].header.unused != 0 || delivered[0] != 16 + sizeof(struct tp_message))
        ok = fail("reply length %u, unused %u, delivered %u", b[0].header.reply_length, b[0].header.unused,
                  delivered[0]);
    else if (b[0].message.magic != TP_MESSAGE_MAGIC || b[0].message.sequence != 0 || b[1].message.sequence != 1)
        ok = fail("message bytes wrong");
    else if (!r.finished || r.delivered != 2)
        ok = fail("senders finished %u delivered %u", r.finished, r.delivered);
    close(fd);
    return ok;
}

static int case_get_timeout_zero(void)
{
    struct message_buffer b;
    int fd = connect_plain();
    double start = now();
    long result = gazo_get_message(fd, &b, sizeof(b), 0, NULL);
    double took = now() - start;
    close(fd);
    /* -62 is -ETIME. A zero time-out has to poll and return, and half a second is allowed for a
       slow machine. */
    if (result != -62)
        return fail("result %ld", result);
    return took < 0.5 ? 1 : fail("took %.3f s", took);
}

/* The unit is one second whatever the kernel's tick rate. */
static int case_get_timeout_seconds(void)
{
    struct message_buffer b;
    int fd = connect_plain();
    double start = now();
    long result = gazo_get_message(fd, &b, sizeof(b), 2, NULL);
    double took = now() - start;
    close(fd);
    if (result != -62)
        return fail("result %ld", result);
    /* The lower bound tolerates a little clock rounding. Two ticks instead of two seconds would
       end in milliseconds and miss it by far. */
    return (took >= 1.9 && took < 4.0) ? 1 : fail("a 2 s time-out took %.3f s", took);
}

/* A cancel that finds no reader returns -6 but is kept, and ends one later get with -4. Two
   cancels therefore end exactly two gets, and the third, with time-out 0, gives -62 to show that
   none is left. The first two wait without limit, so a lost cancel would hang here. */
static int case_cancels_counted(void)
{
    struct message_buffer b;
    int fd = connect_plain();
    long c1 = gazo_cancel(fd), c2 = gazo_cancel(fd);
    long g1 = gazo_get_message(fd, &b, sizeof(b), GAZO_WAIT_INFINITE, NULL);
    long g2 = gazo_get_message(fd, &b, sizeof(b), GAZO_WAIT_INFINITE, NULL);
    long g3 = gazo_get_message(fd, &b, sizeof(b), 0, NULL);
    close(fd);
    return (c1 == -6 && c2 == -6 && g1 == -4 && g2 == -4 && g3 == -62)
               ? 1
               : fail("cancels %ld %ld, gets %ld %ld %ld", c1, c2, g1, g2, g3);
}

/* Input and result of one reader thread. The thread writes result, b and took, so they may be read
   only after the join. */
struct reader {
    int fd;
    gazo_u32 timeout;
    long result;
    struct message_buffer b;
    double took;
};

static void *reader_thread(void *arg)
{
    struct reader *r = arg;
    double start = now();
    r->result = gazo_get_message(r->fd, &r->b, sizeof(r->b), r->timeout, NULL);
    r->took = now() - start;
    return NULL;
}

static int case_cancel_waiting_reader(void)
{
    struct reader r = {connect_plain(), GAZO_WAIT_INFINITE};
    pthread_t t;
    pthread_create(&t, NULL, reader_thread, &r);
    /* The reader has to be queued before the cancel. A cancel that came too early would be stored
       and return -6 instead of 0. */
    int ok = wait_depths(r.fd, 1, 0, 5000);
    long c = gazo_cancel(r.fd);
    pthread_join(t, NULL);
    /* -6 again shows that the first cancel was used up by the reader and that nobody else is
       waiting. */
    long again = gazo_cancel(r.fd);
    close(r.fd);
    /* wait_depths has already stored the reason, and another call to fail would replace it. */
    if (!ok)
        return 0;
    return (c == 0 && r.result == -4 && again == -6) ? 1 : fail("cancel %ld reader %ld second cancel %ld", c, r.result, again);
}

static int case_closed_by_port(void)
{
    struct message_buffer b;
    struct tp_send_results r;
    int fd = connect_plain();
    struct reader waiting = {fd, GAZO_WAIT_INFINITE};
    pthread_t t;
    pthread_create(&t, NULL, reader_thread, &waiting);
    int ok = wait_depths(fd, 1, 0, 5000);
    /* Closes the port's side only. The descriptor stays open and still carries commands, which is
       how the late send below can be started and collected. */
    long closed = command(fd, TP_CLOSE_PORT, 0, 0, 0, NULL, 0, NULL);
    pthread_join(t, NULL);
    double start = now();
    long g1 = gazo_get_message(fd, &b, sizeof(b), GAZO_WAIT_INFINITE, NULL);
    /* One get without limit and one with 5 s must together take under a second, so neither may
       wait at all once the port has closed. */
    long g2 = gazo_get_message(fd, &b, sizeof(b), 5, NULL);
    double took = now() - start;
    /* A send to a closed connection fails at once. */
    long s = start_sends(fd, 1, 1, 0);
    int joined = join_sends(fd, 5000, &r);
    close(fd);
    if (!ok)
        return 0;
    if (closed != 0 || waiting.result != -4 || g1 != -4 || g2 != -4 || took > 1.0)
        return fail("close %ld, waiting reader %ld, gets %ld %ld in %.3f s", closed, waiting.result, g1, g2, took);
    if (s != 0 || !joined || !r.finished || r.disconnected != 1)
        return fail("late send: start %ld finished %u disconnected %u delivered %u", s, r.finished, r.disconnected,
                    r.delivered);
    return 1;
}

static int case_port_close_fails_senders(void)
{
    struct tp_send_results r;
    int fd = connect_plain();
    /* Both messages must be pending before the port closes; otherwise a send might start after the
       close and the case would test a late send instead of a waiting one. */
    int ok = start_sends(fd, 2, 1, 0) == 0 && wait_depths(fd, 0, 2, 5000);
    long closed = command(fd, TP_CLOSE_PORT, 0, 0, 0, NULL, 0, NULL);
    int joined = join_sends(fd, 3000, &r);
    close(fd);
    if (!ok)
        return 0;
    return (closed == 0 && joined && r.finished && r.disconnected == 2)
               ? 1
               : fail("finished %u disconnected %u delivered %u", r.finished, r.disconnected, r.delivered);
}

static int case_send_output_clipped(void)
{
    unsigned char out[32];
    gazo_u32 returned = 0;
    int fd = connect_plain();
    /* The marker shows how far the reply was written. The port reports 100 bytes but only 16 are
       offered, so bytes 0 to 15 must become 0xA5 and 16 to 31 must stay 0x11. */
    memset(out, 0x11, sizeof(out));
    struct tp_command c = {TP_REPORT_BYTES, 100, 0, 0, {0}};
    long result = gazo_send(fd, &c, sizeof(c), out, 16, &returned);
    close(fd);
    if (result != 0 || returned != 100)
        return fail("result %ld returned %u", result, returned);
    for (int i = 0; i < 32; i++)
        if (out[i] != (i < 16 ? 0xA5 : 0x11))
            return fail("byte %d is 0x%02x", i, out[i]);
    return 1;
}

static int case_send_echo(void)
{
    /* Sets every field of the command, so the comparison of the whole struct shows that nothing
       was dropped or shifted on the way in or out. */
    struct tp_command c = {TP_ECHO, 7, 8, 9, "echo text"};
    struct tp_command out;
    gazo_u32 returned = 0;
    int fd = connect_plain();
    long result = gazo_send(fd, &c, sizeof(c), &out, sizeof(out), &returned);
    close(fd);
    return (result == 0 && returned == sizeof(c) && memcmp(&c, &out, sizeof(c)) == 0)
               ? 1
               : fail("result %ld returned %u", result, returned);
}

/* Checks that both signs pass through: 0xC0000022 arrives as a negative number and 0x103 as a
   positive one, neither turned into an errno. */
static int case_send_status(void)
{
    int fd = connect_plain();
    long denied = command(fd, TP_STATUS, 0xC0000022u, 0, 0, NULL, 0, NULL);
    long pending = command(fd, TP_STATUS, 0x103, 0, 0, NULL, 0, NULL);
    close(fd);
    return (denied == (long)(int)0xC0000022u && pending == 0x103) ? 1 : fail("results %ld %ld", denied, pending);
}

static int case_send_sizes_bounded(void)
{
    int fd = connect_plain();
    /* Built by hand and sent with gazo_ioctl, so the sizes reach the driver as written here. Each
       request breaks one limit by a single byte; the second has a valid 4-byte input, so only its
       output size can be the cause of -22. */
    struct gazo_send_request big_in = {(gazo_u64)(unsigned long)&fd, GAZO_MAX_SEND_INPUT_SIZE + 1, 0, 0, 0, 0};
    struct gazo_send_request big_out = {(gazo_u64)(unsigned long)&fd, 4, 0, (gazo_u64)(unsigned long)&fd,
                                        GAZO_MAX_SEND_OUTPUT_SIZE + 1, 0};
    long r1 = gazo_ioctl(fd, GAZO_IOCTL_SEND, (unsigned long)&big_in);
    long r2 = gazo_ioctl(fd, GAZO_IOCTL_SEND, (unsigned long)&big_out);
    close(fd);
    return (r1 == -22 && r2 == -22) ? 1 : fail("results %ld %ld", r1, r2);
}

/* Three mismatches of descriptor and request: an unknown number on a connection, a send on a
   device that never connected, and a connect on a connection. Each has to give -22. */
static int case_other_ioctls(void)
{
    int fd = connect_plain();
    int device = open(TP_DEVICE, O_RDWR);
    long r1 = gazo_ioctl(fd, 0xC020DA44u, 0);
    long r2 = gazo_ioctl(device, GAZO_IOCTL_SEND, 0);
    long r3 = gazo_ioctl(fd, GAZO_IOCTL_CONNECT, 0);
    close(device);
    close(fd);
    return (r1 == -22 && r2 == -22 && r3 == -22) ? 1 : fail("results %ld %ld %ld", r1, r2, r3);
}

static int case_readers_in_queue_order(void)
{
    struct reader r[3];
    pthread_t t[3];
    struct tp_send_results sent;
    int fd = connect_plain(), ok = 1;
    for (int i = 0; i < 3 && ok; i++) {
        r[i] = (struct reader){fd, 20};
        pthread_create(&t[i], NULL, reader_thread, &r[i]);
        /* The next reader starts only once this one is seen waiting. That fixes the queue order as
           0, 1, 2, which thread start-up alone wouldn't guarantee. */
        ok = wait_depths(fd, i + 1, 0, 5000);
    }
    if (ok)
        ok = start_sends(fd, 1, 3, 0) == 0;
    /* Without senders the readers would sit out their 20 s, so three cancels release them before
       the joins. */
    if (!ok)
        gazo_cancel(fd), gazo_cancel(fd), gazo_cancel(fd);
    for (int i = 0; i < 3; i++)
        pthread_join(t[i], NULL);
    join_sends(fd, 5000, &sent);
    close(fd);
    if (!ok)
        return 0;
    /* Message ids follow send order, so reader i must hold id 10001 + i; anything else means a
       later reader was served first. */
    for (int i = 0; i < 3; i++)
        if (r[i].result != 0 || r[i].b.header.message_id != 10001u + i)
            return fail("reader %d: result %ld id %llu", i, r[i].result, (unsigned long long)r[i].b.header.message_id);
    return 1;
}

static int case_messages_in_send_order(void)
{
    enum { SENDERS = 4, EACH = 25 };
    struct message_buffer b;
    struct tp_send_results sent;
    gazo_u32 next[SENDERS] = {0};
    gazo_u64 last = 0;
    /* Four pending messages show that all senders are running, one message each, before the first
       is taken, so the threads really compete. */
    int fd = connect_plain(), ok = start_sends(fd, SENDERS, EACH, 0) == 0 && wait_depths(fd, 0, SENDERS, 5000);
    for (int i = 0; ok && i < SENDERS * EACH; i++) {
        if (gazo_get_message(fd, &b, sizeof(b), 10, NULL) != 0) {
            ok = fail("get %d failed", i);
            break;
        }
        /* Ids have to rise across all threads, and each thread's sequence must run without gaps;
           next holds the number due from each. The thread number is tested before it is used as an
           index. */
        if (b.header.message_id <= last || b.message.thread >= SENDERS || b.message.sequence != next[b.message.thread])
            ok = fail("message %d: id %llu after %llu, thread %u sequence %u", i,
                      (unsigned long long)b.header.message_id, (unsigned long long)last, b.message.thread,
                      b.message.sequence);
        else
            next[b.message.thread]++;
        last = b.header.message_id;
    }
    join_sends(fd, 5000, &sent);
    close(fd);
    return ok && sent.finished && sent.delivered == SENDERS * EACH
               ? 1
               : (ok ? fail("finished %u delivered %u", sent.finished, sent.delivered) : 0);
}

static int case_small_buffer_keeps_message(void)
{
    struct message_buffer b;
    struct tp_send_results sent;
    gazo_u32 delivered = 0, first = 0;
    int fd = connect_plain();
    int ok = start_sends(fd, 1, 1, 0) == 0 && wait_depths(fd, 0, 1, 5000);
    /* Twenty bytes hold the 16-byte header but not the 32-byte whole. The get must return -90 with
       the size needed in first, and leave the message queued for the next get, whose zero time-out
       shows it was there all along. */
    long small = gazo_get_message(fd, &b, 20, 0, &first);
    long big = gazo_get_message(fd, &b, sizeof(b), 0, &delivered);
    join_sends(fd, 5000, &sent);
    close(fd);
    if (!ok)
        return 0;
    return (small == -90 && first == 32 && big == 0 && delivered == 32 && b.header.message_id == 10001 && sent.delivered == 1)
               ? 1
               : fail("small %ld (needs %u), big %ld id %llu", small, first, big, (unsigned long long)b.header.message_id);
}

static int case_faulting_buffer_keeps_message(void)
{
    struct message_buffer b;
    struct tp_send_results sent;
    int fd = connect_plain();
    int ok = start_sends(fd, 1, 1, 0) == 0 && wait_depths(fd, 0, 1, 5000);
    /* Address 8 is unmapped, so the get fails while copying out. The message has to go back to the
       queue with its id unchanged, and its sender must count one delivery, not two. */
    struct gazo_get_request bad = {8 /* unmapped */, sizeof(b), 0};
    long faulted = gazo_ioctl(fd, GAZO_IOCTL_GET, (unsigned long)&bad);
    long good = gazo_get_message(fd, &b, sizeof(b), 0, NULL);
    join_sends(fd, 5000, &sent);
    close(fd);
    if (!ok)
        return 0;
    return (faulted == -508 && good == 0 && b.header.message_id == 10001 && sent.delivered == 1)
               ? 1
               : fail("faulted %ld, then %ld id %llu, delivered %u", faulted, good,
                      (unsigned long long)b.header.message_id, sent.delivered);
}

/* Nobody reads here, so only the send's own time-out can end it: 20000000 units of 100 ns are 2 s.
   The join bound of 10 s is far above that, so it can't be what ends the wait. */
static int case_send_timeout_units(void)
{
    struct tp_send_results r;
    int fd = connect_plain();
    double start = now();
    /* Two seconds in 100-ns units, relative. */
    int ok = start_sends(fd, 1, 1, -20000000LL) == 0 && join_sends(fd, 10000, &r);
    double took = now() - start;
    close(fd);
    if (!ok || !r.finished || r.timed_out != 1)
        return fail("finished %u timed out %u", r.finished, r.timed_out);
    return (took >= 1.9 && took < 4.0) ? 1 : fail("a 2 s send time-out took %.3f s", took);
}

/* ---- nothing lost, nothing stuck ------------------------------------- */

static int case_killed_reader(void)
{
    struct message_buffer b;
    struct tp_send_results sent;
    int fd = connect_plain();
    /* The child shares the parent's connection, so killing it ends one reader while the connection
       stays open. */
    pid_t child = fork();
    if (child == 0) {
        gazo_get_message(fd, &b, sizeof(b), GAZO_WAIT_INFINITE, NULL);
        /* Reached only if the get returns, in which case WIFSIGNALED below is false and the case
           fails. */
        _exit(3);
    }
    int ok = wait_depths(fd, 1, 0, 5000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    /* The dead reader has to leave the queue. If it were still counted, the next message could be
       handed to nobody. */
    ok = ok && WIFSIGNALED(status) && wait_depths(fd, 0, 0, 5000);
    /* The first two ids arrive in order, so the killed reader took no message with it. */
    ok = ok && start_sends(fd, 1, 2, 0) == 0 && gazo_get_message(fd, &b, sizeof(b), 10, NULL) == 0 &&
         b.header.message_id == 10001 && gazo_get_message(fd, &b, sizeof(b), 10, NULL) == 0 &&
         b.header.message_id == 10002;
    join_sends(fd, 5000, &sent);
    close(fd);
    return ok && sent.delivered == 2 ? 1 : fail("%s; delivered %u", why[0] ? why : "after the kill", sent.delivered);
}

/* A reader killed while it copies a message out: its buffer sits in a
 * userfaultfd region nobody serves, so the copy blocks until the kill ends
 * it. The message goes back for the next reader; its sender keeps waiting. */
static int case_reader_killed_while_copying(void)
{
    struct message_buffer b;
    struct tp_send_results sent;
    int fd = connect_plain();
    int ok = start_sends(fd, 1, 1, 0) == 0 && wait_depths(fd, 0, 1, 5000);
    pid_t child = fork();
    if (child == 0) {
        long page = sysconf(_SC_PAGESIZE);
        /* No thread reads from this descriptor, which is what leaves the page fault unanswered. */
        int uffd = (int)syscall(SYS_userfaultfd, O_CLOEXEC);
        void *area = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        struct uffdio_api api = {UFFD_API, 0, 0};
        /* In missing mode the first touch of the page blocks until someone supplies it. The area
           has to stay untouched until the get, or the child would block before it takes the
           message. */
        struct uffdio_register reg = {{(unsigned long)area, (unsigned long)page}, UFFDIO_REGISTER_MODE_MISSING, 0};
        /* Exit code 7 marks a failed set-up, for example where userfaultfd isn't permitted. It
           shows up in the child status that is printed on failure. */
        if (uffd < 0 || area == MAP_FAILED || ioctl(uffd, UFFDIO_API, &api) || ioctl(uffd, UFFDIO_REGISTER, &reg))
            _exit(7);
        gazo_get_message(fd, area, sizeof(b), GAZO_WAIT_INFINITE, NULL);
        _exit(8);
    }
    /* Taken: no longer pending, and nobody waits as a reader. */
    ok = ok && wait_depths(fd, 0, 0, 5000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    /* The pending count goes back from 0 to 1 only if the interrupted copy returned its message. */
    ok = ok && WIFSIGNALED(status) && wait_depths(fd, 0, 1, 5000);
    long got = ok ? gazo_get_message(fd, &b, sizeof(b), 5, NULL) : -1;
    join_sends(fd, 5000, &sent);
    close(fd);
    if (!ok)
        return fail("%s (child status 0x%x)", why[0] ? why : "setup", status);
    return (got == 0 && b.header.message_id == 10001 && sent.delivered == 1)
               ? 1
               : fail("after the kill: get %ld id %llu, delivered %u", got, (unsigned long long)b.header.message_id,
                      sent.delivered);
}

static int case_close_releases_senders(void)
{
    struct tp_send_results r;
    /* The second connection is there to collect the results, since the first is closed while its
       four senders are still waiting. */
    int fd = connect_plain(), probe = connect_plain();
    int ok = start_sends(fd, 4, 1, 0) == 0 && wait_depths(fd, 0, 4, 5000);
    double start = now();
    /* Drops the only descriptor of that connection, so all four sends have to end as disconnected
       rather than wait for a reader. */
    close(fd);
    int joined = join_sends(probe, 3000, &r);
    double took = now() - start;
    close(probe);
    if (!ok)
        return 0;
    return (joined && r.finished && r.disconnected == 4 && took < 2.0)
               ? 1
               : fail("finished %u disconnected %u in %.3f s", r.finished, r.disconnected, took);
}

/* Shared by the four reader threads, so got, bad and the seen bytes are changed atomically. seen
   has one byte for each expected message and must hold 8 * per_thread bytes. */
struct stress_reader {
    int fd;
    unsigned long got;
    unsigned char *seen;
    unsigned per_thread;
    int bad;
};

static void *stress_reader_thread(void *arg)
{
    struct stress_reader *s = arg;
    struct message_buffer b;
    for (;;) {
        long result = gazo_get_message(s->fd, &b, sizeof(b), 30, NULL);
        if (result != 0)
            break;
        /* Each pair of thread and sequence has its own slot: with 125000 per thread, thread 3 and
           sequence 7 give 375007. The index may be out of range here and is used only after the
           tests below have passed. */
        unsigned long index = (unsigned long)b.message.thread * s->per_thread + b.message.sequence;
        /* The exchange marks the message as seen and returns the old mark, so a second copy finds
           1 and counts as bad, even when two readers meet on the same slot. */
        if (b.message.magic != TP_MESSAGE_MAGIC || b.message.thread >= 8 || b.message.sequence >= s->per_thread ||
            __atomic_exchange_n(&s->seen[index], 1, __ATOMIC_RELAXED))
            __atomic_add_fetch(&s->bad, 1, __ATOMIC_RELAXED);
        __atomic_add_fetch(&s->got, 1, __ATOMIC_RELAXED);
    }
    return NULL;
}

static int case_stress(unsigned long total)
{
    /* Rounds down to a multiple of eight: a total of 1000003 sends 8 * 125000 = 1000000 messages.
       The checks below use the rounded number. */
    unsigned per_thread = (unsigned)(total / 8);
    struct stress_reader s = {connect_plain(), 0, calloc(8ul * per_thread, 1), per_thread, 0};
    pthread_t readers[4];
    struct tp_send_results r;
    double start = now();
    for (int i = 0; i < 4; i++)
        pthread_create(&readers[i], NULL, stress_reader_thread, &s);
    int ok = start_sends(s.fd, 8, per_thread, 0) == 0;
    int joined = 0;
    /* Each join waits up to a second, so this polls for at most about ten minutes. joined becomes
       1 only when the port answered and all senders had finished. */
    while (ok && now() - start < 600 && !(joined = join_sends(s.fd, 1000, &r) && r.finished))
        ;
    /* A cancel that finds a reader busy is kept for a later get, so readers needn't be waiting at
       this moment. */
    for (int i = 0; i < 4; i++)
        gazo_cancel(s.fd);
    /* Readers leave on a cancel or on their 30 s time-out. */
    for (int i = 0; i < 4; i++) {
        if (gazo_cancel(s.fd) != 0) {
        }
        pthread_join(readers[i], NULL);
    }
    close(s.fd);
    double took = now() - start;
    printf("    stress: %lu messages in %.1f s\n", (unsigned long)8 * per_thread, took);
    free(s.seen);
    if (!ok || !joined)
        return fail("senders did not finish");
    /* The three checks work together: the right number read and no slot marked twice mean that
       each message arrived exactly once. */
    return (r.delivered == 8ul * per_thread && s.got == 8ul * per_thread && s.bad == 0)
               ? 1
               : fail("delivered %u, read %lu, duplicates or bad %d", r.delivered, s.got, s.bad);
}

static int case_connection_limit(void)
{
    /* Eight slots more than the limit, so a limit that isn't enforced shows up as too many
       connections and not as an overrun of the array. */
    static int fds[GAZO_MAX_CONNECTIONS + 8];
    struct rlimit limit = {4096, 4096};
    struct tp_stats s;
    int n = 0, refused = 0, probe;
    /* Every connection takes a descriptor. Unless the process may open more than the port allows,
       its own limit would stop the loop first. */
    setrlimit(RLIMIT_NOFILE, &limit);
    probe = connect_plain();
    if (probe < 0 || !stats(probe, &s))
        return fail("probe %d", probe);
    /* Counts the probe and anything left open elsewhere. With only the probe alive, base is 1 and
       the loop must stop at one below the maximum. */
    unsigned base = s.connections_alive;
    while (n < (int)(sizeof(fds) / sizeof(fds[0]))) {
        int fd = connect_plain();
        if (fd < 0) {
            refused = fd;
            break;
        }
        fds[n++] = fd;
    }
    int alive_at_limit = stats(probe, &s) ? (int)s.connections_alive : -1;
    for (int i = 0; i < n; i++)
        close(fds[i]);
    int ok = stats(probe, &s);
    close(probe);
    if (refused != (int)GAZO_STATUS_CONNECTION_COUNT_LIMIT || base + n != GAZO_MAX_CONNECTIONS ||
        alive_at_limit != (int)GAZO_MAX_CONNECTIONS)
        return fail("opened %d beside %u, then %d; alive %d", n, base, refused, alive_at_limit);
    /* Closing has to give every slot back, or a later run would meet the limit early. */
    return ok && s.connections_alive == base ? 1 : fail("alive %u after closing, want %u", s.connections_alive, base);
}

/* ---- connect and access ------------------------------------------------ */

/* The connect from the current executable: prints the result. As
 * "connect-as-euid UID" the device is opened as root, then the effective uid
 * changes before the connect. */
static int connect_once(int euid)
{
    struct gazo_connect_request request = {0, 0, 0};
    int device = open(TP_DEVICE, O_RDWR);
    if (device < 0) {
        printf("open %d\n", -errno);
        return 1;
    }
    /* A negative euid means no change. The open comes first, so it is judged by the old user and
       only the connect by the new one. */
    if (euid >= 0 && seteuid(euid) != 0) {
        printf("seteuid %d\n", -errno);
        return 1;
    }
    long result = gazo_ioctl(device, GAZO_IOCTL_CONNECT, (unsigned long)&request);
    /* Prints 0 for success because the descriptor number may differ between runs. A refused
       connect still returns 0 from here, so the caller has to judge by the printed line. */
    printf("connect %ld\n", result < 0 ? result : 0);
    return 0;
}

/* ---- process files ------------------------------------------------------ */

static int process_file(int connection, pid_t pid)
{
    gazo_u32 fd = 0, returned = 0;
    long result = command(connection, TP_PROCESS_FILE, (gazo_u32)pid, 0, 0, &fd, sizeof(fd), &returned);
    /* Success needs status 0 and exactly the four bytes of a descriptor number. Status 0 with any
       other length becomes -1, so it can't pass for descriptor 0. */
    return result == 0 && returned == 4 ? (int)fd : (int)(result ? result : -1);
}

/* Forks a child that ends by itself after the given time, so none stays for long if a case returns
   early. The caller has to reap it, and kills it first when it doesn't want to wait. */
static pid_t child_sleeping(int ms)
{
    pid_t child = fork();
    if (child == 0) {
        sleep_ms(ms);
        _exit(0);
    }
    return child;
}

/* Input and result of one waiting thread; result and took are valid only after the join. */
struct waiter {
    int fd;
    gazo_u32 timeout;
    long result;
    double took;
};

static void *waiter_thread(void *arg)
{
    struct waiter *w = arg;
    double start = now();
    w->result = gazo_process_wait(w->fd, w->timeout);
    w->took = now() - start;
    return NULL;
}

static int case_process_pid(int c)
{
    pid_t child = child_sleeping(5000);
    int fd = process_file(c, child);
    gazo_u32 pid = 0;
    /* Without a file the error number takes the place of the result, so the message below shows
       why it failed. */
    long result = fd >= 0 ? gazo_process_pid(fd, &pid) : fd;
    int flags = fd >= 0 ? fcntl(fd, F_GETFD) : 0;
    /* A request number the process file doesn't know has to give -22. */
    long other = fd >= 0 ? gazo_ioctl(fd, 0x40042A46u, 0) : 0;
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    if (fd >= 0)
        close(fd);
    return (result == 0 && pid == (gazo_u32)child && (flags & FD_CLOEXEC) && other == -22)
               ? 1
               : fail("fd %d result %ld pid %u (want %d) flags 0x%x other %ld", fd, result, pid, child, flags, other);
}

static int case_process_wait_timeouts(int c)
{
    /* Twenty seconds outlast both waits by far, so neither can end because the child exited. */
    pid_t child = child_sleeping(20000);
    int fd = process_file(c, child);
    double t0 = now();
    long zero = gazo_process_wait(fd, 0);
    double t1 = now();
    long two = gazo_process_wait(fd, 2);
    double t2 = now();
    kill(child, SIGKILL);
    waitpid(child, NULL, 0);
    close(fd);
    if (zero != -62 || t1 - t0 > 0.5)
        return fail("time-out 0: %ld in %.3f s", zero, t1 - t0);
    return (two == -62 && t2 - t1 >= 1.9 && t2 - t1 < 4.0) ? 1 : fail("time-out 2: %ld in %.3f s", two, t2 - t1);
}

static int case_process_wait_exit(int c)
{
    pid_t child = child_sleeping(1500);
    int fd = process_file(c, child);
    double start = now();
    long result = gazo_process_wait(fd, GAZO_WAIT_INFINITE);
    double took = now() - start;
    int status;
    /* The exit is seen before the parent reaps the child. */
    pid_t reaped = waitpid(child, &status, WNOHANG);
    if (reaped == 0)
        reaped = waitpid(child, &status, 0);
    close(fd);
    /* The child sleeps 1.5 s but the clock starts after the fork and the file request, so a wait
       of 1 s is already enough to prove that it blocked. */
    return (result == 0 && took >= 1.0 && took < 10 && reaped == child)
               ? 1
               : fail("result %ld after %.3f s", result, took);
}

static void *sleeping_thread(void *arg)
{
    /* The time comes in the pointer value itself, so nothing has to outlive pthread_create. */
    sleep_ms((int)(long)arg);
    return NULL;
}

static int leader_is_zombie(pid_t pid)
{
    char path[64], line[256];
    /* The task entry whose id equals the pid is the leader's own, so the state read is that of
       this thread and not of the others. */
    snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", pid, pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    /* The state follows the name in brackets, so the search includes the closing bracket. A
       missing file counts as no zombie, which lets callers simply poll. */
    int zombie = fgets(line, sizeof(line), f) && strstr(line, ") Z ");
    fclose(f);
    return zombie;
}

static int case_process_leader_exits_first(int c)
{
    pid_t child = fork();
    if (child == 0) {
        pthread_t t;
        pthread_create(&t, NULL, sleeping_thread, (void *)3000L);
        /* Ends only the leader. The other thread keeps the process alive for three seconds, long
           enough to look at the state in between. */
        pthread_exit(NULL);
    }
    int fd = process_file(c, child);
    double end = now() + 5;
    while (!leader_is_zombie(child) && now() < end)
        sleep_ms(5);
    /* Asked again because the loop may also have ended on its time limit, and the next wait proves
       something only if the leader is really dead. */
    int zombie = leader_is_zombie(child);
    /* Must time out: one thread still runs, so the process hasn't exited, although its leader has. */
    long alive = gazo_process_wait(fd, 0);
    long exited = gazo_process_wait(fd, GAZO_WAIT_INFINITE);
    waitpid(child, NULL, 0);
    close(fd);
    return (zombie && alive == -62 && exited == 0) ? 1 : fail("leader zombie %d, wait 0: %ld, wait: %ld", zombie, alive, exited);
}

static int case_process_many_waiters(int c)
{
    enum { N = 8 };
    struct waiter w[N + 1];
    pthread_t t[N + 1];
    pid_t child = child_sleeping(3000);
    int shared = process_file(c, child), ok = 1;
    for (int i = 0; i < N; i++) {
        /* Half share one process file, half have their own. */
        w[i] = (struct waiter){i & 1 ? shared : process_file(c, child), GAZO_WAIT_INFINITE};
        pthread_create(&t[i], NULL, waiter_thread, &w[i]);
    }
    /* An extra waiter on the shared file with 1 s, well before the child's 3 s. It has to time out
       without waking or ending the others. */
    w[N] = (struct waiter){shared, 1};
    pthread_create(&t[N], NULL, waiter_thread, &w[N]);
    for (int i = 0; i <= N; i++)
        pthread_join(t[i], NULL);
    for (int i = 0; i < N; i++) {
        /* At least 1.5 s shows that the waiter was held until the child's exit and not released
           along with the 1 s waiter. */
        if (w[i].result != 0 || w[i].took < 1.5)
            ok = fail("waiter %d: %ld after %.3f s", i, w[i].result, w[i].took);
        /* Only the even waiters own their file; the shared one is closed once, after the loop. */
        if (!(i & 1))
            close(w[i].fd);
    }
    if (w[N].result != -62)
        ok = fail("the 1 s waiter: %ld", w[N].result);
    /* Reaps the child after all joins, so the waiters had to be released by the exit itself. */
    waitpid(child, NULL, 0);
    close(shared);
    return ok;
}

static int case_process_already_gone(int c)
{
    pid_t child = child_sleeping(0);
    /* Taken before the reap, while the pid still belongs to this child; the file is then used on
       both sides of the reap. */
    int fd = process_file(c, child);
    /* Exited, not reaped: the live count is zero. */
    double end = now() + 5;
    while (!leader_is_zombie(child) && now() < end)
        sleep_ms(5);
    long zombie = gazo_process_wait(fd, 5);
    waitpid(child, NULL, 0);
    /* Reaped: the process is gone, which is the answer asked for. */
    long reaped = gazo_process_wait(fd, 5);
    close(fd);
    return (fd >= 0 && zombie == 0 && reaped == 0) ? 1 : fail("fd %d zombie %ld reaped %ld", fd, zombie, reaped);
}

static int case_process_waiter_killed(int c)
{
    struct tp_stats s;
    /* Thirty seconds keep the target alive throughout, so only the kill can end the wait. */
    pid_t target = child_sleeping(30000);
    int fd = process_file(c, target);
    /* A process of its own, so that SIGKILL takes the waiter and not the test. It inherits the
       file, and the parent's copy stays open. */
    pid_t waiter = fork();
    if (waiter == 0) {
        gazo_process_wait(fd, GAZO_WAIT_INFINITE);
        _exit(5);
    }
    double end = now() + 5;
    /* The entry count rises to 1 once the wait is in place; a kill before that would test nothing. */
    while (stats(c, &s) && s.exit_entries == 0 && now() < end)
        sleep_ms(5);
    int entered = s.exit_entries == 1;
    double start = now();
    kill(waiter, SIGKILL);
    int status = 0;
    waitpid(waiter, &status, 0);
    double took = now() - start;
    /* Read after the waiter has been reaped, so its cleanup is over and the count has to be 0
       again. */
    stats(c, &s);
    kill(target, SIGKILL);
    waitpid(target, NULL, 0);
    close(fd);
    return (entered && WIFSIGNALED(status) && took < 2 && s.exit_entries == 0)
               ? 1
               : fail("entered %d, killed %d in %.3f s, entries left %u", entered, WIFSIGNALED(status), took,
                      s.exit_entries);
}

static int case_process_thousand(int c)
{
    enum { N = 1000 };
    static struct waiter w[N];
    static pthread_t t[N];
    static pid_t children[N];
    struct rlimit limit = {4096, 4096};
    pthread_attr_t attr;
    int ok = 1;
    setrlimit(RLIMIT_NOFILE, &limit);
    pthread_attr_init(&attr);
    /* A thousand stacks of 64 KiB come to about 64 MB, far less than with the usual default size. */
    pthread_attr_setstacksize(&attr, 64 * 1024);
    /* A fixed seed gives the same series of delays, from 0 to 1999 ms, on each run. */
    srand(12345);
    int go[2];
    if (pipe(go) != 0)
        return fail("pipe");
    /* Every child first, then the waiters: a fork copies the address space
     * of all the waiters' stacks otherwise. */
    for (int i = 0; i < N; i++) {
        int delay = rand() % 2000;
        children[i] = fork();
        if (children[i] == 0) {
            char byte;
            /* End of file comes only when every copy of the write end is closed, and each child
               inherits one. A child that kept its copy would hold back all of them. */
            close(go[1]);
            /* Blocks until the parent closes the pipe and then returns 0, as nothing is ever
               written. This starts all the delays together. */
            if (read(go[0], &byte, 1) < 0)
                _exit(1);
            sleep_ms(delay);
            _exit(0);
        }
        if (children[i] < 0)
            return fail("fork %d: %s", i, strerror(errno));
    }
    for (int i = 0; i < N; i++) {
        w[i] = (struct waiter){process_file(c, children[i]), 120};
        if (w[i].fd < 0)
            return fail("process file %d: %d", i, w[i].fd);
        pthread_create(&t[i], &attr, waiter_thread, &w[i]);
    }
    close(go[0]);
    close(go[1]); /* every child starts its delay now */
    for (int i = 0; i < N; i++) {
        pthread_join(t[i], NULL);
        /* Keeps only the first failure but goes on joining, so no thread is still using its slot
           when the case returns. */
        if (w[i].result != 0 && ok)
            ok = fail("waiter %d: %ld", i, w[i].result);
        close(w[i].fd);
    }
    for (int i = 0; i < N; i++)
        waitpid(children[i], NULL, 0);
    struct tp_stats s;
    stats(c, &s);
    /* Looked at once every wait has ended, so any entry still counted was left behind by a
       finished wait. */
    return ok && s.exit_entries == 0 ? 1 : (ok ? fail("%u entries left", s.exit_entries) : 0);
}

/* ---- direct-read files -------------------------------------------------- */

static int open_dio(int connection, const char *path, int nonotify)
{
    struct tp_command c = {TP_OPEN_DIO, (gazo_u32)nonotify, 0, 0, {0}};
    gazo_u32 fd = 0, returned = 0;
    snprintf(c.text, sizeof(c.text), "%s", path);
    long result = gazo_send(connection, &c, sizeof(c), &fd, sizeof(fd), &returned);
    /* Follows the convention of process_file: four bytes and status 0 give a descriptor, and
       status 0 with another length gives -1. */
    return result == 0 && returned == 4 ? (int)fd : (int)(result ? result : -1);
}

static int write_pattern(const char *path, size_t size)
{
    FILE *f = fopen(path, "w");
    if (!f)
        return 0;
    /* The pattern repeats every 251 bytes, which doesn't divide a page, so data from the wrong
       page is noticed: offset 0 holds 0 and offset 4096 holds 58. */
    for (size_t i = 0; i < size; i++)
        fputc((int)(i * 7 % 251), f);
    /* The close writes out what is still buffered, so its result has to count as well. */
    return fclose(f) == 0;
}

/* offset is the position in the file of data[0], so a block can be checked wherever it was read
   from. */
static int check_pattern(const unsigned char *data, size_t offset, size_t length)
{
    for (size_t i = 0; i < length; i++)
        if (data[i] != (unsigned char)((offset + i) * 7 % 251))
            return 0;
    return 1;
}

static int case_dio_read_seek(int c, const char *dir)
{
    char path[256];
    static unsigned char buffer[8192];
    snprintf(path, sizeof(path), "%s/mib", dir);
    if (!write_pattern(path, 1 << 20))
        return fail("cannot write %s", path);
    int fd = open_dio(c, path, 1);
    if (fd < 0)
        return fail("open %d", fd);
    int flags = fcntl(fd, F_GETFD);
    long r1 = read(fd, buffer, 4096);
    int ok1 = r1 == 4096 && check_pattern(buffer, 0, 4096);
    long r2 = read(fd, buffer, 4096);
    int ok2 = r2 == 4096 && check_pattern(buffer, 4096, 4096);
    /* 1000000 is a multiple of neither 512 nor 4096, and 100 bytes is no whole sector, so this
       read checks that callers needn't align anything. */
    off_t seeked = lseek(fd, 1000000, SEEK_SET);
    long r3 = read(fd, buffer, 100);
    int ok3 = r3 == 100 && check_pattern(buffer, 1000000, 100);
    off_t end = lseek(fd, 0, SEEK_END);
    long at_end = read(fd, buffer, 100);
    long empty = syscall(0 /* read */, fd, buffer, 0) == -1 ? -errno : 0;
    gazo_u64 size = 0;
    long sized = gazo_dio_size(fd, &size);
    struct gazo_basic_information info;
    /* Filled with 0xEE, so that a field the call doesn't write is noticed; info.zero has to be
       written as 0. */
    memset(&info, 0xEE, sizeof(info));
    long informed = gazo_dio_basic_information(fd, &info);
    struct stat st;
    stat(path, &st);
    /* Converts to 100-ns units since 1601: the constant is the distance to 1970, so one second
       after 1970 gives 116444736010000000. Dividing by 100 drops the nanoseconds this unit can't
       hold. */
    long long mtime = (long long)st.st_mtim.tv_sec * 10000000 + st.st_mtim.tv_nsec / 100 + 116444736000000000LL;
    /* Closed before the checks, so none of the returns below leaves the file open. */
    close(fd);
    if (!(flags & FD_CLOEXEC))
        return fail("not close-on-exec");
    if (!ok1 || !ok2 || seeked != 1000000 || !ok3)
        return fail("reads %ld %ld, seek %ld, read %ld", r1, r2, (long)seeked, r3);
    if (end != 1 << 20 || at_end != 0 || empty != -22)
        return fail("end %ld, read at end %ld, read of 0 %ld", (long)end, at_end, empty);
    if (sized != 0 || size != 1 << 20)
        return fail("size ioctl %ld size %llu", sized, (unsigned long long)size);
    if (informed != 0 || info.file_attributes != 0x80 || info.zero != 0 || info.last_write_time != mtime)
        return fail("basic information %ld attributes 0x%x zero 0x%x write time %lld (want %lld)", informed,
                    info.file_attributes, info.zero, (long long)info.last_write_time, mtime);
    return 1;
}

static int case_dio_short_and_huge_reads(int c, const char *dir)
{
    char path[256];
    static unsigned char buffer[3 << 20];
    snprintf(path, sizeof(path), "%s/short", dir);
    if (!write_pattern(path, 5000))
        return fail("cannot write %s", path);
    int fd = open_dio(c, path, 1);
    memset(buffer, 0xEE, sizeof(buffer));
    long short_read = read(fd, buffer, 8192);
    /* The byte just after the 5000 read must still be 0xEE, so the rest of the last block didn't
       spill into the caller's buffer. */
    int pattern = check_pattern(buffer, 0, 5000) && buffer[5000] == 0xEE;
    lseek(fd, 0, SEEK_SET);
    /* A count far beyond memory: at most one chunk is read. */
    long huge = syscall(0 /* read */, fd, buffer, 1ul << 40);
    close(fd);
    return (short_read == 5000 && pattern && huge == 5000)
               ? 1
               : fail("short read %ld (pattern %d), huge-count read %ld", short_read, pattern, huge);
}

static int case_dio_ioctls(int c, const char *dir)
{
    char path[256];
    /* Uses the file written by case_dio_read_seek, which therefore has to stay ahead of this case
       in the table. */
    snprintf(path, sizeof(path), "%s/mib", dir);
    int fd = open_dio(c, path, 1);
    int plain = open(path, O_RDONLY);
    int flags_dio = -1, flags_plain = -1;
    long get_dio = gazo_ioctl(fd, 0x80086601u, (unsigned long)&flags_dio);
    long get_plain = ioctl(plain, 0x80086601u, &flags_plain);
    /* The plain ioctl reports -1 and errno while gazo_ioctl gives the negative number itself, so
       this brings both to one form for the comparison. */
    if (get_plain < 0)
        get_plain = -errno;
    int set = 0;
    long set_dio = gazo_ioctl(fd, 0x40086602u /* FS_IOC_SETFLAGS */, (unsigned long)&set);
    long other = gazo_ioctl(fd, 0x5401 /* TCGETS */, (unsigned long)&set);
    /* Address 8 is unmapped: both queries have to fail with -14 when they store their answer. */
    long bad_size = gazo_ioctl(fd, GAZO_IOCTL_DIO_SIZE, 8);
    long bad_info = gazo_ioctl(fd, GAZO_IOCTL_DIO_BASIC_INFO, 8);
    close(plain);
    close(fd);
    /* A query reaches the wrapped file's own ioctl: the same answer as on a
     * plain descriptor, or -19 where the file system has no ioctl of its own
     * (tmpfs answers flag queries in the generic layer only). */
    if (get_dio != -19 && (get_dio != get_plain || (get_dio == 0 && flags_dio != flags_plain)))
        return fail("GETFLAGS %ld (0x%x) but %ld (0x%x) on a plain descriptor", get_dio, flags_dio, get_plain,
                    flags_plain);
    return (set_dio == -25 && other == -25 && bad_size == -14 && bad_info == -14)
               ? 1
               : fail("SETFLAGS %ld, TCGETS %ld, faulting size %ld, faulting information %ld", set_dio, other, bad_size,
                      bad_info);
}

static int case_dio_sparse(int c, const char *dir)
{
    char path[256];
    static unsigned char buffer[1 << 20];
    snprintf(path, sizeof(path), "%s/sparse", dir);
    int w = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    /* The truncate makes a 1 GiB hole and the write fills only its last four bytes, so the file
       takes almost no space but has a known end. */
    if (w < 0 || ftruncate(w, 1ll << 30) != 0 || pwrite(w, "end!", 4, (1ll << 30) - 4) != 4)
        return fail("cannot make the sparse file");
    close(w);
    int fd = open_dio(c, path, 1);
    unsigned long long total = 0;
    long n;
    int zeros = 1;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        /* Looks only at blocks that end before the four marker bytes, and at one byte in each 4096
           of them, to keep the scan short. */
        if (total + n < (1ull << 30) - 4)
            for (long i = 0; i < n; i += 4096)
                zeros &= buffer[i] == 0;
        total += n;
    }
    /* 1 GiB is 1024 full reads of 1 MiB, so the marker must lie at the very end of the buffer
       after the last one. Shorter reads would put it elsewhere and fail the case. */
    int tail = total == 1ull << 30 && memcmp(buffer + sizeof(buffer) - 4, "end!", 4) == 0;
    close(fd);
    unlink(path);
    return (n == 0 && tail && zeros) ? 1 : fail("read %llu bytes, last %ld, tail %d zeros %d", total, n, tail, zeros);
}

static int count_events(int fan)
{
    char events[8192];
    int count = 0;
    long n;
    /* The listener is non-blocking, so the read fails once the queue is empty. Each call therefore
       drains it, and the next count covers only what happens afterwards. */
    while ((n = read(fan, events, sizeof(events))) > 0) {
        struct fanotify_event_metadata *m = (void *)events;
        while (FAN_EVENT_OK(m, n)) {
            /* Each such event brings its own open descriptor, which has to be closed here. */
            if (m->fd >= 0)
                close(m->fd);
            count++;
            m = FAN_EVENT_NEXT(m, n);
        }
    }
    return count;
}

static int case_dio_no_notify(int c, const char *dir)
{
    char path[256], buffer[4096];
    snprintf(path, sizeof(path), "%s/mib", dir);
    int fan = fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK, O_RDONLY);
    /* Marks the whole mount, so accesses by other processes to it are counted too; the directory
       should lie on a mount nothing else uses during the case. */
    if (fan < 0 || fanotify_mark(fan, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_ACCESS | FAN_OPEN, AT_FDCWD, dir) != 0)
        return fail("fanotify: %s", strerror(errno));
    int fd = open_dio(c, path, 1);
    long r = read(fd, buffer, sizeof(buffer));
    lseek(fd, 0, SEEK_SET);
    r += read(fd, buffer, sizeof(buffer));
    close(fd);
    int quiet = count_events(fan);
    /* The listener does see the same reads of a file the kernel opened with
     * notifications, and an ordinary open and read. */
    int noisy = open_dio(c, path, 0);
    long q = read(noisy, buffer, sizeof(buffer));
    close(noisy);
    /* Tested only for at least one event, because the kernel may merge equal events that wait in
       the queue. */
    int kernel_seen = count_events(fan);
    int plain = open(path, O_RDONLY);
    long p = read(plain, buffer, sizeof(buffer));
    close(plain);
    int seen = count_events(fan);
    close(fan);
    return (r == 8192 && q == 4096 && p == 4096 && quiet == 0 && kernel_seen >= 1 && seen >= 1)
               ? 1
               : fail("direct reads %ld gave %d events; with notifications %d; a plain open and read %d", r, quiet,
                      kernel_seen, seen);
}

/* ---- holding files for the unload checks -------------------------------- */

static int hold(const char *what, const char *arg)
{
    /* Starts with the connection itself, which is what is held for any kind other than dio or
       process. */
    int c = connect_plain(), fd = c;
    if (c < 0) {
        printf("connect %d\n", c);
        return 1;
    }
    if (strcmp(what, "dio") == 0)
        fd = open_dio(c, arg, 1);
    else if (strcmp(what, "process") == 0)
        fd = process_file(c, getppid());
    if (fd < 0) {
        printf("open %d\n", fd);
        return 1;
    }
    /* Drops the connection, so that the dio or process file alone is what remains open for the
       unload check. */
    if (fd != c)
        close(c);
    /* Tells the waiting script that the file is open, hence the flush. The program then sleeps
       until a signal ends it. */
    printf("holding\n");
    fflush(stdout);
    pause();
    return 0;
}

int main(int argc, char **argv)
{
    const char *group = argc > 1 ? argv[1] : "";
    /* Line buffering sends each verdict out at once, even when the output is a pipe. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (strcmp(group, "connect") == 0)
        return connect_once(-1);
    if (strcmp(group, "alive") == 0) {
        /* Connections alive beside the one that asks. */
        struct tp_stats st;
        int c = connect_plain();
        if (c < 0 || !stats(c, &st)) {
            printf("alive error %d\n", c);
            return 1;
        }
        /* Subtracts the connection that was opened to ask the question. */
        printf("alive %u entries %u\n", st.connections_alive - 1, st.exit_entries);
        close(c);
        return 0;
    }
    if (strcmp(group, "connect-as-euid") == 0 && argc > 2)
        return connect_once(atoi(argv[2]));
    if (strcmp(group, "hold") == 0 && argc > 2)
        return hold(argv[2], argc > 3 ? argv[3] : "");
    if (strcmp(group, "protocol") == 0) {
        static const struct {
            const char *name;
            int (*run)(void);
        } cases[] = {
            {"connect_without_context", case_context_none},
            {"connect_with_context", case_context_passed},
            {"connect_refused_by_callback", case_refused_by_callback},
            {"connection_close_on_exec", case_close_on_exec},
            {"connect_context_too_large", case_context_too_large},
            {"message_ids_from_10001", case_message_ids},
            {"get_time_out_0_at_once", case_get_timeout_zero},
            {"get_time_out_in_seconds", case_get_timeout_seconds},
            {"cancels_without_reader_counted", case_cancels_counted},
            {"cancel_wakes_waiting_reader", case_cancel_waiting_reader},
            {"closed_by_port_gets_fail", case_closed_by_port},
            {"port_close_fails_waiting_senders", case_port_close_fails_senders},
            {"send_echo", case_send_echo},
            {"send_output_clipped", case_send_output_clipped},
            {"send_status_returned", case_send_status},
            {"send_sizes_bounded", case_send_sizes_bounded},
            {"other_ioctls_refused", case_other_ioctls},
            {"readers_in_queue_order", case_readers_in_queue_order},
            {"messages_in_send_order", case_messages_in_send_order},
            {"small_buffer_keeps_message", case_small_buffer_keeps_message},
            {"faulting_buffer_keeps_message", case_faulting_buffer_keeps_message},
            {"send_time_out_in_100ns", case_send_timeout_units},
            {"killed_reader_loses_nothing", case_killed_reader},
            {"reader_killed_while_copying", case_reader_killed_while_copying},
            {"close_releases_senders", case_close_releases_senders},
            {"connection_limit_1024", case_connection_limit},
        };
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
            /* Cases use a non-empty text as a sign that a helper failed, so a reason left from the
               case before would be reported as theirs. */
            why[0] = 0;
            report(cases[i].name, cases[i].run());
        }
        return failures != 0;
    }
    if (strcmp(group, "stress") == 0) {
        /* Base 0 also accepts hexadecimal and octal counts. */
        unsigned long total = argc > 2 ? strtoul(argv[2], NULL, 0) : 1000000;
        why[0] = 0;
        report("stress_8_senders_4_readers", case_stress(total));
        return failures != 0;
    }
    if (strcmp(group, "process") == 0) {
        static const struct {
            const char *name;
            int (*run)(int);
        } cases[] = {
            {"process_pid_ioctl", case_process_pid},
            {"process_wait_time_outs", case_process_wait_timeouts},
            {"process_wait_until_exit", case_process_wait_exit},
            {"process_leader_exits_first", case_process_leader_exits_first},
            {"process_many_waiters", case_process_many_waiters},
            {"process_already_gone", case_process_already_gone},
            {"process_waiter_killed", case_process_waiter_killed},
            {"process_1000_waiters_1000_exits", case_process_thousand},
        };
        /* One connection serves all the cases, which also ask it for the port's count of exit
           entries, so an entry left by one case can fail a later one. */
        int c = connect_plain();
        if (c < 0) {
            /* Written as a FAIL line, so a port that can't be reached shows up as a failed result
               and not as an empty list. */
            printf("FAIL process_connect %d\n", c);
            return 1;
        }
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
            why[0] = 0;
            report(cases[i].name, cases[i].run(c));
        }
        close(c);
        return failures != 0;
    }
    if (strcmp(group, "dio") == 0 && argc > 2) {
        /* The order matters: the first case writes the file that the ioctl and notification cases
           open again. */
        static const struct {
            const char *name;
            int (*run)(int, const char *);
        } cases[] = {
            {"dio_read_seek_size_information", case_dio_read_seek},
            {"dio_short_and_huge_reads", case_dio_short_and_huge_reads},
            {"dio_ioctls", case_dio_ioctls},
            {"dio_sparse_1gib", case_dio_sparse},
            {"dio_no_notify", case_dio_no_notify},
        };
        int c = connect_plain();
        if (c < 0) {
            printf("FAIL dio_connect %d\n", c);
            return 1;
        }
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
            why[0] = 0;
            report(cases[i].name, cases[i].run(c, argv[2]));
        }
        close(c);
        return failures != 0;
    }
    /* Also reached when a known group lacks its required argument; exit status 2 tells this apart
       from failed cases, which give 1. */
    fprintf(stderr, "usage: channel-tests protocol|stress [N]|process|dio DIR|connect|connect-as-euid UID|hold KIND [ARG]\n");
    return 2;
}
