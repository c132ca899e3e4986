// The process tracker's objects: one per tracked process and thread, the
// registrations that hear of them, and the tracker's global state.
#pragma once
#include "../ZrReferences.h"
#include "../ZrTokenInformation.h"
#include "BufferRefCollection.h"
#include "kernel/Dispatcher.h"
#include "kernel/HashTable.h"
#include "kernel/ListEntry.h"
#include "kernel/ObjectHeader.h"
#include "kernel/PushLock.h"
#include "kernel/Rundown.h"

struct ZR_OBJECT_CACHE;

constexpr u32 PST_PROCESS_TYPE = 0x7A720005;
constexpr u32 PST_THREAD_TYPE = 0x7A720006;
constexpr u32 PST_COUNTER_COUNT = 16;

// Process flags the library owns; the others belong to the callers.
constexpr u64 PST_PROCESS_TERMINATED = 0x1;
// Set after the create callbacks accepted the process; a refused one does not get it.
constexpr u64 PST_PROCESS_CREATE_NOTIFIED = 0x2;
constexpr u64 PST_PROCESS_CALLER_MARK = 0x4;  // refused while usage counter 0 or 1 is raised
constexpr u64 PST_PROCESS_FORKED = 0x8;
constexpr u64 PST_PROCESS_COMMAND_LINE_PENDING = 0x100;
constexpr u64 PST_PROCESS_IN_TABLES = 0x400;
constexpr u64 PST_PROCESS_SUBTREE_MARK = 0x2000;
// MarkProcessExitedLocked tests this bit to decide whether the group pid must be cleared at exit.
// Being bit 57, it does not show in the 32-bit state query.
constexpr u64 PST_PROCESS_GROUP_PID_OWNER = 0x0200000000000000ull;

// Process state word (changed under the tracker push lock).
constexpr u32 PST_STATE_IMAGE_CHANGED = 0x1;
// Lookups by pid skip an entry with this bit, so it can stay in the pid table beside the successor
// using the same pid.
constexpr u32 PST_STATE_SUPERSEDED = 0x2;

// Set before the terminate callbacks run and before the thread leaves the tables, so a lookup by
// tid can return a thread that has it.
constexpr u64 PST_THREAD_EXITED = 0x1;
constexpr u64 PST_THREAD_CREATE_NOTIFIED = 0x2;
constexpr u64 PST_THREAD_IN_TABLES = 0x4;
constexpr u64 PST_THREAD_FIRST = 0x10000;

// One tracked process, kept alive by the references on Header. Flags is changed by atomic
// operations, State under the tracker push lock, and the fields listed at Lock under that one.
// Code needing both locks takes the tracker's first.
struct PST_PROCESS {
    ObjectHeader Header;
    PushLock Lock;  // task, executable file, token, caller pair, thread list, group pid
    void* Task;
    void* TaskKey;
    u64 CreatorPid;
    u64 CreatorUid;
    u64 Pid;
    u64 Uid;
    u64 ParentPid;
    u64 ParentUid;
    u32 SessionId;
    ZR_TOKEN_INFORMATION* Token;
    ZR_STRING_REF* CommandLine;
    ZR_STRING_REF* CurrentDirectory;
    u64 StartTime;
    // Used in lookups by time only once PST_PROCESS_TERMINATED is set; a live process counts as
    // running on from StartTime.
    u64 ExitTime;
    u64 ExitTickStamp;
    u32 ImageSpinWord;
    ZR_STRING_REF* ImagePath;
    u64 Flags;
    u64 AuxFlags[2];
    u8 Reserved;
    LIST_ENTRY Contexts;
    LIST_ENTRY Threads;
    u32 CounterMask;
    u32 Counters[PST_COUNTER_COUNT];
    void* UidLink;
    // Chain word in a PidTable bucket: it leads to the next entry, which is how the searches meet
    // several processes with one pid.
    void* PidLink;
    void* TaskLink;
    LIST_ENTRY TerminatedLink;
    u64 CallerValue;
    u32 IdentityHash;
    void* ExeFile;
    u32 CallerPairValue32;
    u64 CallerPairValue64;
    u32 State;
    u64 GroupPid;
    EventObject CreateDone;
    BUFFER_REF_COLLECTION_ENTRY* Environment;
    u32 Euid;
    u32 Gid;
    u32 Egid;
    u64 MountNamespaceId;
    u8* Categories;  // 16-byte category entries, under Lock
    u32 CategoryCount;
};

