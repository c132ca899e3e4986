// The user-space channels in the kernel: a test communication port
// ("\GazoTestComm", /dev/GazoTestComm) whose message callback lets the VM
// test programs drive kernel senders, close their connection from the
// driver's side, open files for direct reading and make process files. The
// exits of whole processes reach the process-exit wait map through the same
// entry the process tracker's exit hook calls, from a test hook on the exit
// path (acct_process runs once per process, after its last thread dropped
// the thread group's live count).
#include <new>

#include "KernelTest.h"
#include "KernelThreads.h"
#include "TestPortProtocol.h"
#include "fltmgr/channels/DioFile.h"
#include "fltmgr/channels/PortDevice.h"
#include "fltmgr/channels/ProcessExitWaitMap.h"
#include "fltmgr/channels/ProcessFile.h"
#include "hooks/CallOriginal.h"
#include "hooks/FtraceHook.h"
#include "hooks/HookBoundary.h"
#include "hooks/HookHandler.h"
#include "hooks/LivePatchHelper.h"
#include "kernel/KernelFields.h"
#include "kernel/Scheduler.h"
#include "runtime/CpuState.h"
#include "runtime/Exceptions.h"
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"
#include "services/TaskLookup.h"

extern "C" void* gazo_test_open_for_reading(void* task, const char* name, int nonotify);

