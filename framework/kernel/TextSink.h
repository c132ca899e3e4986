// Where a query writes its text, so that the caller's own string object is
// the only allocation (no intermediate buffers or copies).
#pragma once
#include "runtime/Types.h"

namespace hobix {

class TextSink {
public:
    // Room for up to capacity bytes; a later call replaces an earlier room
    // (its text is lost). NULL when there is no memory. May sleep.
    virtual char* Reserve(u32 capacity) = 0;
    // The text in the last room is length bytes long (at most its capacity).
    virtual void Commit(u32 length) = 0;

protected:
    ~TextSink() = default;
};

}  // namespace hobix
