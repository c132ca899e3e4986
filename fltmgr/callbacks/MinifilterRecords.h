// The records through which a Linux file operation reaches the driver's
// operation handlers in minifilter form: callback data, its I/O parameter
// block, the create security context and the related objects. Field names and
// order are the Windows filter manager's x64 layouts, so that the driver's code
// reads them as it would there; both the emulation and the driver include this
// header. The volume and the instance are the `super_block`, the file object
// the `struct file`.
#pragma once
#include "runtime/Types.h"
#include "kernel/ListEntry.h"

#ifdef __cplusplus
extern "C" {
#endif

// Callback data flags.
#define FLTFL_CALLBACK_DATA_IRP_OPERATION 0x00000001u
#define FLTFL_CALLBACK_DATA_SYSTEM_BUFFER 0x00000008u
#define FLTFL_CALLBACK_DATA_GENERATED_IO 0x00010000u
#define FLTFL_CALLBACK_DATA_DRAINING 0x00040000u
#define FLTFL_CALLBACK_DATA_POST_OPERATION 0x00080000u

// Post-operation flags passed to a post handler.
#define FLTFL_POST_OPERATION_DRAINING 0x00000001u

// Pre-operation results of the driver's handlers.
#define FLT_PREOP_SUCCESS_WITH_CALLBACK 0
#define FLT_PREOP_SUCCESS_NO_CALLBACK 1
#define FLT_PREOP_COMPLETE 4
#define FLT_PREOP_SYNCHRONIZE 5

#define IRP_MJ_CREATE 0
#define IRP_MJ_WRITE 4
#define IRP_MJ_SET_INFORMATION 6
#define IRP_MJ_CLEANUP 18
#define FileRenameInformation 10

// Parameters.Create.Options: disposition in the top byte.
#define FILE_SUPERSEDE 0
#define FILE_OPEN 1
#define FILE_CREATE 2
#define FILE_OPEN_IF 3
#define FILE_OVERWRITE 4
#define FILE_OVERWRITE_IF 5
// IoStatus.Information after a create.
#define FILE_OPENED 1
#define FILE_CREATED 2
#define FILE_OVERWRITTEN 3

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        void* Pointer;
    };
    u64 Information;
} IO_STATUS_BLOCK;

typedef struct _IO_SECURITY_CONTEXT {
    void* SecurityQos;
    void* AccessState;
    u32 DesiredAccess;
    u32 FullCreateOptions;
} IO_SECURITY_CONTEXT;

typedef union _FLT_PARAMETERS {
    struct {
        IO_SECURITY_CONTEXT* SecurityContext;
        u32 Options;
        u16 FileAttributes;
        u16 ShareAccess;
        u32 EaLength;
        void* EaBuffer;
        s64 AllocationSize;
    } Create;
    struct {
        u32 Length;
        u32 Key;
        s64 ByteOffset;
        void* WriteBuffer;
        void* MdlAddress;
    } Write;
    struct {
        u32 Length;
        u32 FileInformationClass;
        void* ParentOfTarget;
        union {
            struct {
                u8 ReplaceIfExists;
                u8 AdvanceOnly;
            };
            u32 ClusterCount;
            void* DeleteHandle;
        };
        void* InfoBuffer;
    } SetFileInformation;
    // The largest member of the Windows union spans five pointers and a bit.
    u64 Others[6];
} FLT_PARAMETERS;

typedef struct _FLT_IO_PARAMETER_BLOCK {
    u32 IrpFlags;
    u8 MajorFunction;
    u8 MinorFunction;
    u8 OperationFlags;
    u8 Reserved;
    void* TargetFileObject;  // struct file
    void* TargetInstance;    // super_block
    FLT_PARAMETERS Parameters;
} FLT_IO_PARAMETER_BLOCK;

typedef struct _FLT_CALLBACK_DATA {
    u32 Flags;
    void* Thread;  // task_struct
    FLT_IO_PARAMETER_BLOCK* Iopb;
    IO_STATUS_BLOCK IoStatus;
    void* TagData;
    union {
        struct {
            LIST_ENTRY QueueLinks;
            void* QueueContext[2];
        };
        void* FilterContext[4];
    };
    u8 RequestorMode;
} FLT_CALLBACK_DATA;

typedef struct _FLT_RELATED_OBJECTS {
    u16 Size;
    u16 TransactionContext;
    void* Filter;
    void* Volume;    // super_block
    void* Instance;  // super_block
    void* FileObject;  // struct file
    void* Transaction;
} FLT_RELATED_OBJECTS;

#define FLT_RELATED_OBJECTS_SIZE 0x30

#ifdef __cplusplus
}  // extern "C"
#endif

// The driver reads these at the Windows offsets.
static_assert(sizeof(IO_STATUS_BLOCK) == 0x10, "IO_STATUS_BLOCK layout");
static_assert(__builtin_offsetof(FLT_CALLBACK_DATA, IoStatus) == 0x18, "FLT_CALLBACK_DATA layout");
static_assert(__builtin_offsetof(FLT_CALLBACK_DATA, TagData) == 0x28, "FLT_CALLBACK_DATA layout");
static_assert(__builtin_offsetof(FLT_CALLBACK_DATA, RequestorMode) == 0x50, "FLT_CALLBACK_DATA layout");
static_assert(__builtin_offsetof(FLT_IO_PARAMETER_BLOCK, Parameters) == 0x18, "FLT_IO_PARAMETER_BLOCK layout");
static_assert(__builtin_offsetof(FLT_PARAMETERS, Create.AllocationSize) == 0x20, "create parameters layout");
static_assert(__builtin_offsetof(FLT_PARAMETERS, SetFileInformation.InfoBuffer) == 0x18, "set-information layout");
static_assert(__builtin_offsetof(IO_SECURITY_CONTEXT, DesiredAccess) == 0x10, "IO_SECURITY_CONTEXT layout");
static_assert(sizeof(FLT_RELATED_OBJECTS) == FLT_RELATED_OBJECTS_SIZE, "FLT_RELATED_OBJECTS layout");
