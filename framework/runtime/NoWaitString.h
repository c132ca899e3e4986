// A growable byte string whose storage comes from the no-wait allocator, so it
// can be built with interrupts disabled or under spin locks.
#pragma once
#include "Types.h"

namespace hobix {

class NoWaitString {
public:
    NoWaitString() = default;
    explicit NoWaitString(const char* text);
    NoWaitString(NoWaitString&& other) noexcept;
    NoWaitString& operator=(NoWaitString&& other) noexcept;
    NoWaitString(const NoWaitString&) = delete;
    NoWaitString& operator=(const NoWaitString&) = delete;
    ~NoWaitString();

    const char* c_str() const { return data_ ? data_ : ""; }
    u64 size() const { return size_; }
    // Position of needle at or after from, or kNotFound.
    u64 find(const char* needle, u64 needleLength, u64 from) const;
    // Replaces length bytes at position by the given text.
    void replace(u64 position, u64 length, const char* text, u64 textLength);

    static constexpr u64 kNotFound = ~0ull;

private:
    void reserve(u64 capacity);
    char* data_ = nullptr;
    u64 size_ = 0;
    u64 capacity_ = 0;
};

}  // namespace hobix
