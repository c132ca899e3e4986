/* The client library over the module's channels (gazo_client.h). */
#include "gazo_client.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

/* The raw system call: ioctl results here may be NTSTATUS values that a libc
 * wrapper would take for errno values, so nothing is translated. */
long gazo_ioctl(int fd, unsigned long command, unsigned long argument)
{
    long result;
    /* x86-64 convention: the number goes in and the result comes out in rax, and the instruction
       itself overwrites rcx and r11. The memory clobber is needed because the kernel reads and
       writes the caller's structures through plain integers the compiler cannot follow. */
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "0"(16L /* ioctl */), "D"((long)fd), "S"(command), "d"(argument)
                     : "rcx", "r11", "memory");
    return result;
}

int gazo_connect(const char *device_path, const void *context, gazo_u32 context_size)
{
    struct gazo_connect_request request = {(gazo_u64)(unsigned long)context, context_size, 0};
    int device = open(device_path, O_RDWR | O_CLOEXEC);
    long result;

    /* Negated to match the raw ioctl results, so callers see one error convention. */
    if (device < 0)
        return -errno;
    result = gazo_ioctl(device, GAZO_IOCTL_CONNECT, (unsigned long)&request);
    /* The connection is a descriptor of its own, so the device is closed whether or not the
       connect succeeded. */
    close(device);
    return (int)result;
}

long gazo_send(int connection, const void *input, gazo_u32 input_size, void *output, gazo_u32 output_size,
               gazo_u32 *bytes_returned)
{
    struct gazo_send_request request = {(gazo_u64)(unsigned long)input, input_size, 0,
                                        (gazo_u64)(unsigned long)output, output_size, 0};
    long result = gazo_ioctl(connection, GAZO_IOCTL_SEND, (unsigned long)&request);

    /* The field starts at 0, so a call that fails before the kernel writes it back reports 0. */
    if (bytes_returned)
        *bytes_returned = request.bytes_returned;
    return result;
}

long gazo_get_message(int connection, void *buffer, gazo_u32 size, gazo_u32 timeout_seconds,
                      gazo_u32 *delivered)
{
    struct gazo_get_request request = {(gazo_u64)(unsigned long)buffer, size, timeout_seconds};
    long result = gazo_ioctl(connection, GAZO_IOCTL_GET, (unsigned long)&request);

    /* Only these two results write a length back. After a time-out (-62) with a 64-byte buffer,
       size could still read 64, so 0 is reported instead. */
    if (delivered)
        *delivered = (result == 0 || result == -90) ? request.size : 0;
    return result;
}

long gazo_cancel(int connection)
{
    return gazo_ioctl(connection, GAZO_IOCTL_CANCEL, 0);
}

long gazo_dio_size(int dio, gazo_u64 *size)
{
    return gazo_ioctl(dio, GAZO_IOCTL_DIO_SIZE, (unsigned long)size);
}

long gazo_dio_basic_information(int dio, struct gazo_basic_information *info)
{
    return gazo_ioctl(dio, GAZO_IOCTL_DIO_BASIC_INFO, (unsigned long)info);
}

long gazo_process_pid(int process, gazo_u32 *pid)
{
    return gazo_ioctl(process, GAZO_IOCTL_PROCESS_PID, (unsigned long)pid);
}

long gazo_process_wait(int process, gazo_u32 timeout_seconds)
{
    /* The seconds travel as the argument itself, not through a pointer as in gazo_process_pid. */
    return gazo_ioctl(process, GAZO_IOCTL_PROCESS_WAIT, (unsigned long)timeout_seconds);
}
