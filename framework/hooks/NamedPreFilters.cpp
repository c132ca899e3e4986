// The pre-filters the ftrace callback calls by name (hooks/HookLayout.h).
// Weak copies here, so that every core links against the callback: the one
// with the file hooks replaces them with its own; in any other core no hook
// is given them, and these are never called.
#include "hooks/FtraceHook.h"

extern "C" {
__attribute__((weak)) bool GazoPreFilterOpeningFile(unsigned long) { return true; }
__attribute__((weak)) bool GazoPreFilterCreatingOpen(unsigned long) { return true; }
__attribute__((weak)) bool GazoPreFilterRegularFile(unsigned long) { return true; }
}

namespace hobix {

u8 NamedPreFilterKind(HookFilterRoutine filter) {
    if (filter == GazoPreFilterOpeningFile) return GAZO_FILTER_OPENING_FILE;
    if (filter == GazoPreFilterCreatingOpen) return GAZO_FILTER_CREATING_OPEN;
    if (filter == GazoPreFilterRegularFile) return GAZO_FILTER_REGULAR_FILE;
    return GAZO_FILTER_BY_POINTER;
}

}  // namespace hobix
