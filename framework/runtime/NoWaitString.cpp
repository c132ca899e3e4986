/*
 * Keeps a terminated byte string in one owned buffer that grows on demand. All text enters through
 * replace, which reserves room for the new size plus the terminator before it moves any bytes.
 * Moves hand the buffer over and empty the source, so each buffer is freed once.
 */
#include "NoWaitString.h"

#include <new>

#include "Memory.h"

namespace hobix {

NoWaitString::NoWaitString(const char* text) {
    u64 length = __builtin_strlen(text);
    replace(0, 0, text, length);
}

NoWaitString::NoWaitString(NoWaitString&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
}

NoWaitString& NoWaitString::operator=(NoWaitString&& other) noexcept {
    if (this != &other) {
        MemFree(data_);
        data_ = other.data_;
        size_ = other.size_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.size_ = other.capacity_ = 0;
    }
    return *this;
}

NoWaitString::~NoWaitString() { MemFree(data_); }

void NoWaitString::reserve(u64 capacity) {
    if (capacity <= capacity_) return;
    u64 grown = capacity_ ? capacity_ * 2 : 64;
    if (grown < capacity) grown = capacity;
    // Doubling must not ask the no-wait allocator for more than it serves
    // when the string itself would still fit.
    if (grown > kNoWaitLimit && capacity <= kNoWaitLimit) grown = kNoWaitLimit;
    char* fresh = static_cast<char*>(MemAllocNoWait(grown));
    // Thrown before any member changes, so a failed growth leaves the old string intact.
    if (!fresh) throw std::bad_alloc();
    if (data_) __builtin_memcpy(fresh, data_, size_ + 1);
    MemFree(data_);
    data_ = fresh;
    capacity_ = grown;
}

u64 NoWaitString::find(const char* needle, u64 needleLength, u64 from) const {
    // An empty needle is never found.
    if (needleLength == 0 || size_ < needleLength) return kNotFound;
    for (u64 i = from; i + needleLength <= size_; ++i) {
        if (__builtin_memcmp(data_ + i, needle, needleLength) == 0) return i;
    }
    return kNotFound;
}

void NoWaitString::replace(u64 position, u64 length, const char* text, u64 textLength) {
    // The range must lie within the string, or the unsigned subtractions wrap. Replacing 2 bytes
    // at 1 of "abcdef" by "XYZ" gives size 7 and a tail of 3, hence "aXYZdef".
    u64 newSize = size_ - length + textLength;
    reserve(newSize + 1);
    u64 tail = size_ - position - length;
    // The tail moves first, since longer text would overwrite its start; the ranges may overlap.
    __builtin_memmove(data_ + position + textLength, data_ + position + length, tail);
    __builtin_memcpy(data_ + position, text, textLength);
    size_ = newSize;
    data_[size_] = '\0';
}

}  // namespace hobix
