/* The channels benchmark (benchmarks/run.sh channels): the round trip of a
 * message from a kernel sender to a user-space reader and its answer back
 * through the send ioctl, against a fanotify FAN_OPEN_PERM event and its
 * response in the same run; and messages per second with 1 and 4 readers.
 * Prints "gazo-bench:" lines. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/fanotify.h>
#include <time.h>
#include <unistd.h>

#include "client/gazo_client.h"
#include "tests/kernel/channels/TestPortProtocol.h"

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* Passes gazo_send's result through unchanged: 0 on success, a negative errno or NTSTATUS on
   failure. */
static long command(int fd, gazo_u32 code, gazo_u32 arg0, gazo_u64 arg1, void *out, gazo_u32 out_size)
{
    struct tp_command c = {code, arg0, arg1, 0, {0}};
    return gazo_send(fd, &c, sizeof(c), out, out_size, NULL);
}

static int join(int fd, struct tp_send_results *r)
{
    /* Asks up to 600 times whether the senders are done. A failed command counts the same as an
       unfinished run and is tried again. */
    for (int i = 0; i < 600; i++)
        if (command(fd, TP_JOIN_SENDS, 1000, 0, r, sizeof(*r)) == 0 && r->finished)
            return 1;
    return 0;
}

/* ns per round trip through the port. */
static double port_round_trip(int rounds)
{
    /* Four 16-byte headers make a 64-byte buffer: one header plus up to 48 bytes of message data.
       A longer message would return -90 and end the run with -1. */
    struct gazo_message_header h[4];
    struct tp_send_results r;
    int fd = gazo_connect(TP_DEVICE, NULL, 0);
    if (fd < 0 || command(fd, TP_START_ROUND_TRIPS, 1, rounds, NULL, 0) != 0)
        return -1;
    double start = now();
    for (int i = 0; i < rounds; i++) {
        if (gazo_get_message(fd, h, sizeof(h), 10, NULL) != 0)
            return -1;
        /* The id from the delivered header ties the reply to the message whose sender is waiting. */
        struct tp_command reply = {TP_REPLY, 0, h[0].message_id, 0, {0}};
        gazo_send(fd, &reply, sizeof(reply), NULL, 0, NULL);
    }
    /* Taken before join, so the polling for the senders' results stays out of the figure. */
    double took = now() - start;
    int ok = join(fd, &r) && r.delivered == (unsigned)rounds;
    close(fd);
    return ok ? took * 1e9 / rounds : -1;
}

struct fan_listener {
    int fan;
    int rounds;
};

static void *fan_listen(void *arg)
{
    struct fan_listener *l = arg;
    char buffer[4096];
    int answered = 0;
    /* Stops after exactly the expected number of answers, which is what lets the pthread_join in
       fanotify_round_trip return. */
    while (answered < l->rounds) {
        long n = read(l->fan, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        struct fanotify_event_metadata *m = (void *)buffer;
        /* One read can return several events; FAN_EVENT_NEXT moves to the next and lowers n by the
           length of the one just handled. */
        while (FAN_EVENT_OK(m, n)) {
            if (m->mask & FAN_OPEN_PERM) {
                /* The kernel matches a response to its event by this descriptor, so the answer
                   must be written before the descriptor is closed. */
                struct fanotify_response response = {m->fd, FAN_ALLOW};
                if (write(l->fan, &response, sizeof(response)) != sizeof(response))
                    return NULL;
                answered++;
            }
            /* Each event with a descriptor hands this process an open file. Left open, they would
               pile up over the rounds until the descriptor limit is hit. */
            if (m->fd >= 0)
                close(m->fd);
            m = FAN_EVENT_NEXT(m, n);
        }
    }
    return NULL;
}

/* ns per open that waits for a permission answer, less a plain open. */
static double fanotify_round_trip(const char *path, int rounds, double *plain_ns)
{
    /* The plain opens are timed before the mark exists; once it is set, every open of the path
       waits for an answer. */
    double start = now();
    for (int i = 0; i < rounds; i++)
        close(open(path, O_RDONLY));
    *plain_ns = (now() - start) * 1e9 / rounds;
    /* Permission events need a content class; a FAN_CLASS_NOTIF group cannot ask for them. */
    int fan = fanotify_init(FAN_CLASS_CONTENT, O_RDONLY);
    if (fan < 0 || fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path) != 0)
        return -1;
    /* Lives on this stack frame, so the thread must be joined before the function returns. */
    struct fan_listener l = {fan, rounds};
    pthread_t t;
    pthread_create(&t, NULL, fan_listen, &l);
    /* These opens block until fan_listen answers, so the answers have to come from another thread. */
    start = now();
    for (int i = 0; i < rounds; i++)
        close(open(path, O_RDONLY));
    double took = now() - start;
    pthread_join(t, NULL);
    close(fan);
    return took * 1e9 / rounds;
}

