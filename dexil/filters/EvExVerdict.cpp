/*
 * Builds a verdict object as one allocation, header first and the caller's records copied right
 * behind it, so the destroy callback frees both with one call.
 */
#include "EvExVerdict.h"

#include "runtime/Memory.h"
#include "runtime/NtStatus.h"

namespace {

u32 DestroyExVerdict(ObjectHeader* header) {
    hobix::MemFree(header);
    return 0;
}

}  // namespace

NTSTATUS EvCreateExVerdictObject(const void* data, u32 size, u32, ObjectHeader** out) {
    if (!data || size == 0 || !out) return STATUS_INVALID_PARAMETER;
    // The sum is taken in 64 bits, so a size near 0xFFFFFFFF cannot wrap round to a small block.
    auto* object = static_cast<EV_EX_VERDICT*>(hobix::MemAlloc(sizeof(EV_EX_VERDICT) + static_cast<u64>(size)));
    if (!object) return STATUS_INSUFFICIENT_RESOURCES;
    object->Header = {EV_EX_VERDICT_TYPE, 1, nullptr, DestroyExVerdict};
    object->Reserved = 0;
    object->RecordsSize = size;
    __builtin_memcpy(object + 1, data, size);
    *out = &object->Header;
    return STATUS_SUCCESS;
}

const void* EvGetFilterExVerdictObject(EV_FILTER* filter) { return filter->ExtraVerdict; }
