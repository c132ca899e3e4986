/*
 * Carries messages from kernel senders to client readers, and client commands the other way, over
 * one connection. FltSendMessage offers a block from its own stack: a waiting reader takes it,
 * otherwise it queues; GetMessage takes the oldest queued block or sleeps on the reader list. The
 * connection's spin word guards both lists, the block states and the closed flag, while copies to
 * user memory run outside it with the block marked taken. Closing fails queued senders and cancels
 * waiting readers, and a sender's own reference keeps the connection valid until it returns.
 */
#include "PortConnection.h"

#include <new>

#include "ChannelWaits.h"
#include "FileOperations.h"
#include "client/gazo_client.h"
#include "kernel/KernelFields.h"
#include "kernel/Scheduler.h"
#include "runtime/BugCheck.h"
#include "runtime/CpuState.h"
#include "runtime/Exceptions.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"
#include "runtime/UserCopy.h"
#include "runtime/UserEntryBoundary.h"

namespace hobix {

namespace {

constexpr u64 kPendingMagic = 0x2143658798765432ull;
constexpr u64 kReaderMagic = 0x3254769887654321ull;
constexpr u32 kBugBlockMagic = 0x98765432;
constexpr u32 kBugBlockStillLinked = 0xBEEFDEAD;

// Changed only under the connection's lock once a block is offered. The usual path is queued,
// taken, delivered. A failed copy leads from taken back to queued, straight to another waiting
// reader, or to failed when the connection has closed meanwhile.
enum class MessageState : u8 {
    kQueued,     // on the pending list or about to be
    kTaken,      // a reader copies it; the sender must not return
    kDelivered,  // copied: the sender returns 0
    kFailed,     // the connection closed first
};

// On the sending thread's stack; a reader copies the data straight from the
// sender's buffer, so the sender stays until the block is delivered or failed.
struct PendingMessage {
    u64 magic = kPendingMagic;
    LIST_ENTRY link;
    void* task;
    MessageState state = MessageState::kQueued;
    // True exactly while the block is on the pending list, which lets the destructor catch a frame
    // that ends with its entry still linked.
    bool linked = false;
    u32 replyLength;
    u64 messageId;
    const void* data;
    u32 dataLength;
    ~PendingMessage() {
        if (linked) BugCheck(kBugBlockStillLinked, reinterpret_cast<u64>(this), 0);
    }
};

// On the reading thread's stack.
struct ReaderWait {
    u64 magic = kReaderMagic;
    LIST_ENTRY link;
    void* task;
    // Set by a sender that hands its block over directly. Whoever sets this or cancelled has
    // already unlinked the reader.
    PendingMessage* message = nullptr;
    bool cancelled = false;
    bool linked = false;
    ~ReaderWait() {
        if (linked) BugCheck(kBugBlockStillLinked, reinterpret_cast<u64>(this), 1);
    }
};

// Counts connections from just before their allocation until just after their memory is freed.
u32 gConnectionsAlive;

// Turns a list entry back into its block and checks the mark first, so a damaged list ends in
// BugCheck before its contents are used.
PendingMessage* PendingOf(LIST_ENTRY* entry) {
    PendingMessage* m = CONTAINING_RECORD(entry, PendingMessage, link);
    if (m->magic != kPendingMagic) BugCheck(kBugBlockMagic, reinterpret_cast<u64>(m), m->magic);
    return m;
}

ReaderWait* ReaderOf(LIST_ENTRY* entry) {
    ReaderWait* r = CONTAINING_RECORD(entry, ReaderWait, link);
    if (r->magic != kReaderMagic) BugCheck(kBugBlockMagic, reinterpret_cast<u64>(r), r->magic);
    return r;
}

void UnlinkPendingLocked(PendingMessage* m) {
    RemoveEntryList(&m->link);
    m->linked = false;
}

void UnlinkReaderLocked(ReaderWait* r) {
    RemoveEntryList(&r->link);
    r->linked = false;
}

// Gives a message to the first waiting reader, else queues it (at the head
// when it was handed out once already, so order is kept).
void OfferMessageLocked(PortConnection* c, PendingMessage* m, bool atHead) {
    if (c->closed) {
        // A sender waiting out a failed copy needs this wake-up. On a first offer the task is the
        // caller itself, which finds the state at its first check.
        m->state = MessageState::kFailed;
        WakeUpTask(m->task);
        return;
    }
    // Readers link themselves only when nothing is pending, and messages queue only when no reader
    // waits, so one of the two lists is always empty and a direct hand-over passes no older queued
    // message.
    if (!IsListEmpty(&c->readers)) {
        ReaderWait* r = ReaderOf(c->readers.Flink);
        UnlinkReaderLocked(r);
        m->state = MessageState::kTaken;
        // The block is on no list while taken; this pointer is the reader's only way to it.
        r->message = m;
        WakeUpTask(r->task);
        return;
    }
    m->state = MessageState::kQueued;
    if (atHead)
        InsertHeadList(&c->pending, &m->link);
    else
        InsertTailList(&c->pending, &m->link);
    m->linked = true;
    // A sender that waited for a reader's copy resumes its own time-out.
    if (atHead) WakeUpTask(m->task);
}

// Closes the connection: every waiting reader is cancelled, every queued
// sender fails at once.
void CloseLocked(PortConnection* c) {
    // Taken blocks are on neither list and are left alone: their reader still delivers them, or
    // offers them again and meets this flag. A second close finds both lists empty and changes
    // nothing.
    c->closed = true;
    while (!IsListEmpty(&c->readers)) {
        ReaderWait* r = ReaderOf(c->readers.Flink);
        UnlinkReaderLocked(r);
        r->cancelled = true;
        WakeUpTask(r->task);
    }
    while (!IsListEmpty(&c->pending)) {
        PendingMessage* m = PendingOf(c->pending.Flink);
        UnlinkPendingLocked(m);
        m->state = MessageState::kFailed;
        WakeUpTask(m->task);
    }
}

class ScopedBlock {
public:
    // Size 0 allocates nothing and leaves a null pointer, which is not treated as a failure.
    explicit ScopedBlock(u64 size, bool zeroed) : block_(size ? (zeroed ? MemAllocZeroed(size) : MemAlloc(size)) : nullptr) {
        if (size && !block_) throw std::bad_alloc();
    }
    ~ScopedBlock() { MemFree(block_); }
    void* Get() const { return block_; }

private:
    void* block_;
};

void* UserPointer(u64 value) { return reinterpret_cast<void*>(static_cast<uptr>(value)); }

long SendCommand(PortConnection* c, unsigned long argument) {
    // A connection without a message callback refuses the command before any user memory is read.
    if (!c->messageNotify) return -19;
    gazo_send_request request;
    CopyFromUserMemoryOrThrow(&request, UserPointer(argument), sizeof(request));
    // Nothing a client sends makes the kernel allocate without a bound.
    if (request.input_size > GAZO_MAX_SEND_INPUT_SIZE || request.output_size > GAZO_MAX_SEND_OUTPUT_SIZE) return -22;
    ScopedBlock input(request.input_size, true);
    if (request.input_size) CopyFromUserMemoryOrThrow(input.Get(), UserPointer(request.input), request.input_size);
    // Zeroed because the callback reports its own length: bytes it counts but does not fill reach
    // the client as zeros.
    ScopedBlock output(request.output_size, true);
    u32 returned = 0;
    const NTSTATUS status =
        c->messageNotify(c->cookie, input.Get(), request.input_size, output.Get(), request.output_size, &returned);
    // Output goes back only for a non-negative status, and never more than the client's buffer
    // holds: with output_size 16 and returned 40, 16 bytes are copied.
    if (status >= 0) {
        const u32 copy = returned < request.output_size ? returned : request.output_size;
        if (copy) CopyToUserMemoryOrThrow(UserPointer(request.output), output.Get(), copy);
    }
    // Written for failures too and without the cap, so in that example the client reads 40 and can
    // tell that its buffer was short.
    CopyToUserMemoryOrThrow(static_cast<u8*>(UserPointer(argument)) + __builtin_offsetof(gazo_send_request, bytes_returned),
                            &returned, sizeof(returned));
    return static_cast<long>(status);
}

// Copies a taken message to the reader; false leaves the reader's buffer
// incomplete and the message to be offered again.
long CopyMessageOut(const PendingMessage* m, const gazo_get_request& request, unsigned long argument) {
    // The length counts header and body together, so a reader must allow for the header on top of
    // the largest body it expects.
    const u32 delivered = static_cast<u32>(sizeof(gazo_message_header)) + m->dataLength;
    u8* size = static_cast<u8*>(UserPointer(argument)) + __builtin_offsetof(gazo_get_request, size);
    if (request.size < delivered) {
        // Never written beyond the reader's size: the length needed goes back
        // and the message waits for a larger read.
        if (CopyToUserMemory(size, &delivered, sizeof(delivered))) return kErrUserCopy;
        return -90;
    }
    const gazo_message_header header = {m->replyLength, 0, m->messageId};
    u8* buffer = static_cast<u8*>(UserPointer(request.buffer));
    // These copies return an error and do not throw: an exception here would skip the step in
    // GetMessage that settles the block, and its sender would sleep on in the taken state.
    if (CopyToUserMemory(buffer, &header, sizeof(header))) return kErrUserCopy;
    if (m->dataLength && CopyToUserMemory(buffer + sizeof(header), m->data, m->dataLength)) return kErrUserCopy;
    // Written last on success, after the header and body are in place.
    if (CopyToUserMemory(size, &delivered, sizeof(delivered))) return kErrUserCopy;
    return 0;
}

long GetMessage(PortConnection* c, unsigned long argument) {
    gazo_get_request request;
    CopyFromUserMemoryOrThrow(&request, UserPointer(argument), sizeof(request));
    // Converted once; the loop below then counts down what is left, so wake-ups without a result
    // do not extend the wait.
    long remaining = WaitUnitsToTicks(request.timeout);
    ReaderWait wait;
    wait.task = CurrentTask();
    {
        SpinWordGuard guard(&c->lock);
        // Queued messages come before a remembered cancel, which stays counted for a later call
        // that finds the queue empty.
        if (!IsListEmpty(&c->pending)) {
            PendingMessage* m = PendingOf(c->pending.Flink);
            UnlinkPendingLocked(m);
            m->state = MessageState::kTaken;
            wait.message = m;
        } else if (c->closed) {
            return -4;
        } else if (c->cancelCount > 0) {
            // Uses up one cancel that came while no reader was waiting.
            --c->cancelCount;
            return -4;
        } else {
            // Linked in the same hold of the lock that found the queue empty, so no message can be
            // queued unseen in between.
            InsertTailList(&c->readers, &wait.link);
            wait.linked = true;
        }
    }
    if (!wait.message) {
        for (;;) {
            {
                SpinWordGuard guard(&c->lock);
                // Looked at before the time-out: a block handed over on the last tick is already
                // marked taken, and leaving without it would strand its sender.
                if (wait.message || wait.cancelled) break;
                const bool killed = HobixFatalSignalPending(CurrentTask());
                if (remaining == 0 || killed) {
                    // Neither field is set, so the record is still linked and must come off the
                    // list before this frame ends.
                    UnlinkReaderLocked(&wait);
                    if (remaining == 0) return -62;
                    LogError("fltmgr: ", "Waiting for message had been interrupted (0x%llx) on thread %lu.%lu\n",
                             static_cast<u64>(remaining), static_cast<unsigned long>(task::Tgid(wait.task)),
                             static_cast<unsigned long>(task::Pid(wait.task)));
                    return -4;
                }
                // Set under the lock, before sleeping. A sender that hands over a block after the
                // lock is dropped makes the task runnable again, so the wake-up is not lost.
                SetCurrentTaskState(KillableSleepState());
            }
            remaining = ScheduleTimeout(remaining);
        }
        SetCurrentTaskState(0);
        // A cancel that coincides with the end of the time-out is reported as the time-out.
        if (wait.cancelled) return remaining ? -4 : -62;
    }
    // Nobody else can change the pointer now, and the taken state keeps the sender's stack in
    // place while the copy runs without the lock.
    PendingMessage* m = wait.message;
    // A reader that is being killed never consumes a message: it goes back
    // for the next reader.
    long result = HobixFatalSignalPending(CurrentTask()) ? -4 : CopyMessageOut(m, request, argument);
    SpinWordGuard guard(&c->lock);
    if (result == 0) {
        // Once the lock is free the sender may return and its block is gone, so the wake-up, which
        // reads m->task, has to come before that.
        m->state = MessageState::kDelivered;
        WakeUpTask(m->task);
    } else {
        // Any failure, a buffer that is too small included, returns the message to the front, and
        // the next get sees the same message with the same id.
        OfferMessageLocked(c, m, true);
    }
    return result;
}

// Cancels one reader, the one that has waited longest, and returns 0.
long CancelReader(PortConnection* c) {
    SpinWordGuard guard(&c->lock);
    if (!IsListEmpty(&c->readers)) {
        ReaderWait* r = ReaderOf(c->readers.Flink);
        UnlinkReaderLocked(r);
        r->cancelled = true;
        WakeUpTask(r->task);
        return 0;
    }
    // With no reader waiting the cancel is remembered, and -6 tells the caller so. Two such
    // cancels make the next two gets that find no message return -4 at once.
    if (!c->closed) ++c->cancelCount;
    return -6;
}

FileOperationsRecord gConnectionFileOperations(FileOperationHandlers{
    nullptr, nullptr, reinterpret_cast<void*>(&PortConnectionIoctl), reinterpret_cast<void*>(&FileOpenNothing),
    reinterpret_cast<void*>(&PortConnectionFileRelease)});

}  // namespace

const void* PortConnectionFileOperations() { return gConnectionFileOperations.Get(); }

PortConnection* PortConnectionCreate(bool* limited) {
    *limited = false;
    // Counts first and compares afterwards, so two threads creating at once cannot both take the
    // last place. The limited flag tells this refusal from a failed allocation, which also returns
    // nullptr.
    if (__atomic_add_fetch(&gConnectionsAlive, 1, __ATOMIC_RELAXED) > GAZO_MAX_CONNECTIONS) {
        __atomic_sub_fetch(&gConnectionsAlive, 1, __ATOMIC_RELAXED);
        *limited = true;
        return nullptr;
    }
    auto* c = static_cast<PortConnection*>(MemAllocZeroed(sizeof(PortConnection)));
    if (!c) {
        __atomic_sub_fetch(&gConnectionsAlive, 1, __ATOMIC_RELAXED);
        return nullptr;
    }
    // The creator's reference, dropped by PortConnectionRelease. The remaining fields start at
    // zero, which also means a free lock and no callbacks.
    c->referenceCount = 1;
    c->nextMessageId = kFirstMessageId;
    InitializeListHead(&c->pending);
    InitializeListHead(&c->readers);
    return c;
}

// Only for callers that know the connection is still referenced; it cannot revive one whose count
// has reached 0.
void PortConnectionReference(PortConnection* c) { __atomic_add_fetch(&c->referenceCount, 1, __ATOMIC_RELAXED); }

void PortConnectionDereference(PortConnection* c) {
    // Release order publishes each holder's last writes and acquire order lets the final holder
    // see them before it frees the memory.
    if (__atomic_sub_fetch(&c->referenceCount, 1, __ATOMIC_ACQ_REL) != 0) return;
    MemFree(c);
    __atomic_sub_fetch(&gConnectionsAlive, 1, __ATOMIC_RELAXED);
}

void PortConnectionRelease(PortConnection* c) {
    {
        SpinWordGuard guard(&c->lock);
        // Closed before the callback runs, so no new message can be queued by then. The callback
        // is called without the spin word, and the reference goes last because the cookie is read
        // from the connection.
        CloseLocked(c);
    }
    if (c->disconnectNotify) c->disconnectNotify(c->cookie);
    PortConnectionDereference(c);
}

int PortConnectionFileRelease(void*, void* file) {
    auto* c = static_cast<PortConnection*>(FilePrivateData(file));
    // The file may have no connection attached; closing it then does nothing.
    if (c) PortConnectionRelease(c);
    return 0;
}

long PortConnectionIoctl(void* file, unsigned int command, unsigned long argument) {
    auto* c = static_cast<PortConnection*>(FilePrivateData(file));
    if (!c) return -22;
    // The send and get paths throw on failed user copies of the request and on failed allocations,
    // so the whole dispatch runs inside the boundary.
    return UserEntryBoundary("afile: ", "Ioctl", [&]() -> long {
        switch (command) {
        case GAZO_IOCTL_SEND:
            return SendCommand(c, argument);
        case GAZO_IOCTL_GET:
            return GetMessage(c, argument);
        case GAZO_IOCTL_CANCEL:
            return CancelReader(c);
        default:
            return -22;
        }
    });
}

void PortConnectionQueueDepths(PortConnection* c, u32* readers, u32* pending) {
    // One hold of the lock covers both counts, so they describe the same moment.
    SpinWordGuard guard(&c->lock);
    *readers = ListLength(&c->readers);
    *pending = ListLength(&c->pending);
}

u32 PortConnectionsAlive() { return __atomic_load_n(&gConnectionsAlive, __ATOMIC_RELAXED); }

}  // namespace hobix

