// The per-task state of the C++ runtime's exception handling (libc++abi keeps
// it per thread; inside the kernel the thread is the task). A task gets its
// record only when it first throws, so C++ entries that never throw touch no
// shared memory for it: an entry reads the two counters below, which only
// the throw path writes, and an exit looks further only when any record lives.
#pragma once
#include "../Types.h"

namespace hobix {

struct EhGlobals {
    void* caughtExceptions;
    unsigned int uncaughtExceptions;
};

// Written only when a record is made or released; read by every entry and
// exit, so the line stays shared in every processor's cache.
struct alignas(64) ExceptionRecordCounters {
    u64 made;  // records made so far: orders a record against an entry
    u64 live;  // records in the table now
};
extern ExceptionRecordCounters gExceptionRecordCounters;

// The running task's record, made when it has none. Any context but NMI;
// takes a table spin lock with interrupts off. No memory left is a bug check
// (nothing could catch the exception that needs it).
EhGlobals* TaskExceptionGlobals();

// The running task's record, or NULL when it never threw. As above.
EhGlobals* FindTaskExceptionGlobals();

// At the end of a C++ entry that began when 'madeBefore' records had been
// made: releases the running task's record when it was made inside that
// entry and holds nothing. A record made before the entry belongs to an
// outer entry of the task (or to the code an interrupt stopped), which may
// still hold its address. As above.
void ReleaseTaskExceptionRecordSince(u64 madeBefore);

// Releases the record a task left when it ended inside C++ code (its entry
// never ended). True when there was one. As above.
bool ForgetTaskExceptionRecord(const void* task);

// The records of tasks other than the running one: at unload these are
// leaks. The running task's own record belongs to the unload's entry.
u64 LeftExceptionRecords();

}  // namespace hobix
