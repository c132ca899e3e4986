// Open flags as minifilter create parameters, and errno as post-operation
// status: one row per case, each with its reason.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "fltmgr/callbacks/CreateParameters.h"
#include "fltmgr/callbacks/ErrnoToNtStatus.h"

namespace {

using fltmgr::CreateInformationOnSuccess;
using fltmgr::CreateParametersFromOpenFlags;

// Table-driven checks of two pure mappings: open flags to minifilter create parameters, and errno
// values to NT status codes. Each OpenFlagsCase row feeds its flags to
// CreateParametersFromOpenFlags, whose packed result is split into columns, and to
// CreateInformationOnSuccess, which gives the information value of a successful open. The errno
// rows pass through ErrnoToNtStatus in the same manner. No state is shared, so rows can be added
// or reordered freely.
struct OpenFlagsCase {
    const char* why;
    u32 flags;
    u32 desiredAccess;
    u32 disposition;
    u32 optionBits;
    u8 operationFlags;
    u64 informationOnOpen;  // a successful open that did not come from vfs_create
};

// The kernel's exec-open bit as open flags carry it (__FMODE_EXEC).
constexpr u32 kExec = 0x20;

// Flags combine bit by bit: O_WRONLY gives 0x2 and O_APPEND adds 0x4, hence 0x6. On Linux O_SYNC
// contains O_DSYNC, so both rows expect 0x28. O_TMPFILE likewise contains O_DIRECTORY, yet its
// rows must lack the 0x1 option that a plain directory open gets.
const OpenFlagsCase kOpenFlagsCases[] = {
    {"read-only open of an existing file", O_RDONLY, 0x1, 1, 0x20, 0, 1},
    {"write-only", O_WRONLY, 0x2, 1, 0x20, 0, 1},
    {"read-write", O_RDWR, 0x3, 1, 0x20, 0, 1},
    {"access mode 3 asks for no data access", 3, 0x0, 1, 0x20, 0, 1},
    {"append adds append-data", O_WRONLY | O_APPEND, 0x6, 1, 0x20, 0, 1},
    {"append with access mode 3", 3 | O_APPEND, 0x4, 1, 0x20, 0, 1},
    {"create, exclusive, append", O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0x7, 2, 0x20, 8, 1},
    {"create without exclusive opens or creates", O_WRONLY | O_CREAT, 0x2, 3, 0x20, 0, 1},
    {"create with truncate overwrites or creates", O_WRONLY | O_CREAT | O_TRUNC, 0x2, 5, 0x20, 0, 3},
    {"exclusive wins over truncate", O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0x2, 2, 0x20, 8, 3},
    {"truncate of an existing file overwrites", O_RDONLY | O_TRUNC, 0x1, 4, 0x20, 0, 3},
    {"exclusive without create is ignored", O_RDONLY | O_EXCL, 0x1, 1, 0x20, 0, 1},
    {"non-blocking drops synchronous I/O", O_RDONLY | O_NONBLOCK, 0x1, 1, 0x0, 0, 1},
    {"direct I/O writes through", O_RDWR | O_DIRECT, 0x3, 1, 0x22, 0, 1},
    {"data sync", O_WRONLY | O_DSYNC, 0x2, 1, 0x28, 0, 1},
    {"full sync carries the data-sync bit too", O_WRONLY | O_SYNC, 0x2, 1, 0x28, 0, 1},
    {"path-only open", O_PATH, 0x1, 1, 0xA0, 0, 1},
    {"directory open", O_RDONLY | O_DIRECTORY, 0x1, 1, 0x21, 0, 1},
    {"no-follow is strict", O_RDONLY | O_NOFOLLOW, 0x1, 1, 0x20, 8, 1},
    {"temporary file: delete on close, not a directory, created", O_RDWR | O_TMPFILE, 0x3, 2, 0x1020, 0, 2},
    {"temporary file with create and exclusive", O_RDWR | O_TMPFILE | O_CREAT | O_EXCL, 0x3, 2, 0x1020, 8, 2},
    {"temporary file with create only", O_RDWR | O_TMPFILE | O_CREAT, 0x3, 3, 0x1020, 0, 2},
    {"exec open adds execute", O_RDONLY | kExec, 0x21, 1, 0x20, 0, 1},
};

TEST(CreateParameters, OpenFlagsTable) {
    for (const OpenFlagsCase& c : kOpenFlagsCases) {
        SCOPED_TRACE(c.why);
        const fltmgr::CreateParameters p = CreateParametersFromOpenFlags(c.flags);
        EXPECT_EQ(p.DesiredAccess, c.desiredAccess);
        // Options packs two values: the disposition in the top byte and the option bits in the low
        // 24, so a plain read-only open is 0x01000020.
        EXPECT_EQ(p.Options >> 24, c.disposition);
        EXPECT_EQ(p.Options & 0xFFFFFF, c.optionBits);
        EXPECT_EQ(p.OperationFlags, c.operationFlags);
        EXPECT_EQ(CreateInformationOnSuccess(c.flags, false), c.informationOnOpen);
    }
}

// The second argument overrides the flags: create with truncate reports 3 in the table above, but
// 2 here, and even a bare O_RDONLY reports 2.
TEST(CreateParameters, CreatePathAlwaysReportsCreated) {
    for (u32 flags : {u32(O_WRONLY | O_CREAT), u32(O_WRONLY | O_CREAT | O_TRUNC), u32(O_RDONLY)})
        EXPECT_EQ(CreateInformationOnSuccess(flags, true), 2u) << std::hex << flags;
}

struct ErrnoCase {
    // Negative, as kernel functions return it; a positive 1 is therefore an unknown value and not
    // EPERM.
    s32 error;
    u32 status;
};

// Several errors may share one status: -1 and -13 both become 0xC0000022.
const ErrnoCase kErrnoCases[] = {
    {0, 0},           {-1, 0xC0000022},   {-2, 0xC0000034},   {-5, 0xC0000185},   {-6, 0xC000009D},
    {-9, 0xC0000008}, {-12, 0xC000009A},  {-13, 0xC0000022},  {-14, 0xC0000005},  {-15, 0xC0000369},
    {-17, 0xC0000035}, {-18, 0xC00000D4}, {-19, 0xC000000E},  {-20, 0xC0000039},  {-21, 0xC00000BA},
    {-22, 0xC000000D}, {-23, 0xC0000304}, {-24, 0xC000011F},  {-28, 0xC000007F},  {-30, 0xC00000A2},
    {-31, 0xC0000265}, {-36, 0xC0000033}, {-95, 0xC00000BB},  {-125, 0xC0000120}, {-515, 0xC0000010},
    // Not in the table: internal error.
    {-110, 0xC00000E5}, {-4, 0xC00000E5}, {-516, 0xC00000E5}, {1, 0xC00000E5},
};

TEST(ErrnoToNtStatus, Table) {
    for (const ErrnoCase& c : kErrnoCases)
        EXPECT_EQ(static_cast<u32>(fltmgr::ErrnoToNtStatus(c.error)), c.status) << "errno " << c.error;
}

}  // namespace
