// The test driver's operation handlers behind the driver's entry-point names.
// Each call is counted by handler. Calls on files whose name begins with
// "gzt_" are also written to the kernel log as one "gzt-driver:" line with
// the callback-data fields, for the VM suites to compare in order; such a
// name also carries the test's command:
//   "gzt_denycreate..." the pre-create completes the operation (EACCES);
//   "gzt_denypost..."   the post-create reports access denied;
//   "gzt_denywrite..."  the pre-write completes the operation;
//   "gzt_denyrename..." the pre-rename completes the operation;
//   "gzt_block..."      the pre-create waits 3 s before it allows, as a
//                       verdict wait would (on an event nobody signals);
//   "gzt_calls..."      the post-create logs what the filter-manager calls
//                       answer for it (volume name, file name, requestor);
//   "gzt_attr..."       the post-create attaches a stream context whose
//                       metadata is the name, and the metadata manager logs
//                       each "StreamModified" of it.
// A pre call otherwise asks for its post call with a completion context of
// its own. DenyAll (in-kernel suites) denies every pre call but cleanup's;
// DenySuffix (the stress suite) denies creates, writes and renames of any
// file whose name ends with it.
#include "fltmgr/callbacks/DriverEntryPoints.h"
#include "fltmgr/callbacks/FltInformationCalls.h"
#include "fltmgr/callbacks/FltNameCalls.h"
#include "fltmgr/callbacks/RenameInformation.h"
#include "fltmgr/contexts/FltContext.h"
#include "fltmgr/contexts/FltContextCalls.h"
#include "kernel/Dispatcher.h"
#include "kernel/KernelFields.h"
#include "runtime/Log.h"
#include "runtime/NtStatus.h"
#include "tests/kernel/fltmgr/TestDriver.h"

namespace gazo_test {

TestDriverOperations gTestDriverOperations;

}  // namespace gazo_test

using gazo_test::gTestDriverOperations;

namespace {

// Any non-NULL value: the emulation hands it back untouched.
int gCompletionToken;
constexpr u32 kNameRoom = 64;

void Count(u32* counter) { __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED); }
bool DenyAll() { return __atomic_load_n(&gTestDriverOperations.DenyAll, __ATOMIC_RELAXED) != 0; }

bool StartsWith(const char* text, u32 length, const char* prefix) {
    u32 i = 0;
    for (; prefix[i]; ++i)
        if (i >= length || text[i] != prefix[i]) return false;
    return true;
}

// The final name of the operation's file, copied (NUL-terminated) into room;
// false when the file is not one of the tests' own. Inline, as the next
// routine: every call of the driver asks, and a pass-through driver would
// make no call of its own for it.
inline __attribute__((always_inline)) bool TestFileName(const FLT_CALLBACK_DATA* data, char (&room)[kNameRoom]) {
    void* file = data->Iopb ? data->Iopb->TargetFileObject : nullptr;
    void* dentry = file ? hobix::file::Dentry(file) : nullptr;
    if (!dentry) return false;
    const char* name = hobix::dentry::Name(dentry);
    u32 length = hobix::dentry::NameLength(dentry);
    if (!name || !StartsWith(name, length, "gzt_")) return false;
    if (length >= kNameRoom) length = kNameRoom - 1;
    __builtin_memcpy(room, name, length);
    room[length] = 0;
    return true;
}

// True when a deny suffix is set and the operation's file name ends with it.
inline __attribute__((always_inline)) bool DeniedBySuffix(const FLT_CALLBACK_DATA* data) {
    const char* suffix = gTestDriverOperations.DenySuffix;
    if (!suffix[0]) return false;
    void* file = data->Iopb ? data->Iopb->TargetFileObject : nullptr;
    void* dentry = file ? hobix::file::Dentry(file) : nullptr;
    const char* name = dentry ? hobix::dentry::Name(dentry) : nullptr;
    if (!name) return false;
    const u32 length = hobix::dentry::NameLength(dentry);
    u32 suffixLength = 0;
    while (suffix[suffixLength]) ++suffixLength;
    if (length < suffixLength) return false;
    for (u32 i = 0; i < suffixLength; ++i)
        if (name[length - suffixLength + i] != suffix[i]) return false;
    Count(&gTestDriverOperations.Denied);
    return true;
}

bool Commands(const char* name, const char* command) {
    u32 length = 0;
    while (name[length]) ++length;
    return StartsWith(name, length, command);
}

