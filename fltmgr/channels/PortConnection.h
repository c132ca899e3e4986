// One client connection of a communication port, behind a "[vorn]" file: the
// client sends commands to the driver's message callback and reads the
// messages that the driver sends (events waiting for a verdict).
#pragma once
#include "kernel/ListEntry.h"
#include "runtime/NtStatus.h"
#include "runtime/Types.h"

namespace hobix {

typedef NTSTATUS (*PortConnectNotify)(void* clientPort, void* serverCookie, void* context, u32 contextSize,
                                      void** connectionCookie);
typedef void (*PortDisconnectNotify)(void* connectionCookie);
typedef NTSTATUS (*PortMessageNotify)(void* connectionCookie, void* input, u32 inputSize, void* output,
                                      u32 outputSize, u32* returnedSize);


struct PortConnection {
    u32 referenceCount;  // one for the file, one per sender inside
    u64 nextMessageId;
    void* cookie;
    PortDisconnectNotify disconnectNotify;
    PortMessageNotify messageNotify;
    s32 cancelCount;  // cancels that found no reader
    bool closed;      // by the driver or by the file's release
    u32 lock;         // spin word, interrupts off; guards the fields above it and the lists
    LIST_ENTRY pending;  // PendingMessage, in the order sent
    LIST_ENTRY readers;  // ReaderWait, in the order they queued
};

constexpr u64 kFirstMessageId = 10001;

// Allocates a connection (reference 1, the file's); NULL without memory.
// Counts against the module-wide limit: NULL with *limited set when reached.
PortConnection* PortConnectionCreate(bool* limited);
void PortConnectionReference(PortConnection* connection);
// The last reference frees the connection; it never calls the driver.
void PortConnectionDereference(PortConnection* connection);

// The connection file's end: closes the connection, fails waiting senders,
// calls the disconnect callback and drops the file's reference. Process context.
void PortConnectionRelease(PortConnection* connection);

// The file operations of connection files (unlocked_ioctl and release).
long PortConnectionIoctl(void* file, unsigned int command, unsigned long argument);
int PortConnectionFileRelease(void* inode, void* file);
const void* PortConnectionFileOperations();

// Counts for the tests: readers waiting and messages queued.
void PortConnectionQueueDepths(PortConnection* connection, u32* readers, u32* pending);
// Connections alive module-wide.
u32 PortConnectionsAlive();

}  // namespace hobix

// Driver side, with the filter manager's signatures.
//
// FltSendMessage: process context, may sleep; takes the connection's spin
// lock. Timeout: NULL no limit, negative relative in 100-ns units, zero or
// positive does not wait. 0 once a reader has copied the message; 0x102 timed
// out; 0xC000004B the connection is closed or the sender was killed;
// 0xC000000D no connection. The reply buffer is never written (replies come
// back as commands).
NTSTATUS FltSendMessage(void* filter, hobix::PortConnection** clientPort, void* buffer, u32 length,
                        void* replyBuffer, u32* replyLength, s64* timeout);
// Closes the connection for the driver: readers get -4 from now on, waiting
// and later senders fail with 0xC000004B; *clientPort := NULL. Any context
// that may take a spin lock with interrupts off.
void FltCloseClientPort(void* filter, hobix::PortConnection** clientPort);
