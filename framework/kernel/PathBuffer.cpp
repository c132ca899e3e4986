/*
 * Builds a NUL-terminated string from its end towards its start, moving it to a larger allocation
 * when the room in front runs out. cursor_ stays at buffer_ + free_, so the length follows from
 * capacity_ and free_ alone. One of the Init calls has to come before Clear, Prepend or Grow.
 */
#include "PathBuffer.h"

#include "runtime/Memory.h"

namespace hobix {

PathBuffer::~PathBuffer() {
    if (owned_) MemFree(buffer_);
}

bool PathBuffer::Init() {
    buffer_ = static_cast<char*>(MemAllocNoWait(kInitialSize));
    if (!buffer_) return false;
    owned_ = true;
    capacity_ = kInitialSize;
    Clear();
    return true;
}

void PathBuffer::Init(char* storage, u32 size) {
    buffer_ = storage;
    owned_ = false;
    capacity_ = size;
    Clear();
}

void PathBuffer::Clear() {
    free_ = capacity_ - 1;
    cursor_ = buffer_ + free_;
    *cursor_ = '\0';
}

PathBuffer::Result PathBuffer::Grow(u32 size) {
    if (size <= capacity_) return Result::kOk;
    if (size > kLimit) size = kLimit;
    char* bigger = static_cast<char*>(MemAllocNoWait(size));
    if (!bigger) return Result::kNoMemory;
    // Taken before capacity_ and free_ change, since Length() is computed from both.
    const u32 length = Length();
    // The text and its terminating NUL move to the end of the new buffer.
    __builtin_memcpy(bigger + size - 1 - length, cursor_, length + 1);
    if (owned_) MemFree(buffer_);
    buffer_ = bigger;
    owned_ = true;
    capacity_ = size;
    free_ = size - 1 - length;
    cursor_ = buffer_ + free_;
    return Result::kOk;
}

PathBuffer::Result PathBuffer::Prepend(const char* text, u32 length) {
    if (length > free_) {
        // With capacity 256, length 250 and 10 new bytes, needed is 261 and size becomes 512;
        // free_ is 261 after growing and 251 after the copy.
        const u64 needed = static_cast<u64>(Length()) + length + 1;
        if (needed > kLimit) return Result::kTooLong;
        // Double at least, so deep paths do not regrow at every name.
        u64 size = static_cast<u64>(capacity_) * 2;
        if (size < needed) size = needed;
        const Result grown = Grow(size > kLimit ? kLimit : static_cast<u32>(size));
        if (grown != Result::kOk) return grown;
    }
    cursor_ -= length;
    free_ -= length;
    __builtin_memcpy(cursor_, text, length);
    return Result::kOk;
}

}  // namespace hobix