u32 PreWithPost(u32* counter, void** completionContext) {
    Count(counter);
    if (DenyAll()) return FLT_PREOP_COMPLETE;
    *completionContext = &gCompletionToken;
    return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

// A pre-operation that logs what it saw on a test file (log(name)): refused
// for a denied suffix; on a test file whose name starts with denyCommand,
// completed here (counted, no post-operation); else on to its post-operation.
template <typename Log>
u32 LoggedPre(FLT_CALLBACK_DATA* data, u32* counter, const char* denyCommand, void** completionContext, Log log) {
    if (DeniedBySuffix(data)) return FLT_PREOP_COMPLETE;
    char name[kNameRoom];
    if (TestFileName(data, name)) {
        log(name);
        if (Commands(name, denyCommand)) {
            Count(counter);
            return FLT_PREOP_COMPLETE;
        }
    }
    return PreWithPost(counter, completionContext);
}

constexpr u64 kStreamContextSize = 240;

// A stream context whose metadata pointer names the file (the name is kept
// in the context itself, after the fields the emulation reads).
void AttachNamedStreamContext(FLT_CALLBACK_DATA* data, const char* name) {
    void* context = nullptr;
    if (fltmgr::FltAllocateContext(&fltmgr::gFltFilter, fltmgr::FLT_STREAM_CONTEXT, kStreamContextSize, 0, &context) !=
            STATUS_SUCCESS || !context)
        return;
    __builtin_memset(context, 0, kStreamContextSize);
    auto* stream = static_cast<VORN_STREAM_CONTEXT_PREFIX*>(context);
    stream->Signature = 0xEE04;
    stream->Size = kStreamContextSize;
    char* copy = reinterpret_cast<char*>(stream + 1);
    for (u32 i = 0; name[i] && i < kNameRoom - 1; ++i) copy[i] = name[i];
    stream->StreamMetadata = copy;
    fltmgr::FltSetStreamContext(data->Iopb->TargetInstance, data->Iopb->TargetFileObject,
                                fltmgr::FLT_SET_CONTEXT_KEEP_IF_EXISTS, context, nullptr);
    fltmgr::FltReleaseContext(context);
}

// The information calls: basic, standard and internal information, a
// buffer too small, an unknown class, and the create completion's stat
// information. Times are logged back as seconds since 1970.
void LogFileInformation(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, const char* name) {
    void* file = data->Iopb->TargetFileObject;
    fltmgr::FILE_BASIC_INFORMATION basic{};
    fltmgr::FILE_STANDARD_INFORMATION standard{};
    u64 internal = 0;
    u32 returned = 0;
    const NTSTATUS b = fltmgr::FltQueryInformationFile(related->Instance, file, &basic, sizeof(basic), 4, nullptr);
    const NTSTATUS s = fltmgr::FltQueryInformationFile(related->Instance, file, &standard, sizeof(standard), 5, nullptr);
    const NTSTATUS i = fltmgr::FltQueryInformationFile(related->Instance, file, &internal, sizeof(internal), 6, nullptr);
    const NTSTATUS small = fltmgr::FltQueryInformationFile(related->Instance, file, &basic, 39, 4, &returned);
    const NTSTATUS unknown = fltmgr::FltQueryInformationFile(related->Instance, file, &basic, sizeof(basic), 9, nullptr);
    fltmgr::FILE_STAT_INFORMATION stat{};
    u32 statSize = 0;
    const bool completion = fltmgr::FltRetrieveFileInfoOnCreateCompletion(&stat, data, 1, &statSize) == &stat;
    constexpr s64 kEpoch = 116444736000000000ll;
    LogInfo("", "gzt-driver: Info %s basic 0x%x attributes 0x%x mtime %lld standard 0x%x size %lld links %u "
                "internal 0x%x number %u small 0x%x returned %u unknown 0x%x completion %d size %u id %lld "
                "end %lld links %u attributes 0x%x\n",
            name, static_cast<u32>(b), basic.FileAttributes, static_cast<long long>((basic.LastWriteTime - kEpoch) / 10000000),
            static_cast<u32>(s), static_cast<long long>(standard.EndOfFile), standard.NumberOfLinks,
            static_cast<u32>(i), static_cast<u32>(internal), static_cast<u32>(small), returned,
            static_cast<u32>(unknown), completion, statSize, static_cast<long long>(stat.FileId),
            static_cast<long long>(stat.EndOfFile), stat.NumberOfLinks, stat.FileAttributes);
}

// The name calls as a driver makes them from its post-create: the volume
// name into a buffer one byte short and then into one that fits, the file's
// name record, the requestor and the directory test.
void LogFilterManagerCalls(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, const char* name) {
    char room[64];
    STRING volume{0, 0, room};
    u32 needed = 0;
    const NTSTATUS tooSmall = fltmgr::FltGetVolumeName(related->Volume, &volume, &needed);
    volume.MaximumLength = static_cast<u16>(needed);
    const NTSTATUS fits = needed <= sizeof(room) ? fltmgr::FltGetVolumeName(related->Volume, &volume, nullptr) : -1;
    fltmgr::FLT_FILE_NAME_INFORMATION* record = nullptr;
    const NTSTATUS named = fltmgr::FltGetFileNameInformation(data, 0, &record);
    u8 directory = 1;
    const NTSTATUS isDirectory = fltmgr::FltIsDirectory(data->Iopb->TargetFileObject, related->Instance, &directory);
    LogInfo("", "gzt-driver: Calls %s volume 0x%x/0x%x needed %u <%s> max %u name 0x%x <%.*s> volume-same %d "
                "requestor %u directory 0x%x/%u\n",
            name, static_cast<u32>(tooSmall), static_cast<u32>(fits), needed, fits == 0 ? room : "",
            volume.MaximumLength, static_cast<u32>(named), record ? record->Name.Length : 0,
            record ? record->Name.Buffer : "", record && record->Volume.Buffer == record->Name.Buffer,
            fltmgr::FltGetRequestorProcessId(data), static_cast<u32>(isDirectory), directory);
    if (record) {
        fltmgr::FltReferenceFileNameInformation(record);
        fltmgr::FltReleaseFileNameInformation(record);
        fltmgr::FltReleaseFileNameInformation(record);
    }
    LogFileInformation(data, related, name);
}

}  // namespace

