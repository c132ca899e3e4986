/*
 * The user-space channels of the gazo module, for clients written in C: the
 * wire layouts of every ioctl of the port device, the connection files, the
 * direct-read files and the process files (the module's own code includes
 * this header, so both sides read the same layouts), and a small library
 * over them (gazo_client.c).
 *
 * Results: every call returns 0 or more on success and a negative value on
 * failure: a negative errno (-4095..-1), or, where the port's driver answered,
 * its NTSTATUS as a negative 32-bit number (for example 0xC0000022 comes back
 * as -1073741790). The header needs no libc header.
 *
 * Answering a file event: the thread whose create or rename the event
 * describes waits for the verdict while it holds the kernel's locks of that
 * operation (the parent directory's lock for a create, the file system's
 * rename locks for a rename). A client that touches that directory (or
 * renames on that file system) before it has answered waits for the same
 * locks, until the verdict's time-out frees both: answer first, then look.
 */
#ifndef GAZO_CLIENT_H
#define GAZO_CLIENT_H

typedef __UINT8_TYPE__ gazo_u8;
typedef __UINT32_TYPE__ gazo_u32;
typedef __UINT64_TYPE__ gazo_u64;
typedef __INT32_TYPE__ gazo_s32;
typedef __INT64_TYPE__ gazo_s64;

