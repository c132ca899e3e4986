#include "fltmgr/callbacks/ErrnoToNtStatus.h"

#include "runtime/NtStatus.h"

namespace fltmgr {

namespace {

struct ErrnoStatusRow {
    s32 error;
    u32 status;
};

// -515 is the kernel's internal "not supported" (ENOTSUPP), which never
// reaches user space but does come back from file-system calls.
constexpr ErrnoStatusRow kErrnoStatus[] = {
    {-1, 0xC0000022},   {-2, 0xC0000034},   {-5, 0xC0000185},  {-6, 0xC000009D},
    {-9, 0xC0000008},   {-12, 0xC000009A},  {-13, 0xC0000022}, {-14, 0xC0000005},
    {-15, 0xC0000369},  {-17, 0xC0000035},  {-18, 0xC00000D4}, {-19, 0xC000000E},
    {-20, 0xC0000039},  {-21, 0xC00000BA},  {-22, 0xC000000D}, {-23, 0xC0000304},
    {-24, 0xC000011F},  {-28, 0xC000007F},  {-30, 0xC00000A2}, {-31, 0xC0000265},
    {-36, 0xC0000033},  {-95, 0xC00000BB},  {-125, 0xC0000120}, {-515, 0xC0000010},
};

constexpr u32 kStatusInternalError = 0xC00000E5;

}  // namespace

NTSTATUS ErrnoToNtStatus(s32 error) {
    if (error == 0) return STATUS_SUCCESS;
    for (const ErrnoStatusRow& row : kErrnoStatus)
        if (row.error == error) return static_cast<NTSTATUS>(row.status);
    return static_cast<NTSTATUS>(kStatusInternalError);
}

}  // namespace fltmgr