struct reader {
    int fd;
    unsigned long got;
};

static void *read_all(void *arg)
{
    struct reader *r = arg;
    char buffer[64];
    while (gazo_get_message(r->fd, buffer, sizeof(buffer), 5, NULL) == 0)
        r->got++;
    return NULL;
}

/* Messages per second from 4 kernel senders to the given number of readers. */
static double throughput(int readers, unsigned per_sender)
{
    /* Room for four readers, the most that main asks for. */
    struct reader r[4];
    pthread_t t[4];
    struct tp_send_results sent;
    int fd = gazo_connect(TP_DEVICE, NULL, 0);
    for (int i = 0; i < readers; i++) {
        /* All readers share one connection and compete for its messages, but each counts in its
           own slot, so no lock is needed. */
        r[i] = (struct reader){fd, 0};
        pthread_create(&t[i], NULL, read_all, &r[i]);
    }
    double start = now();
    if (command(fd, TP_START_SENDS, 4, per_sender, NULL, 0) != 0 || !join(fd, &sent))
        return -1;
    double took = now() - start;
    /* One cancel per reader ends its loop; otherwise the joins would sit out the 5-second time-out
       of read_all. */
    for (int i = 0; i < readers; i++)
        gazo_cancel(fd);
    for (int i = 0; i < readers; i++)
        pthread_join(t[i], NULL);
    close(fd);
    /* With 50000 per sender, 200000 messages must be delivered; if that took 0.5 s, the result is
       400000 per second. */
    return sent.delivered == 4 * per_sender ? sent.delivered / took : -1;
}

static int by_value(const void *a, const void *b)
{
    double x = *(const double *)a, y = *(const double *)b;
    /* Yields -1, 0 or 1. Returning x - y as an int would turn a difference of 0.4 into 0. */
    return (x > y) - (x < y);
}

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : "/tmp/bench-file";
    const char *mode = argc > 2 ? argv[2] : "unknown";
    int rounds = 20000;
    double port[3], fan[3], plain[3];
    /* Makes sure the file exists for the read-only opens; without O_TRUNC, existing contents stay. */
    close(open(path, O_CREAT | O_WRONLY, 0644));
    for (int i = 0; i < 3; i++) {
        port[i] = port_round_trip(rounds);
        fan[i] = fanotify_round_trip(path, rounds, &plain[i]);
        if (port[i] < 0 || fan[i] < 0) {
            printf("gazo-bench: channels round trip failed (port %.0f, fanotify %.0f)\n", port[i], fan[i]);
            return 1;
        }
    }
    /* Each array is sorted on its own, so the medians at index 1 may come from different runs. */
    qsort(port, 3, sizeof(double), by_value);
    qsort(fan, 3, sizeof(double), by_value);
    qsort(plain, 3, sizeof(double), by_value);
    /* The fanotify figure includes the open itself; the plain open's cost is
     * shown and also taken off for a second ratio. */
    printf("gazo-bench: channels round trip (%s, median of 3 x %d): port %.0f ns, fanotify FAN_OPEN_PERM %.0f ns "
           "(plain open %.0f ns); ratio port/fanotify %.2f (goal <= 0.8), against the event alone %.2f\n",
           mode, rounds, port[1], fan[1], plain[1], port[1] / fan[1],
           fan[1] > plain[1] ? port[1] / (fan[1] - plain[1]) : 0.0);
    double one = throughput(1, 50000), four = throughput(4, 50000);
    printf("gazo-bench: channels throughput (%s, 4 kernel senders x 50000): 1 reader %.0f msg/s, 4 readers %.0f msg/s, "
           "ratio 4/1 %.2f\n",
           mode, one, four, one > 0 ? four / one : 0.0);
    return 0;
}
