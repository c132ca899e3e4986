/*
 * Records a user id and a login uid in a heap object with a reference count. One creator reads the
 * ids from kernel structures at offsets given by KCONST and passes them to the other, which
 * allocates and fills the object. The getters return what was stored then, not the current ids of
 * the process.
 */
#include "ZrTokenInformation.h"

#include "runtime/NtStatus.h"
#include "runtime/CpuState.h"
#include "runtime/KernelConstants.h"
#include "runtime/Memory.h"

namespace {

u32 ReadU32(const void* base, u64 offset) {
    u32 value;
    __builtin_memcpy(&value, static_cast<const u8*>(base) + offset, sizeof(value));
    return value;
}

u32 ZrDestroyTokenInformation(ObjectHeader* object) {
    // The cast relies on Header being the first member of the structure.
    auto* token = reinterpret_cast<ZR_TOKEN_INFORMATION*>(object);
    hobix::MemFree(token->ReservedBuffer);
    hobix::MemFree(token);
    return 0;
}

}  // namespace

NTSTATUS ZrCreateTokenInformationFromIds(u32 userId, u64 loginUid, ZR_TOKEN_INFORMATION** out) {
    // The zeroed allocation gives the reserved fields their values, since nothing below sets them.
    auto* token = static_cast<ZR_TOKEN_INFORMATION*>(hobix::MemAllocZeroed(sizeof(ZR_TOKEN_INFORMATION)));
    if (!token) return STATUS_INSUFFICIENT_RESOURCES;
    token->Header.Type = ZR_TOKEN_INFORMATION_TYPE;
    token->Header.ReferenceCount = 1;
    token->Header.Destroy = ZrDestroyTokenInformation;
    token->LoginUid = loginUid;
    token->UserId = userId;
    // User points into the object itself, so a pointer from ZrGetTokenUser is valid only while the
    // token lives.
    token->User = &token->UserId;
    *out = token;
    return STATUS_SUCCESS;
}

NTSTATUS ZrCreateTokenInformation(const void* cred, ZR_TOKEN_INFORMATION** out) {
    // A kernel without the audit login uid reports 0.
    u64 loginUidOffset = KCONST(TaskStructLoginUid);
    // The absent marker is tested before it can serve as an offset. The login uid comes from the
    // current task, whichever task cred belongs to.
    const u64 loginUid = loginUidOffset == hobix::kConstAbsent ? 0 : ReadU32(hobix::CurrentTask(), loginUidOffset);
    return ZrCreateTokenInformationFromIds(ReadU32(cred, KCONST(CredUid)), loginUid, out);
}

u32* ZrGetTokenUser(ZR_TOKEN_INFORMATION* token) { return token->User; }
u64 ZrGetTokenLoginUid(ZR_TOKEN_INFORMATION* token) { return token->LoginUid; }
u32 ZrGetTokenReservedDword(ZR_TOKEN_INFORMATION* token) { return token->ReservedDword; }
void* ZrGetTokenReservedBuffer(ZR_TOKEN_INFORMATION* token) { return token->ReservedBuffer; }
u64 ZrGetTokenReservedValue(ZR_TOKEN_INFORMATION* token) { return token->ReservedValue; }
