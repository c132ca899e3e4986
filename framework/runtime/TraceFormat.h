// Rewrites the Windows trace specifiers that the library and the driver use
// into kernel printk format, and prints such messages.
#pragma once
#include <tuple>

#include "../kernel/CountedString.h"
#include "Log.h"
#include "NoWaitString.h"

namespace hobix {

// Returns a copy of format with every trace specifier replaced; functionName
// stands in for "%!FUNC!". Allocates without sleeping; throws std::bad_alloc.
NoWaitString TranslateTraceFormat(const char* format, const char* functionName);

namespace trace_detail {
template <typename T>
inline std::tuple<T> Arg(T value) { return std::tuple<T>(value); }
// "%wZ" becomes "%.*s": a counted string travels as its length and buffer, so
// the kernel prints exactly Length bytes of a text that need not end in NUL.
inline std::tuple<int, const char*> Arg(const STRING* s) {
    if (!s || !s->Buffer) return std::tuple<int, const char*>(6, "(null)");
    return std::tuple<int, const char*>(s->Length, s->Buffer);
}
inline std::tuple<int, const char*> Arg(STRING* s) { return Arg(static_cast<const STRING*>(s)); }
}  // namespace trace_detail

template <typename... Args>
void TracePrint(const char* functionName, const char* format, Args... args) {
    LogSinkFn sink = LogSink();
    if (!sink) return;
    try {
        NoWaitString translated = TranslateTraceFormat(format, functionName);
        std::apply([&](auto... flat) { sink(translated.c_str(), flat...); },
                   std::tuple_cat(trace_detail::Arg(args)...));
    } catch (...) {
        // A message that cannot be translated is dropped, never fatal.
    }
}

}  // namespace hobix

// Logging of subsystems written with Windows trace specifiers.
#define GAZO_TRACE(fmt, ...) ::hobix::TracePrint(__func__, fmt, ##__VA_ARGS__)
