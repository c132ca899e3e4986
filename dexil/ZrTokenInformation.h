// The user ids of a process at one moment, as a reference-counted object.
#pragma once
#include "kernel/ObjectHeader.h"

constexpr u32 ZR_TOKEN_INFORMATION_TYPE = 0x7A72000B;

struct ZR_TOKEN_INFORMATION {
    ObjectHeader Header;
    u32* User;  // points at UserId
    u64 LoginUid;
    u32 ReservedDword;
    void* ReservedBuffer;
    u64 ReservedValue;
    u32 UserId;
};

// cred: the kernel's credentials whose uid the token records.
NTSTATUS ZrCreateTokenInformation(const void* cred, ZR_TOKEN_INFORMATION** out);
// The same from ids already read, for a task other than the current one
// (the tracker records each task's own login uid).
NTSTATUS ZrCreateTokenInformationFromIds(u32 userId, u64 loginUid, ZR_TOKEN_INFORMATION** out);
u32* ZrGetTokenUser(ZR_TOKEN_INFORMATION* token);
u64 ZrGetTokenLoginUid(ZR_TOKEN_INFORMATION* token);
u32 ZrGetTokenReservedDword(ZR_TOKEN_INFORMATION* token);
void* ZrGetTokenReservedBuffer(ZR_TOKEN_INFORMATION* token);
u64 ZrGetTokenReservedValue(ZR_TOKEN_INFORMATION* token);
