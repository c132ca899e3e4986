#include "AtExit.h"

#include "IrqSpinLock.h"

namespace hobix {

namespace {

struct AtExitEntry {
    AtExitFn function;
    void* argument;
    void* dsoHandle;  // stored, never read
};

AtExitEntry gAtExit[kAtExitCapacity];
AtExitEntry* gAtExitNext = gAtExit;
// Function-local statics may register from any thread, not just the loader.
IrqSpinLock gAtExitLock;

}  // namespace

int RegisterAtExit(AtExitFn function, void* argument, void* dsoHandle) {
    IrqSpinGuard guard(gAtExitLock);
    if (gAtExitNext == gAtExit + kAtExitCapacity) return -1;
    *gAtExitNext++ = AtExitEntry{function, argument, dsoHandle};
    return 0;
}

void RunAtExitHandlers() {
    AtExitEntry* entry;
    {
        IrqSpinGuard guard(gAtExitLock);
        entry = gAtExitNext;
    }
    while (entry != gAtExit) {
        --entry;
        if (entry->function) entry->function(entry->argument);
    }
}

}  // namespace hobix

extern "C" {
// The compiler registers each global object's destructor through this.
int __cxa_atexit(void (*function)(void*), void* argument, void* dsoHandle) {
    return hobix::RegisterAtExit(function, argument, dsoHandle);
}
void* __dso_handle = &__dso_handle;
}