using hobix::PortConnection;

NTSTATUS FltSendMessage(void*, PortConnection** clientPort, void* buffer, u32 length, void* replyBuffer,
                        u32* replyLength, s64* timeout) {
    using namespace hobix;
    if (!clientPort || !*clientPort) return STATUS_INVALID_PARAMETER;
    PortConnection* c = *clientPort;
    // Its own conversion, as this time-out is not in the seconds that GetMessage receives.
    long remaining = RelativeTimeoutToTicks(timeout);
    PendingMessage m;
    m.task = CurrentTask();
    // The reader is told 0 when either the reply buffer or its length is missing.
    m.replyLength = (replyBuffer && replyLength) ? *replyLength : 0;
    m.data = buffer;
    m.dataLength = length;
    // The client may close its file while this thread sleeps; without this reference the lock used
    // in the loop could already be freed.
    PortConnectionReference(c);
    NTSTATUS status = 0;
    {
        SpinWordGuard guard(&c->lock);
        // Numbered under the lock, so ids follow the order of the queue.
        m.messageId = c->nextMessageId++;
        OfferMessageLocked(c, &m, false);
    }
    // Each pass reads the state under the lock and sets the sleep state before letting go, so a
    // change made in between ends the sleep at once.
    for (;;) {
        bool taken;
        {
            SpinWordGuard guard(&c->lock);
            if (m.state == MessageState::kDelivered) break;
            if (m.state == MessageState::kFailed) {
                status = STATUS_PORT_DISCONNECTED;
                break;
            }
            taken = m.state == MessageState::kTaken;
            if (taken) {
                // A reader copies from this stack: wait for it whatever happens.
                SetCurrentTaskState(PrepareSleepState(IdleSleepState()));
            } else {
                const bool killed = HobixFatalSignalPending(CurrentTask());
                // Time-out and fatal signals count only in the queued state. A block that is taken
                // is being read by another thread, and returning would pull the stack from under
                // it.
                if (remaining == 0 || killed) {
                    // Queued also means linked here, as both change under the same lock. After
                    // this no reader can find the block.
                    UnlinkPendingLocked(&m);
                    if (remaining == 0) {
                        status = STATUS_TIMEOUT;
                    } else {
                        LogError("fltmgr: ",
                                 "Waiting for send message had been interrupted (0x%llx) on thread %lu.%lu\n",
                                 static_cast<u64>(remaining), static_cast<unsigned long>(task::Tgid(m.task)),
                                 static_cast<unsigned long>(task::Pid(m.task)));
                        status = STATUS_PORT_DISCONNECTED;
                    }
                    break;
                }
                SetCurrentTaskState(KillableSleepState());
            }
        }
        // Only the time spent queued counts against the time-out.
        if (taken)
            ScheduleTimeout(kWaitForever);
        else
            remaining = ScheduleTimeout(remaining);
    }
    SetCurrentTaskState(0);
    // May free the connection, so it comes after the last use of the lock.
    PortConnectionDereference(c);
    return status;
}

// Closes the connection and clears the caller's pointer but drops no reference. Senders inside
// FltSendMessage fail or finish their copy, and a second call with the cleared pointer returns at
// once.
void FltCloseClientPort(void*, PortConnection** clientPort) {
    if (!clientPort || !*clientPort) return;
    {
        hobix::SpinWordGuard guard(&(*clientPort)->lock);
        hobix::CloseLocked(*clientPort);
    }
    *clientPort = nullptr;
}
