/*
 * Publishes a driver's communication port as a misc device and turns a client's connect ioctl into
 * a connection descriptor. FltCreateCommunicationPort fills a PortDevice and registers the
 * miscdevice at its tail; an ioctl steps back from that miscdevice to the port. Connect then
 * checks the caller, copies the client's context, runs the driver's connect callback and puts the
 * new PortConnection, with its own copies of the callbacks, behind a "[vorn]" file.
 */
#include "PortDevice.h"

#include <exception>
#include <new>

#include "FileOperations.h"
#include "client/gazo_client.h"
#include "kernel/KernelFields.h"
#include "kernel/PathServices.h"
#include "kernel/ProcessQueries.h"
#include "runtime/CpuState.h"
#include "runtime/Exceptions.h"
#include "runtime/Imports.h"
#include "runtime/KernelWrappers.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"
#include "runtime/UserCopy.h"
#include "runtime/UserEntryBoundary.h"

namespace hobix {

namespace {

constexpr int kMiscDynamicMinor = 255;
constexpr int kOpenReadWrite = 02;
constexpr int kOpenCloseOnExec = 02000000;

typedef int (*MiscRegisterFn)(void* misc);
typedef void (*MiscDeregisterFn)(void* misc);
typedef int (*AnonInodeGetfdFn)(const char* name, const void* fops, void* priv, int flags);
typedef void (*FputFn)(void* file);

FileOperationsRecord gDeviceFileOperations(FileOperationHandlers{
    nullptr, nullptr, reinterpret_cast<void*>(&PortDeviceIoctl), reinterpret_cast<void*>(&FileOpenNothing), nullptr});

// misc_open leaves the address of the miscdevice in the file's private data, so the port is found
// by stepping back over the fields ahead of misc. A block without the magic gives NULL, which the
// ioctl reports as -14.
PortDevice* PortOfFile(void* file) {
    void* misc = FilePrivateData(file);
    if (!misc) {
        LogError("cdev: ", "Private data is empty for file 0x%px\n", file);
        return nullptr;
    }
    auto* port = reinterpret_cast<PortDevice*>(static_cast<u8*>(misc) - __builtin_offsetof(PortDevice, misc));
    return port->magic == kPortDeviceMagic ? port : nullptr;
}

void FreePort(PortDevice* port) {
    port->magic = 0;
    MemFree(port->name);
    MemFree(port);
}

// Only root, running an executable that only root can have changed, may
// hold a verdict channel.
bool CallerPassesAccessCheck() {
    const u32 euid = HobixTaskEuid(CurrentTask());
    if (euid != 0) {
        LogError("VORN: ", "AccessCheck : Invalid user id = %d\n\n", static_cast<int>(euid));
        return false;
    }
    void* exe = nullptr;
    if (PsReferenceProcessFilePointer(CurrentTask(), &exe) != 0 || !exe) return false;
    const bool passed = AccessCheckPath(FieldAddress<KernelPath>(exe, KCONST(FileFPath)));
    KernelFn<FputFn>(kKFput)(exe);
    return passed;
}

// Returns a descriptor, a negative errno or a negative NTSTATUS. A bad user address or a lack of
// memory leaves as an exception, so it is called inside UserEntryBoundary.
long Connect(PortDevice* port, unsigned long argument) {
    if (!CallerPassesAccessCheck()) return -13;
    gazo_connect_request request;
    CopyFromUserMemoryOrThrow(&request, reinterpret_cast<void*>(argument), sizeof(request));
    // The check, the allocation, the second copy and the callback all use this one kernel copy of
    // the size, so they agree even if the client rewrites its request meanwhile. Size 0 gives the
    // callback a NULL context.
    if (request.context_size > GAZO_MAX_CONTEXT_SIZE) return -22;
    void* context = nullptr;
    // Refers to the pointer variable, not its present value, so a block allocated later is freed
    // on every way out, exceptions included.
    struct FreeContext {
        void*& block;
        ~FreeContext() { MemFree(block); }
    } freeContext{context};
    if (request.context_size) {
        context = MemAllocZeroed(request.context_size);
        if (!context) throw std::bad_alloc();
        CopyFromUserMemoryOrThrow(context, reinterpret_cast<void*>(static_cast<uptr>(request.context)),
                                  request.context_size);
    }
    bool limited;
    PortConnection* c = PortConnectionCreate(&limited);
    // The limit and a lack of memory both yield NULL; the flag tells them apart, so it is tested
    // first.
    if (limited) return static_cast<s32>(GAZO_STATUS_CONNECTION_COUNT_LIMIT);
    if (!c) throw std::bad_alloc();
    void* cookie = nullptr;
    NTSTATUS status;
    try {
        status = port->connectNotify(c, port->serverCookie, context, request.context_size, &cookie);
    } catch (...) {
        PortConnectionDereference(c);
        throw;
    }
    // Zero and positive statuses accept the client. A refused connection is only dereferenced,
    // which does not call the driver.
    if (status < 0) {
        PortConnectionDereference(c);
        return status;
    }
    // Must be set before the descriptor exists: from then on another thread of the client can use
    // or close it, so c is not touched after a success.
    c->cookie = cookie;
    c->disconnectNotify = port->disconnectNotify;
    c->messageNotify = port->messageNotify;
    // Close-on-exec: a program exec'd later never passed the access check.
    const int fd = KernelFn<AnonInodeGetfdFn>(kKAnonInodeGetfd)("[vorn]", PortConnectionFileOperations(), c,
                                                               kOpenReadWrite | kOpenCloseOnExec);
    if (fd < 0) {
        // No file took the connection over, so its release is run by hand; the driver had accepted
        // the client and gets its disconnect callback.
        PortConnectionRelease(c);
        return fd;
    }
    return fd;
}

}  // namespace

long PortDeviceIoctl(void* file, unsigned int command, unsigned long argument) {
    PortDevice* port = PortOfFile(file);
    if (!port) return -14;
    if (command != GAZO_IOCTL_CONNECT) return -22;
    return UserEntryBoundary("cdev: ", "Ioctl", [&]() -> long { return Connect(port, argument); });
}

}  // namespace hobix

