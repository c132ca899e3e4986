#include "TraceFormat.h"

namespace hobix {

namespace {

struct TraceSpecifier {
    const char* from;
    u64 fromLength;
    const char* to;
    u64 toLength;
};

#define GAZO_SPEC(from, to) {from, sizeof(from) - 1, to, sizeof(to) - 1}

// Plain "%p" prints a hashed pointer; only a debug build shows raw addresses.
#ifdef GAZO_DEBUG_RAW_POINTERS
#define GAZO_POINTER_FORMAT "%px"
#else
#define GAZO_POINTER_FORMAT "%p"
#endif

// Applied in this order; each replacement is skipped over before searching on.
const TraceSpecifier kSpecifiers[] = {
    GAZO_SPEC("%p", GAZO_POINTER_FORMAT),
    GAZO_SPEC("%!GUID!", "{%pU}"),
    GAZO_SPEC("%!STATUS!", "0x%08x"),
    GAZO_SPEC("%!MVORN_COMMAND!", "{%d}"),
    GAZO_SPEC("%I64X", "0x%08llx"),
    // A counted string is passed on as its length and buffer (TracePrint).
    GAZO_SPEC("%wZ", "%.*s"),
};

#undef GAZO_SPEC

void ReplaceAll(NoWaitString& text, const char* from, u64 fromLength, const char* to, u64 toLength) {
    u64 position = text.find(from, fromLength, 0);
    while (position != NoWaitString::kNotFound) {
        text.replace(position, fromLength, to, toLength);
        position = text.find(from, fromLength, position + toLength);
    }
}

}  // namespace

NoWaitString TranslateTraceFormat(const char* format, const char* functionName) {
    NoWaitString text(format);
    for (const TraceSpecifier& spec : kSpecifiers) {
        // An identity row (the production "%p") needs no pass.
        if (spec.fromLength == spec.toLength && __builtin_memcmp(spec.from, spec.to, spec.toLength) == 0) continue;
        ReplaceAll(text, spec.from, spec.fromLength, spec.to, spec.toLength);
    }
    static const char kFunc[] = "%!FUNC!";
    ReplaceAll(text, kFunc, sizeof(kFunc) - 1, functionName, __builtin_strlen(functionName));
    return text;
}

}  // namespace hobix
