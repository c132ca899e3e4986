/* The commands of the test artefact's communication port (tests/kernel/
 * channels), shared by the in-kernel suite and the VM test programs. */
#ifndef GAZO_TEST_PORT_PROTOCOL_H
#define GAZO_TEST_PORT_PROTOCOL_H
#include "client/gazo_client.h"

#define TP_DEVICE "/dev/GazoTestComm"
#define TP_REFUSE_MAGIC 0x45535546u /* context {magic, status}: the connect callback refuses */

enum tp_code {
    TP_ECHO = 1,          /* output := input; returned := input size */
    TP_REPORT_BYTES = 2,  /* output filled with 0xA5; returned := arg0 */
    TP_STATUS = 3,        /* returns arg0 as the status */
    TP_START_SENDS = 4,   /* arg0 kernel threads each send arg1 messages; arg2: relative 100-ns time-out, 0 none */
    TP_JOIN_SENDS = 5,    /* waits up to arg0 ms for the senders; output struct tp_send_results */
    TP_CLOSE_PORT = 6,    /* the driver closes this connection */
    TP_STATS = 7,         /* output struct tp_stats */
    TP_OPEN_DIO = 8,      /* text: path; arg0: 1 no-notify; output u32 descriptor */
    TP_PROCESS_FILE = 9,  /* arg0: pid; output u32 descriptor */
    TP_START_ROUND_TRIPS = 10, /* one kernel thread sends arg1 messages, each waiting for a TP_REPLY */
    TP_REPLY = 11,        /* the answer to the round trip's current message */
};

struct tp_command {
    gazo_u32 code;
    gazo_u32 arg0;
    gazo_u64 arg1;
    gazo_u64 arg2;
    char text[232];
};

/* What each kernel sender sends. */
struct tp_message {
    gazo_u32 thread;
    gazo_u32 sequence;
    gazo_u64 magic;
};
#define TP_MESSAGE_MAGIC 0x6567617373654D54ull

struct tp_send_results {
    gazo_u32 finished; /* 1 when every sender returned */
    gazo_u32 delivered;
    gazo_u32 timed_out;
    gazo_u32 disconnected;
    gazo_u32 other;
    gazo_u32 other_status;
};

struct tp_stats {
    gazo_u32 connects;
    gazo_u32 disconnects;
    gazo_u32 connections_alive;
    gazo_u32 readers_waiting;
    gazo_u32 messages_pending;
    gazo_u32 last_context_size;
    gazo_u32 last_context_null;
    gazo_u32 exit_entries;
};
#endif