namespace {

using hobix::PortConnection;

hobix::PortDevice* gPort;
u32 gConnects;
u32 gDisconnects;
u32 gLastContextSize;
u32 gLastContextNull;

// One batch of kernel senders at a time.
struct SendJob {
    // Null when no batch is held; JobDone and EndJob go by this.
    ktest::ThreadGroup* group;
    PortConnection* connection;  // referenced while the job lives
    u32 threads;
    u64 perThread;
    // Zero makes Sender pass a null timeout pointer instead of a pointer to this value.
    s64 timeout;
    u32 finished;
    u32 delivered, timedOut, disconnected, other;
    u32 otherStatus;
    bool roundTrips;  // each delivered message waits for a TP_REPLY
    // The sender to wake on TP_REPLY, published by the thread itself before its first message.
    void* roundTripTask;
    u64 replies;
};
SendJob gJob;

// Thread routine of a batch: sends perThread messages and files each status under exactly one of
// four counters, so after a full run they add up to threads times perThread.
void Sender(void* context, u32 index) {
    auto* job = static_cast<SendJob*>(context);
    if (job->roundTrips) __atomic_store_n(&job->roundTripTask, hobix::CurrentTask(), __ATOMIC_RELEASE);
    for (u64 i = 0; i < job->perThread; ++i) {
        tp_message message = {index, static_cast<u32>(i), TP_MESSAGE_MAGIC};
        u8 reply[8];
        u32 replyLength = sizeof(reply);
        // The timeout and the port are passed by address, so each message uses fresh local copies
        // and the shared job stays unchanged.
        s64 timeout = job->timeout;
        PortConnection* port = job->connection;
        const NTSTATUS status =
            FltSendMessage(nullptr, &port, &message, sizeof(message), reply, &replyLength, job->timeout ? &timeout : nullptr);
        if (status == 0 && job->roundTrips) {
            // The answer comes back as a command, as verdicts do.
            for (;;) {
                // The sleep state is set before the counter is read. A reply landing between the
                // two makes the thread runnable again, so the unbounded wait below cannot miss it.
                hobix::SetCurrentTaskState(hobix::IdleSleepState());
                // Message i is answered once more than i replies have come: the first, i = 0,
                // needs one. This count works for a single sender only, which StartSends enforces.
                if (__atomic_load_n(&job->replies, __ATOMIC_ACQUIRE) > i) break;
                hobix::ScheduleTimeout(0x7FFFFFFFFFFFFFFFL);
            }
            // The loop is left with the sleep state still set, so it must go back to running here.
            hobix::SetCurrentTaskState(0);
        }
        if (status == 0)
            __atomic_add_fetch(&job->delivered, 1, __ATOMIC_RELAXED);
        else if (status == STATUS_TIMEOUT)
            __atomic_add_fetch(&job->timedOut, 1, __ATOMIC_RELAXED);
        else if (status == STATUS_PORT_DISCONNECTED)
            __atomic_add_fetch(&job->disconnected, 1, __ATOMIC_RELAXED);
        else {
            __atomic_add_fetch(&job->other, 1, __ATOMIC_RELAXED);
            job->otherStatus = static_cast<u32>(status);
        }
        // Gives the processor away after every 256th message, at i = 255, 511 and so on.
        if ((i & 255) == 255) ktest::Yield();
    }
    // The release makes the counters above visible to whoever sees this thread finished through
    // JobDone's acquire load.
    __atomic_add_fetch(&job->finished, 1, __ATOMIC_RELEASE);
}

bool JobDone() { return !gJob.group || __atomic_load_n(&gJob.finished, __ATOMIC_ACQUIRE) == gJob.threads; }

// Called once JobDone holds, so Join has only idling threads to stop. The order matters: the
// threads use the group and the connection, so both are given up after the join. The result
// counters stay in gJob.
void EndJob() {
    if (!gJob.group) return;
    gJob.group->Join(60000);
    delete gJob.group;
    gJob.group = nullptr;
    hobix::PortConnectionDereference(gJob.connection);
    gJob.connection = nullptr;
}

// Starts a batch unless one is still sending. A finished batch nobody collected is ended here, and
// its results are lost when gJob is reset.
NTSTATUS StartSends(PortConnection* connection, const tp_command& command, bool roundTrips) {
    if (!JobDone()) return static_cast<NTSTATUS>(0xC00000AE);  // busy
    EndJob();
    if (command.arg0 == 0 || command.arg0 > ktest::ThreadGroup::kMaxThreads) return STATUS_INVALID_PARAMETER;
    gJob = SendJob{};
    gJob.threads = command.arg0;
    gJob.perThread = command.arg1;
    gJob.timeout = static_cast<s64>(command.arg2);
    gJob.connection = connection;
    gJob.roundTrips = roundTrips;
    // Refused before the reference is taken and while group is null, so EndJob has nothing to give
    // back for this job.
    if (roundTrips && gJob.threads != 1) return STATUS_INVALID_PARAMETER;
    // The senders outlive the message callback that started them, so the job holds its own
    // reference until EndJob.
    hobix::PortConnectionReference(connection);
    gJob.group = new ktest::ThreadGroup;
    const u32 started = gJob.group->Start(gJob.threads, Sender, &gJob);
    if (started != gJob.threads) {
        // Lowered to what really runs, or JobDone would never hold: with 8 asked for and 5
        // started, finished stops at 5. The batch is then collected like any other.
        gJob.threads = started;
        return STATUS_UNSUCCESSFUL;
    }
    return 0;
}

// Waits up to arg0 milliseconds. If the batch is still running, the reply has finished = 0 and the
// counts so far, and the job is kept so the command can be repeated; otherwise the batch is ended
// here.
NTSTATUS JoinSends(const tp_command& command, void* output, u32 outputSize, u32* returned) {
    if (outputSize < sizeof(tp_send_results)) return static_cast<NTSTATUS>(0xC0000023);
    const u64 deadline = ktest::NowMs() + command.arg0;
    while (!JobDone() && ktest::NowMs() < deadline) ktest::SleepMs(2);
    tp_send_results results = {};
    // Read before the counters: once this says finished, the values loaded below are final.
    results.finished = JobDone() ? 1 : 0;
    results.delivered = __atomic_load_n(&gJob.delivered, __ATOMIC_RELAXED);
    results.timed_out = __atomic_load_n(&gJob.timedOut, __ATOMIC_RELAXED);
    results.disconnected = __atomic_load_n(&gJob.disconnected, __ATOMIC_RELAXED);
    results.other = __atomic_load_n(&gJob.other, __ATOMIC_RELAXED);
    results.other_status = gJob.otherStatus;
    if (results.finished) EndJob();
    __builtin_memcpy(output, &results, sizeof(results));
    *returned = sizeof(results);
    return 0;
}

NTSTATUS Stats(PortConnection* connection, void* output, u32 outputSize, u32* returned) {
    if (outputSize < sizeof(tp_stats)) return static_cast<NTSTATUS>(0xC0000023);
    tp_stats stats = {};
    stats.connects = gConnects;
    stats.disconnects = gDisconnects;
    stats.connections_alive = hobix::PortConnectionsAlive();
    hobix::PortConnectionQueueDepths(connection, &stats.readers_waiting, &stats.messages_pending);
    stats.last_context_size = gLastContextSize;
    stats.last_context_null = gLastContextNull;
    stats.exit_entries = hobix::gProcessExitWaitMap.EntryCount();
    __builtin_memcpy(output, &stats, sizeof(stats));
    *returned = sizeof(stats);
    return 0;
}

// A negative fd is an error number and goes back as the status, so -12 arrives as 0xFFFFFFF4;
// otherwise the descriptor is returned as four bytes of output.
NTSTATUS ReturnDescriptor(s64 fd, void* output, u32 outputSize, u32* returned) {
    if (fd < 0) return static_cast<NTSTATUS>(fd);
    if (outputSize < 4) return static_cast<NTSTATUS>(0xC0000023);
    const u32 value = static_cast<u32>(fd);
    __builtin_memcpy(output, &value, sizeof(value));
    *returned = sizeof(value);
    return 0;
}

NTSTATUS OpenDio(tp_command& command, void* output, u32 outputSize, u32* returned) {
    // The text comes from the client and may lack a terminator; the command is OnMessage's own
    // copy, so it can be written to.
    command.text[sizeof(command.text) - 1] = '\0';
    void* file = gazo_test_open_for_reading(hobix::CurrentTask(), command.text, command.arg0 ? 1 : 0);
    // An error pointer is narrowed to its negative error number; a null file is reported as -2.
    if (hobix::IsErrorOrNull(file)) return file ? static_cast<NTSTATUS>(reinterpret_cast<uptr>(file)) : -2;
    const int fd = hobix::CreateDioFile(file, 0x1C1000);
    // For this result the file reference is dropped here; after any other result this function
    // does not touch the file again.
    if (fd == -12) {
        typedef void (*FputFn)(void*);
        hobix::KernelFn<FputFn>(hobix::kKFput)(file);
    }
    return ReturnDescriptor(fd, output, outputSize, returned);
}

NTSTATUS MakeProcessFile(const tp_command& command, void* output, u32 outputSize, u32* returned) {
    void* task = ktest::ReferenceTaskByPid(command.arg0);
    if (!task) return STATUS_OBJECT_NAME_NOT_FOUND;
    u64 fd = 0;
    const NTSTATUS status = hobix::CreateProcessFile(task, &fd);
    // The task reference is needed only during the call above and is dropped before the status is
    // looked at, so success and failure both release it.
    HobixPutTaskStruct(task);
    if (status != 0) return status;
    return ReturnDescriptor(static_cast<s64>(fd), output, outputSize, returned);
}

// Accepts a connection unless its context starts with TP_REFUSE_MAGIC; the second word is then the
// status to refuse with. A context shorter than eight bytes is not examined. The client port
// becomes the cookie, from which OnMessage gets its connection.
NTSTATUS OnConnect(void* clientPort, void*, void* context, u32 size, void** cookie) {
    __atomic_add_fetch(&gConnects, 1, __ATOMIC_RELAXED);
    gLastContextSize = size;
    gLastContextNull = context == nullptr;
    u32 words[2];
    if (context && size >= sizeof(words)) {
        __builtin_memcpy(words, context, sizeof(words));
        if (words[0] == TP_REFUSE_MAGIC) return static_cast<NTSTATUS>(words[1]);
    }
    *cookie = clientPort;
    return 0;
}

void OnDisconnect(void*) { __atomic_add_fetch(&gDisconnects, 1, __ATOMIC_RELAXED); }

NTSTATUS OnMessage(void* cookie, void* input, u32 inputSize, void* output, u32 outputSize, u32* returned) {
    auto* connection = static_cast<PortConnection*>(cookie);
    tp_command command = {};
    if (!input || inputSize < sizeof(u32)) return STATUS_INVALID_PARAMETER;
    // A short input leaves the remaining fields zero, so four bytes are enough for a command that
    // has only a code; a longer one is cut to the structure.
    __builtin_memcpy(&command, input, inputSize < sizeof(command) ? inputSize : sizeof(command));
    switch (command.code) {
    case TP_ECHO:
        __builtin_memcpy(output, input, inputSize < outputSize ? inputSize : outputSize);
        *returned = inputSize;
        return 0;
    case TP_REPORT_BYTES:
        // The fill and the reported count are independent: with 16 bytes of output and arg0 = 100,
        // 16 are filled and 100 reported.
        if (output) __builtin_memset(output, 0xA5, outputSize);
        *returned = command.arg0;
        return 0;
    case TP_STATUS:
        return static_cast<NTSTATUS>(command.arg0);
    case TP_START_SENDS:
        return StartSends(connection, command, false);
    case TP_START_ROUND_TRIPS:
        return StartSends(connection, command, true);
    case TP_REPLY: {
        // Counted before the wake-up, so the woken sender finds its reply when it tests the
        // counter again.
        __atomic_add_fetch(&gJob.replies, 1, __ATOMIC_RELEASE);
        void* task = __atomic_load_n(&gJob.roundTripTask, __ATOMIC_ACQUIRE);
        if (task) hobix::WakeUpTask(task);
        return 0;
    }
    case TP_JOIN_SENDS:
        return JoinSends(command, output, outputSize, returned);
    case TP_CLOSE_PORT: {
        PortConnection* port = connection;
        // Works on a local copy of the pointer, and the close counts as successful only if that
        // copy comes back null.
        FltCloseClientPort(nullptr, &port);
        return port == nullptr ? 0 : STATUS_UNSUCCESSFUL;
    }
    case TP_STATS:
        return Stats(connection, output, outputSize, returned);
    case TP_OPEN_DIO:
        return OpenDio(command, output, outputSize, returned);
    case TP_PROCESS_FILE:
        return MakeProcessFile(command, output, outputSize, returned);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// --- the exit seam ------------------------------------------------------------
hobix::HookHolder gExitHolder;

// Runs in the exiting task, so the current task names the process. The original goes first, then
// the wait map is told the thread group id.
void ReportProcessExit() noexcept {
    hobix::HookBoundary<void>(gExitHolder, [](auto& original) {
        original();
        const s32 tgid = hobix::task::Tgid(hobix::CurrentTask());
        hobix::ProcessExitWaitMap::NotifyExit(&hobix::gProcessExitWaitMap, &tgid);
    });
}
using ExitHandler = hobix::HookHandler<gExitHolder, ReportProcessExit>;
constexpr const char* kExitHookTarget = "acct_process";

void Load(ktest::Report& report) {
    char name[] = "\\GazoTestComm";
    // Length leaves out the terminator and MaximumLength includes it: 13 and 14 for this name.
    STRING objectName = {static_cast<u16>(sizeof(name) - 1), static_cast<u16>(sizeof(name)), name};
    OBJECT_ATTRIBUTES attributes = {sizeof(OBJECT_ATTRIBUTES), nullptr, &objectName, 0, nullptr, nullptr};
    const NTSTATUS status = FltCreateCommunicationPort(nullptr, &gPort, &attributes, nullptr, OnConnect,
                                                       OnDisconnect, OnMessage, 1);
    report.Check(status == 0 && gPort, "port_created", "status 0x%08x", static_cast<u32>(status));

    const uptr target = hobix::LookupKernelSymbol(kExitHookTarget);
    // Without the target there is nothing to hook, but the port already exists and its commands
    // still work.
    if (!report.Check(target != 0, "exit_hook_target", "%s not found", kExitHookTarget)) return;
    hobix::AttachManagedHook(kExitHookTarget, &gExitHolder);
    try {
        hobix::FtraceHook::Install(&gExitHolder.hook, reinterpret_cast<void*>(target), ExitHandler::Entries(),
                                   kExitHookTarget, &gExitHolder.callOriginal, 0, nullptr);
        // Set only once Install has returned without throwing, so Unload does not stop a hook that
        // never went in.
        gExitHolder.installed = 1;
        report.Check(true, "exit_hook_installed");
    } catch (const hobix::GazoException& e) {
        report.Check(false, "exit_hook_installed", "%s (%d)", e.what(), e.code());
    }
}

// Takes the hook out first, then ends the batch and closes the port. The leftover checks come last
// because the batch's own reference would keep a connection alive.
void Unload(ktest::Report& report) {
    if (gExitHolder.installed) hobix::StopHook(&gExitHolder);
    hobix::DetachManagedHook(&gExitHolder);
    const bool sendersDone = JobDone();
    report.Check(sendersDone, "no_sender_left", "%u of %u senders still inside", gJob.finished, gJob.threads);
    if (sendersDone) EndJob();
    if (gPort) FltCloseCommunicationPort(gPort);
    gPort = nullptr;
    report.Check(hobix::PortConnectionsAlive() == 0, "no_connection_left", "%u alive", hobix::PortConnectionsAlive());
    report.Check(hobix::gProcessExitWaitMap.EntryCount() == 0, "no_exit_entry_left", "%u entries",
                 hobix::gProcessExitWaitMap.EntryCount());
}

}  // namespace

GAZO_KTEST_SUITE("channels", Load, Unload);
