// A communication port of the driver, published as the misc device
// /dev/<port name>: a client opens it and connects with one ioctl, which runs
// the driver's connect callback and hands back a connection file.
#pragma once
#include "PortConnection.h"
#include "kernel/CountedString.h"

struct OBJECT_ATTRIBUTES {
    u32 Length;
    void* RootDirectory;
    STRING* ObjectName;  // "\<port name>"
    u32 Attributes;
    void* SecurityDescriptor;
    void* SecurityQualityOfService;
};

namespace hobix {

constexpr u64 kPortDeviceMagic = 0x74726F5074726F50ull;

struct PortDevice {
    u64 magic;
    u32 referenceCount;
    char* name;  // the object name without its leading backslash
    void* serverCookie;
    PortConnectNotify connectNotify;
    PortDisconnectNotify disconnectNotify;
    PortMessageNotify messageNotify;
    bool registered;
    // The kernel's struct miscdevice (its size is the kernel's) follows.
    alignas(16) u8 misc[];
};

// The device's unlocked_ioctl: connect (0x8010DA41); everything else -22.
long PortDeviceIoctl(void* file, unsigned int command, unsigned long argument);

}  // namespace hobix

// Driver side, with the filter manager's signatures; process context.
// 0, or 0xC0000001 when the device cannot be registered, 0xC000000D for a
// missing name, 0xC0000017 without memory.
NTSTATUS FltCreateCommunicationPort(void* filter, hobix::PortDevice** serverPort, OBJECT_ATTRIBUTES* attributes,
                                    void* serverCookie, hobix::PortConnectNotify connectNotify,
                                    hobix::PortDisconnectNotify disconnectNotify,
                                    hobix::PortMessageNotify messageNotify, s32 maxConnections);
// Drops the driver's reference; the last one removes the device.
void FltCloseCommunicationPort(hobix::PortDevice* serverPort);
// Security descriptors are not used: the device does its own access check.
NTSTATUS FltBuildDefaultSecurityDescriptor(void** descriptor, u32 access);
void FltFreeSecurityDescriptor(void* descriptor);