using hobix::PortDevice;

NTSTATUS FltCreateCommunicationPort(void*, PortDevice** serverPort, OBJECT_ATTRIBUTES* attributes,
                                    void* serverCookie, hobix::PortConnectNotify connectNotify,
                                    hobix::PortDisconnectNotify disconnectNotify,
                                    hobix::PortMessageNotify messageNotify, s32) {
    using namespace hobix;
    if (!serverPort || !attributes || !attributes->ObjectName || attributes->ObjectName->Length < 2 ||
        !attributes->ObjectName->Buffer)
        return STATUS_INVALID_PARAMETER;
    auto* port = static_cast<PortDevice*>(MemAllocZeroed(sizeof(PortDevice) + KCONST(MiscdeviceSize)));
    if (!port) return STATUS_NO_MEMORY;
    // Drops the backslash: "\abc" has Length 4, so 3 characters go into 4 zeroed bytes and the
    // last one ends the string. The Length test above guarantees at least one character.
    const u32 length = attributes->ObjectName->Length - 1u;
    port->name = static_cast<char*>(MemAllocZeroed(length + 1u));
    if (!port->name) {
        MemFree(port);
        return STATUS_NO_MEMORY;
    }
    __builtin_memcpy(port->name, attributes->ObjectName->Buffer + 1, length);
    port->magic = kPortDeviceMagic;
    port->referenceCount = 1;
    port->serverCookie = serverCookie;
    port->connectNotify = connectNotify;
    port->disconnectNotify = disconnectNotify;
    port->messageNotify = messageNotify;
    *FieldAddress<int>(port->misc, KCONST(MiscdeviceMinor)) = kMiscDynamicMinor;
    *FieldAddress<const char*>(port->misc, KCONST(MiscdeviceName)) = port->name;
    *FieldAddress<const void*>(port->misc, KCONST(MiscdeviceFops)) = gDeviceFileOperations.Get();
    // Clients can open the device as soon as this succeeds, so the fields that Connect reads are
    // filled before it.
    if (KernelFn<MiscRegisterFn>(kKMiscRegister)(port->misc) != 0) {
        FreePort(port);
        return STATUS_UNSUCCESSFUL;
    }
    port->registered = true;
    *serverPort = port;
    return 0;
}

void FltCloseCommunicationPort(PortDevice* port) {
    using namespace hobix;
    if (!port || __atomic_sub_fetch(&port->referenceCount, 1, __ATOMIC_ACQ_REL) != 0) return;
    // The kernel keeps misc on its device list until this call, so it has to come before the
    // memory is freed.
    if (port->registered) KernelFn<MiscDeregisterFn>(kKMiscDeregister)(port->misc);
    FreePort(port);
}

NTSTATUS FltBuildDefaultSecurityDescriptor(void**, u32) { return 0; }

void FltFreeSecurityDescriptor(void*) {}