#ifdef __cplusplus
#define GAZO_WIRE_ASSERT(e, m) static_assert(e, m)
extern "C" {
#else
#define GAZO_WIRE_ASSERT(e, m) _Static_assert(e, m)
#endif
#define GAZO_WIRE_OFFSET(type, member, offset) \
    GAZO_WIRE_ASSERT(__builtin_offsetof(type, member) == (offset), #type "." #member " at " #offset)

/* ---- Port device (/dev/<port name>) ------------------------------------ */

#define GAZO_IOCTL_CONNECT 0x8010DA41u
/* The result is a connection descriptor (close-on-exec) or an error. */
struct gazo_connect_request {
    gazo_u64 context;      /* user pointer to the connection context, or 0 */
    gazo_u32 context_size; /* at most GAZO_MAX_CONTEXT_SIZE */
    gazo_u32 unused;
};
GAZO_WIRE_ASSERT(sizeof(struct gazo_connect_request) == 16, "connect request");
GAZO_WIRE_OFFSET(struct gazo_connect_request, context_size, 8);

/* Sizes above these limits are refused with -22 before anything is allocated. */
#define GAZO_MAX_CONTEXT_SIZE 4096u
#define GAZO_MAX_SEND_INPUT_SIZE (4u << 20)
#define GAZO_MAX_SEND_OUTPUT_SIZE (4u << 20)
/* At most this many connections are open at once; one more is refused with
 * the NTSTATUS 0xC0000246 (connection count limit). */
#define GAZO_MAX_CONNECTIONS 1024u
#define GAZO_STATUS_CONNECTION_COUNT_LIMIT 0xC0000246u

/* ---- Connection files ("[vorn]") --------------------------------------- */

#define GAZO_IOCTL_SEND 0xC020DA42u
/* Result: the driver's NTSTATUS for the command; -19 without a message
 * callback. The output is clipped to output_size; bytes_returned is written
 * back with the count the driver reported. */
struct gazo_send_request {
    gazo_u64 input;
    gazo_u32 input_size;
    gazo_u32 unused;
    gazo_u64 output;
    gazo_u32 output_size;
    gazo_u32 bytes_returned;
};
GAZO_WIRE_ASSERT(sizeof(struct gazo_send_request) == 32, "send request");
GAZO_WIRE_OFFSET(struct gazo_send_request, input_size, 8);
GAZO_WIRE_OFFSET(struct gazo_send_request, output, 16);
GAZO_WIRE_OFFSET(struct gazo_send_request, output_size, 24);
GAZO_WIRE_OFFSET(struct gazo_send_request, bytes_returned, 28);

#define GAZO_IOCTL_GET 0x4010DA43u
/* Time-out unit: one second; GAZO_WAIT_INFINITE waits without limit.
 * Result: 0 with a message (size written back with 16 + the data length);
 * -4 cancelled, closed or interrupted; -62 timed out; -90 the buffer is too
 * small (size written back with the length needed, the message stays
 * queued); -508 the buffer faulted (the message stays queued). */
struct gazo_get_request {
    gazo_u64 buffer;
    gazo_u32 size;
    gazo_u32 timeout;
};
GAZO_WIRE_ASSERT(sizeof(struct gazo_get_request) == 16, "get request");
GAZO_WIRE_OFFSET(struct gazo_get_request, size, 8);
GAZO_WIRE_OFFSET(struct gazo_get_request, timeout, 12);
#define GAZO_WAIT_INFINITE 0xFFFFFFFFu

/* What a get delivers first; the message bytes follow at offset 16. */
struct gazo_message_header {
    gazo_u32 reply_length; /* what the sender can take as a reply, 0 for none */
    gazo_u32 unused;
    gazo_u64 message_id;   /* 10001, 10002, ... per connection */
};
GAZO_WIRE_ASSERT(sizeof(struct gazo_message_header) == 16, "message header");
GAZO_WIRE_OFFSET(struct gazo_message_header, message_id, 8);
#define GAZO_FIRST_MESSAGE_ID 10001u

/* Result: 0 when a waiting reader was cancelled; -6 when none waited (the
 * cancel is then kept and makes a later get return -4). */
#define GAZO_IOCTL_CANCEL 0x0000DA45u

/* ---- Direct-read files ("[vorn_dio]") ---------------------------------- */

#define GAZO_IOCTL_DIO_SIZE 0x4008D141u        /* u64 file size */
#define GAZO_IOCTL_DIO_BASIC_INFO 0x4028D143u  /* struct gazo_basic_information */
/* Times in 100-ns units since 1601; attributes 0x80 regular file, 0x10
 * directory, 0x400 symbolic link, 0x40 device. */
struct gazo_basic_information {
    gazo_s64 creation_time;
    gazo_s64 last_access_time;
    gazo_s64 last_write_time;
    gazo_s64 change_time;
    gazo_u32 file_attributes;
    gazo_u32 zero;
};
GAZO_WIRE_ASSERT(sizeof(struct gazo_basic_information) == 40, "basic information");
GAZO_WIRE_OFFSET(struct gazo_basic_information, change_time, 24);
GAZO_WIRE_OFFSET(struct gazo_basic_information, file_attributes, 32);
/* Reads go through a bounded kernel buffer of this size: a larger count reads
 * at most this much. Ioctls other than the two above that only read (the
 * file-system flag, version and attribute queries) go to the file; every
 * other ioctl fails with -25. */
#define GAZO_DIO_READ_CHUNK (1u << 20)

/* ---- Process files ("[vorn]") ------------------------------------------ */

#define GAZO_IOCTL_PROCESS_PID 0x40042A45u   /* argument: pointer to a u32 */
/* The argument is the time-out itself in seconds, GAZO_WAIT_INFINITE for no
 * limit. Result: 0 once the process's last thread has exited, also when it
 * had already exited and been reaped; -62 timed out; -4 interrupted. */
#define GAZO_IOCTL_PROCESS_WAIT 0x80042A2Au

#undef GAZO_WIRE_OFFSET

/* ---- Library (gazo_client.c) ------------------------------------------- */

/* Opens device_path, connects with the context (may be NULL with size 0) and
 * closes the device again; returns the connection descriptor. */
int gazo_connect(const char *device_path, const void *context, gazo_u32 context_size);
/* Sends a command; *bytes_returned (may be NULL) receives the driver's count. */
long gazo_send(int connection, const void *input, gazo_u32 input_size, void *output, gazo_u32 output_size,
               gazo_u32 *bytes_returned);
/* Reads the next message into buffer (header first); *delivered (may be
 * NULL) receives the length written, or the length needed on -90. */
long gazo_get_message(int connection, void *buffer, gazo_u32 size, gazo_u32 timeout_seconds,
                      gazo_u32 *delivered);
long gazo_cancel(int connection);
long gazo_dio_size(int dio, gazo_u64 *size);
long gazo_dio_basic_information(int dio, struct gazo_basic_information *info);
long gazo_process_pid(int process, gazo_u32 *pid);
long gazo_process_wait(int process, gazo_u32 timeout_seconds);
/* The raw ioctl: the kernel's result without errno translation. */
long gazo_ioctl(int fd, unsigned long command, unsigned long argument);

#ifdef __cplusplus
}
#endif
#undef GAZO_WIRE_ASSERT
#endif
