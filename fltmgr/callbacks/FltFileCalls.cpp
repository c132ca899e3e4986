#include "fltmgr/callbacks/FltFileCalls.h"

#include "runtime/Imports.h"
#include "runtime/Log.h"
#include "runtime/NtStatus.h"

namespace fltmgr {

namespace {
constexpr long kInvalidArgument = -22;
constexpr u32 kFileRenameInformation = 10;
}  // namespace

NTSTATUS FltReadFile(void* /*instance*/, void* fileObject, s64* byteOffset, u32 length, void* buffer, u32 /*flags*/,
                     u32* bytesRead) {
    long result = kInvalidArgument;
    if (buffer) {
        // The kernel's read advances the position it is given: a local copy,
        // so that a read at an offset never moves the caller's.
        s64 position = byteOffset ? *byteOffset : 0;
        result = hobix::Imported<hobix::kKKernelRead>()(fileObject, buffer, length, &position);
    }
    if (result >= 0) {
        if (bytesRead) *bytesRead = static_cast<u32>(result);
        return STATUS_SUCCESS;
    }
    LogError("", "fltmgr: Can't read file 0x%px with error %lld\n", fileObject, static_cast<long long>(result));
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS FltSetInformationFile(void* instance, void* fileObject, void* information, u32 /*length*/,
                               u32 informationClass) {
    if (!instance) return STATUS_INVALID_PARAMETER_1;
    if (!fileObject) return STATUS_INVALID_PARAMETER_2;
    if (!information) return STATUS_INVALID_PARAMETER_3;
    if (informationClass != kFileRenameInformation) return STATUS_NOT_IMPLEMENTED;
    return STATUS_INFO_LENGTH_MISMATCH;
}

}  // namespace fltmgr