extern "C" void MetamgrMarkStreamModified(void* streamMetadata, u32 flags) {
    if (streamMetadata)
        LogInfo("", "gzt-driver: StreamModified %s flags %u\n", static_cast<const char*>(streamMetadata), flags);
}

extern "C" u32 FsopPreCreate(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void** completionContext) {
    if (DeniedBySuffix(data)) return FLT_PREOP_COMPLETE;
    char name[kNameRoom];
    if (TestFileName(data, name)) {
        const FLT_PARAMETERS& p = data->Iopb->Parameters;
        LogInfo("", "gzt-driver: PreCreate %s access 0x%x options 0x%x opflags 0x%x flags 0x%x thread %d volume %d\n",
                name, p.Create.SecurityContext ? p.Create.SecurityContext->DesiredAccess : 0, p.Create.Options,
                data->Iopb->OperationFlags, data->Flags, data->Thread != nullptr,
                related->Volume != nullptr && related->Volume == data->Iopb->TargetInstance);
        if (Commands(name, "gzt_denycreate")) {
            Count(&gTestDriverOperations.PreCreate);
            return FLT_PREOP_COMPLETE;
        }
        if (Commands(name, "gzt_block")) {
            EventObject never;
            InitializeEvent(&never, false, false);
            const long ticks = static_cast<long>(3000000000ull / KCONST(NsecPerTick));
            const int waited = WaitForSingleObject(&never.Header, ticks, static_cast<u32>(KCONST(TaskKillable)));
            LogInfo("", "gzt-driver: PreCreate %s waited %d\n", name, waited);
        }
    }
    return PreWithPost(&gTestDriverOperations.PreCreate, completionContext);
}
extern "C" u32 FsopPostCreate(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS* related, void* completionContext,
                              u32 flags) {
    Count(&gTestDriverOperations.PostCreate);
    char name[kNameRoom];
    const bool ours = TestFileName(data, name);
    if (ours)
        LogInfo("", "gzt-driver: PostCreate %s status 0x%x information %llu flags 0x%x postflags 0x%x token %d\n",
                name, static_cast<u32>(data->IoStatus.Status),
                static_cast<unsigned long long>(data->IoStatus.Information), data->Flags, flags,
                completionContext == &gCompletionToken);
    if (DenyAll() || (ours && Commands(name, "gzt_denypost"))) data->IoStatus.Status = STATUS_ACCESS_DENIED;
    if (ours && Commands(name, "gzt_attr") && data->IoStatus.Status == 0) AttachNamedStreamContext(data, name);
    if (ours && Commands(name, "gzt_calls")) LogFilterManagerCalls(data, related, name);
    return 0;
}
extern "C" u32 FsopPreCreateForContextOnly(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void** completionContext) {
    return PreWithPost(&gTestDriverOperations.PreCreate, completionContext);
}
extern "C" u32 FsopPostCreateForContextOnly(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void*, u32) {
    Count(&gTestDriverOperations.PostCreate);
    return 0;
}
extern "C" u32 FsopPreWrite(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS*, void** completionContext) {
    return LoggedPre(data, &gTestDriverOperations.PreWrite, "gzt_denywrite", completionContext, [&](const char* name) {
        const FLT_PARAMETERS& p = data->Iopb->Parameters;
        LogInfo("", "gzt-driver: PreWrite %s length %u offset %lld flags 0x%x\n", name, p.Write.Length,
                static_cast<long long>(p.Write.ByteOffset), data->Flags);
    });
}
extern "C" u32 FsopPostWrite(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS*, void* completionContext, u32) {
    Count(&gTestDriverOperations.PostWrite);
    char name[kNameRoom];
    if (TestFileName(data, name))
        LogInfo("", "gzt-driver: PostWrite %s status 0x%x information %llu token %d\n", name,
                static_cast<u32>(data->IoStatus.Status), static_cast<unsigned long long>(data->IoStatus.Information),
                completionContext == &gCompletionToken);
    return 0;
}
// A rename: the target's path, the flags word and the identity's inode
// fields; "gzt_denyrename..." sources are refused.
extern "C" u32 FsopPreSetInformation(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS*, void** completionContext) {
    u32* counter = &gTestDriverOperations.PreSetInformation;
    return LoggedPre(data, counter, "gzt_denyrename", completionContext, [&](const char* name) {
        const FLT_PARAMETERS& p = data->Iopb->Parameters;
        const auto* info = static_cast<const fltmgr::RenameInformation*>(p.SetFileInformation.InfoBuffer);
        const fltmgr::RenameTargetIdentity* target = info->RootDirectory;
        void* sourceInode = hobix::file::Inode(data->Iopb->TargetFileObject);
        const bool sameInode =
            target->InodeNumber == hobix::ReadField<u64>(sourceInode, KCONST(InodeIno)) && target->Generation != 0xFFFFFFFFu;
        LogInfo("", "gzt-driver: PreSetInformation %s class %u length %u flags 0x%x target %.*s relative %u "
                    "kind %u inode %s\n",
                name, p.SetFileInformation.FileInformationClass, p.SetFileInformation.Length, info->Flags,
                static_cast<int>(info->FileNameLength), info->FileName, target->RelativeLength, target->Kind,
                sameInode ? "source" : (target->InodeNumber == 0 && target->Generation == 0xFFFFFFFFu ? "none" : "other"));
    });
}
extern "C" u32 FsopPostSetInformation(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS*, void* completionContext, u32) {
    Count(&gTestDriverOperations.PostSetInformation);
    char name[kNameRoom];
    if (TestFileName(data, name))
        LogInfo("", "gzt-driver: PostSetInformation %s status 0x%x token %d\n", name,
                static_cast<u32>(data->IoStatus.Status), completionContext == &gCompletionToken);
    return 0;
}
extern "C" u32 FsopPreCleanup(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS*, void** completionContext) {
    Count(&gTestDriverOperations.PreCleanup);
    char name[kNameRoom];
    if (TestFileName(data, name)) LogInfo("", "gzt-driver: PreCleanup %s\n", name);
    *completionContext = &gCompletionToken;
    return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}