// Categories is a plain byte array, so entry i starts at i * 16: entry 2 at byte 32, and three
// entries take 48 bytes.
constexpr u32 PST_CATEGORY_ENTRY_SIZE = 16;

struct PST_THREAD {
    ObjectHeader Header;
    PushLock Lock;  // task and start-module path
    void* Task;
    // Owns a reference, moved here from the caller of RegisterThreadOfProcess, so the process
    // object outlives this thread object.
    PST_PROCESS* Process;
    u64 Tid;
    u64 Uid;
    u64 Flags;
    u64 StartTime;
    u64 CallerValue;
    ZR_STRING_REF* StartModulePath;
    u32 StartPathState;
    u32 CounterMask;
    u32 Counters[PST_COUNTER_COUNT];
    LIST_ENTRY Contexts;
    LIST_ENTRY ProcessLink;
    void* UidLink;
    void* TidLink;
};

// A failure status refuses the process: the creating hook gets it back, or, for a process first
// met through a thread, a delayed kill is queued.
typedef NTSTATUS (*PST_PROCESS_CREATE)(void* context, PST_PROCESS* process, u64 contextValue);
typedef void (*PST_PROCESS_TERMINATE)(void* context, PST_PROCESS* process);
typedef u64 (*PST_PROCESS_CONTEXT_CREATE)(void* context, PST_PROCESS* process);
typedef void (*PST_PROCESS_CONTEXT_DELETE)(void* context, PST_PROCESS* process, u64 value);
typedef NTSTATUS (*PST_THREAD_CREATE)(void* context, PST_THREAD* thread, u64 contextValue);
typedef void (*PST_THREAD_TERMINATE)(void* context, PST_THREAD* thread);
typedef u64 (*PST_THREAD_CONTEXT_CREATE)(void* context, PST_THREAD* thread);
typedef void (*PST_THREAD_CONTEXT_DELETE)(void* context, PST_THREAD* thread, u64 value);

struct PST_REGISTRATION {
    u32 Version;
    u32 Order;
    PST_PROCESS_CREATE ProcessCreate;
    PST_PROCESS_TERMINATE ProcessTerminate;
    PST_PROCESS_CONTEXT_CREATE ProcessContextCreate;
    PST_PROCESS_CONTEXT_DELETE ProcessContextDelete;
    PST_THREAD_CREATE ThreadCreate;
    PST_THREAD_TERMINATE ThreadTerminate;
    PST_THREAD_CONTEXT_CREATE ThreadContextCreate;
    PST_THREAD_CONTEXT_DELETE ThreadContextDelete;
    u64 Unused[4];
};
// The two u32 make one word, the eight callbacks eight and Unused four: 13 * 8 = 104 bytes. A new
// field has to take its room from Unused.
static_assert(sizeof(PST_REGISTRATION) == 13 * 8, "thirteen words, the driver's binary interface");

struct PST_SHORT_REGISTRATION {
    u32 Order;
    u32 NotUsed;
    PST_PROCESS_CREATE ProcessCreate;
    PST_PROCESS_TERMINATE ProcessTerminate;
    PST_PROCESS_CONTEXT_CREATE ProcessContextCreate;
    PST_PROCESS_CONTEXT_DELETE ProcessContextDelete;
};

constexpr u32 PST_INSTANCE_REPLAY_DONE = 0x1;

