// The module's one log sink: the kernel's print routine from the import
// table, with the level marker, level letter and "[gazo] " prefix built at
// compile time. Tags carry their trailing blank ("dbg: ").
#pragma once
#include "Imports.h"

namespace hobix {
typedef int (*LogSinkFn)(const char* format, ...);
inline LogSinkFn LogSink() { return reinterpret_cast<LogSinkFn>(BaseImportTable[kBaseLogPrint]); }
}  // namespace hobix

// Messages that run before the imports are resolved test the slot first.
#define GAZO_PRINT_RAW(...)                                  \
    do {                                                     \
        ::hobix::LogSinkFn gazoSink_ = ::hobix::LogSink();   \
        if (gazoSink_) gazoSink_(__VA_ARGS__);               \
    } while (0)

#define GAZO_LOG_PREFIX(digit, letter) "\001" digit letter ": [gazo] "

#define LogBug(tag, fmt, ...) GAZO_PRINT_RAW(GAZO_LOG_PREFIX("0", "M") tag fmt, ##__VA_ARGS__)
#define LogCritical(tag, fmt, ...) GAZO_PRINT_RAW(GAZO_LOG_PREFIX("2", "C") tag fmt, ##__VA_ARGS__)
#define LogError(tag, fmt, ...) GAZO_PRINT_RAW(GAZO_LOG_PREFIX("3", "E") tag fmt, ##__VA_ARGS__)
#define LogWarning(tag, fmt, ...) GAZO_PRINT_RAW(GAZO_LOG_PREFIX("4", "W") tag fmt, ##__VA_ARGS__)
#define LogInfo(tag, fmt, ...) GAZO_PRINT_RAW(GAZO_LOG_PREFIX("6", "I") tag fmt, ##__VA_ARGS__)
// Banners and the entry code's exception messages carry no level at all.
#define LogNoLevel(fmt, ...) GAZO_PRINT_RAW(fmt, ##__VA_ARGS__)
