// The exception boundary of an entry point that user space reaches through a
// file operation (ioctl, read): a failure becomes the system call's negative
// result and one log line; nothing escapes into the kernel.
#pragma once
#include <exception>
#include <new>

#include "Exceptions.h"
#include "Log.h"

namespace hobix {

// Runs work() for the entry point operation of a component that logs under
// tag (with its trailing blank). Any context the entry point runs in.
template <typename Work>
long UserEntryBoundary(const char* tag, const char* operation, Work&& work) noexcept {
    try {
        return work();
    } catch (const GazoException& e) {
        LogError("", "%sGAZO exception caught during <%s>: %s (error code %d)\n", tag, operation, e.what(),
                 e.code());
        return e.code();
    } catch (const std::bad_alloc& e) {
        LogError("", "%sException <bad_alloc> caught during <%s>: %s\n", tag, operation, e.what());
        return -12;
    } catch (const std::exception& e) {
        LogError("", "%sException caught during <%s>: %s\n", tag, operation, e.what());
        return kErrUnknownException;
    }
}

}  // namespace hobix