struct PST_INSTANCE {
    LIST_ENTRY Link;
    RundownRef References;  // one per notification snapshot holding it
    u32 Flags;
    void* Context;
    PST_REGISTRATION Registration;
    LIST_ENTRY ProcessContexts;
    LIST_ENTRY ThreadContexts;
    PushLock DeferredLock;
    RundownRef InFlight;  // held while a notification is appended to Deferred
    LIST_ENTRY Deferred;
    // Set once the replay and the drain of Deferred are done: a notification
    // refused by the draining InFlight waits for it and is then delivered.
    EventObject ReplayDone;
};

// Ties one value to one pair of registration and object. The same record serves processes and
// threads, hence the untyped Object; ObjectLink puts it on that object's Contexts list.
struct PST_INSTANCE_CONTEXT {
    PST_INSTANCE* Instance;
    void* Object;
    LIST_ENTRY ObjectLink;
    LIST_ENTRY InstanceLink;
    u64 Value;
};

struct PST_DEFERRED_NOTIFICATION {
    LIST_ENTRY Link;
    // Header is the first member of both PST_PROCESS and PST_THREAD, so this one pointer type fits
    // either.
    ObjectHeader* Object;
    u32 Create;
};

constexpr u32 PST_STARTED = 0x1;
constexpr u32 PST_PROCESS_CACHE_MADE = 0x2;
constexpr u32 PST_PROCESS_CONTEXT_CACHE_MADE = 0x4;
constexpr u32 PST_THREAD_CACHE_MADE = 0x8;
constexpr u32 PST_THREAD_CONTEXT_CACHE_MADE = 0x10;

struct PST_GLOBALS {
    RundownRef RegistrationRundown;
    PushLock Lock;
    u32 StartBits;
    LIST_ENTRY Instances;
    u32 ProcessCount;
    u32 LiveProcessCount;
    HashTable* PidTable;
    HashTable* UidTable;
    HashTable* TaskTable;
    LIST_ENTRY Terminated;
    // Covers lookups in PidTable, UidTable and TaskTable with interrupts off, when Lock is not
    // taken; ThreadSpinWord does the same for TidTable and ThreadUidTable.
    u32 ProcessSpinWord;
    ZR_OBJECT_CACHE* ProcessCache;
    ZR_OBJECT_CACHE* ProcessContextCache;
    ZR_OBJECT_CACHE* ThreadCache;
    ZR_OBJECT_CACHE* ThreadContextCache;
    void* CtrlHandle;
    u64 ReaperWarnings;
    u32 ProcessUidSequence;
    u32 ThreadUidSequence;
    u32 ThreadCount;
    HashTable* TidTable;
    HashTable* ThreadUidTable;
    u32 ThreadSpinWord;
    BUFFER_REF_COLLECTION* Environments;
};

extern PST_GLOBALS PstGlobals;

constexpr u32 PST_PROCESS_BUCKETS = 512;
constexpr u32 PST_THREAD_BUCKETS = 2048;
constexpr u32 PST_PROCESS_TABLE_TAG = 0x6c70727a;  // "zrpl"
constexpr u32 PST_THREAD_TABLE_TAG = 0x6c74727a;   // "zrtl"

// link must be the TerminatedLink inside a process. A list head is not, so a walk has to stop
// before converting it.
inline PST_PROCESS* PstpProcessFromTerminatedLink(LIST_ENTRY* link) {
    return reinterpret_cast<PST_PROCESS*>(reinterpret_cast<u8*>(link) - __builtin_offsetof(PST_PROCESS, TerminatedLink));
}
// The same for ProcessLink: PstEnumProcessThreadsEx compares link with the head &process->Threads
// before it converts.
inline PST_THREAD* PstpThreadFromProcessLink(LIST_ENTRY* link) {
    return reinterpret_cast<PST_THREAD*>(reinterpret_cast<u8*>(link) - __builtin_offsetof(PST_THREAD, ProcessLink));
}
