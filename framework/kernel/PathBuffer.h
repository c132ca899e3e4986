// A path built backwards from the end of a no-wait buffer, as a walk from a
// dentry up to its root produces it. Usable inside RCU read sections.
#pragma once
#include "runtime/Types.h"

namespace hobix {

class PathBuffer {
public:
    static constexpr u32 kInitialSize = 4096;
    static constexpr u32 kLimit = 65535;
    enum class Result { kOk, kTooLong, kNoMemory };

    PathBuffer() = default;
    ~PathBuffer();
    PathBuffer(const PathBuffer&) = delete;
    PathBuffer& operator=(const PathBuffer&) = delete;

    // Allocates the first 4096 bytes; false when that fails.
    bool Init();
    // Starts in the caller's storage (e.g. on the stack, outliving this
    // buffer); a longer path moves to allocated memory. size >= 2.
    void Init(char* storage, u32 size);
    // Puts text in front of what was built so far.
    Result Prepend(const char* text, u32 length);
    // Grows to size bytes (at most kLimit), keeping the text at the end.
    Result Grow(u32 size);
    void Clear();

    const char* Text() const { return cursor_; }
    u32 Length() const { return capacity_ - 1 - free_; }
    bool Empty() const { return Length() == 0; }

private:
    char* buffer_ = nullptr;
    char* cursor_ = nullptr;
    u32 free_ = 0;
    u32 capacity_ = 0;
    bool owned_ = false;
};

}  // namespace hobix
