// libc++abi's per-thread exception state, served per task. Only the throw
// path asks for it: the entries of C++ code keep nothing of their own.
#include "TaskExceptionRecords.h"

extern "C" {
// The throw, catch and rethrow paths: made on first use.
void* __cxa_get_globals() { return hobix::TaskExceptionGlobals(); }
// Every caller either runs after __cxa_get_globals of the same exception or
// takes NULL as "no exception was ever thrown here".
void* __cxa_get_globals_fast() { return hobix::FindTaskExceptionGlobals(); }
}
