// The in-kernel C++ runtime: what the kernel does not give C++ code by itself
// (an unwind index, per-task exception state, guarded statics, abort).
#pragma once
#include "../Types.h"

namespace hobix {

// Before any C++ code may throw: builds the unwind index and finds the current
// task. Returns 0 or a negative error code.
int CxxRuntimeStart();

// libc++abi keeps its caught-exception stack per thread; inside the kernel the
// thread is the task. Every entry from kernel code into C++ code opens one of
// these on its stack; nested entries of one task shadow the outer ones.
class CxxEntryScope {
public:
    CxxEntryScope();
    ~CxxEntryScope();
    CxxEntryScope(const CxxEntryScope&) = delete;
    CxxEntryScope& operator=(const CxxEntryScope&) = delete;

    struct EhGlobals {
        void* caughtExceptions;
        unsigned int uncaughtExceptions;
    };

private:
    friend EhGlobals* FindEhGlobals();
    friend const void* InnermostEntryScope();
    void* task_;
    CxxEntryScope* next_;
    EhGlobals globals_;
};

CxxEntryScope::EhGlobals* FindEhGlobals();

// The innermost entry scope of the running task (on its stack), or NULL when
// the task is not inside C++ code. Any context; takes a bucket spin lock.
const void* InnermostEntryScope();

// Builds the sorted unwind index over the module's own unwind tables.
// Returns the number of entries, or -1 when the reserved space is too small.
long BuildUnwindIndex(const u8* ehFrame, const u8* ehFrameEnd, u8* index, u8* indexEnd);

}  // namespace hobix
