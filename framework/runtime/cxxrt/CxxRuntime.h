// The in-kernel C++ runtime: what the kernel does not give C++ code by itself
// (an unwind index, the marks of C++ entries, guarded statics, abort).
#pragma once
#include "../Types.h"
#include "TaskExceptionRecords.h"

namespace hobix {

// Before any C++ code may throw: builds the unwind index and finds the current
// task. Returns 0 or a negative error code.
int CxxRuntimeStart();

// Marks an entry from kernel code into C++ code (on the entry's stack). The
// task's exception record is made by its first throw (TaskExceptionRecords.h);
// the entry's end releases a record made inside it. Without a throw, entry
// and end only read one shared, rarely written line: no lock, no store.
class CxxEntryScope {
public:
    CxxEntryScope() : madeBefore_(__atomic_load_n(&gExceptionRecordCounters.made, __ATOMIC_RELAXED)) {}
    ~CxxEntryScope() {
        // A record made by this task inside the entry counts in 'live' for it.
        if (__builtin_expect(__atomic_load_n(&gExceptionRecordCounters.live, __ATOMIC_RELAXED) != 0, 0))
            ReleaseTaskExceptionRecordSince(madeBefore_);
    }
    CxxEntryScope(const CxxEntryScope&) = delete;
    CxxEntryScope& operator=(const CxxEntryScope&) = delete;

private:
    u64 madeBefore_;
};

// Builds the sorted unwind index over the module's own unwind tables.
// Returns the number of entries, or -1 when the reserved space is too small.
long BuildUnwindIndex(const u8* ehFrame, const u8* ehFrameEnd, u8* index, u8* indexEnd);

}  // namespace hobix