extern "C" u32 FsopPostCleanup(FLT_CALLBACK_DATA* data, FLT_RELATED_OBJECTS*, void* completionContext, u32) {
    Count(&gTestDriverOperations.PostCleanup);
    char name[kNameRoom];
    if (TestFileName(data, name))
        LogInfo("", "gzt-driver: PostCleanup %s token %d\n", name, completionContext == &gCompletionToken);
    return 0;
}

extern "C" u32 FsopPreMount(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void** completionContext) {
    return PreWithPost(&gTestDriverOperations.PreMount, completionContext);
}
extern "C" u32 FsopPostMount(FLT_CALLBACK_DATA*, FLT_RELATED_OBJECTS*, void*) {
    Count(&gTestDriverOperations.PostMount);
    return 0;
}
extern "C" NTSTATUS VornpInstanceSetupFlags(FLT_RELATED_OBJECTS* related, u64 deviceType, u32, u8, void**) {
    Count(&gTestDriverOperations.InstanceSetups);
    if (related->Volume)
        LogInfo("", "gzt-driver: InstanceSetup %s device %llu\n", hobix::superblock::Id(related->Volume),
                static_cast<unsigned long long>(deviceType));
    return STATUS_SUCCESS;
}
extern "C" NTSTATUS VornpInstanceSetupNotify(FLT_RELATED_OBJECTS*, u64, void**) { return STATUS_SUCCESS; }
extern "C" NTSTATUS VornpInstanceSetupPrepareInternalData(FLT_RELATED_OBJECTS*, u64, u32, void**) {
    return STATUS_SUCCESS;
}
extern "C" NTSTATUS VornpInstanceSetupComputeUuids(FLT_RELATED_OBJECTS*, u64, u32, void**) { return STATUS_SUCCESS; }
extern "C" void VornpInstanceTeardownComplete(FLT_RELATED_OBJECTS* related, u32 reason) {
    Count(&gTestDriverOperations.InstanceTeardowns);
    if (related && related->Volume)
        LogInfo("", "gzt-driver: InstanceTeardown %s reason %u\n", hobix::superblock::Id(related->Volume), reason);
}
