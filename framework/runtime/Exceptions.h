// Framework exceptions: each carries a negative error code that becomes the
// result of the module load or of the system call that failed.
#pragma once
#include <stdexcept>

#include "Types.h"

namespace hobix {

// Error codes of the framework (all inside -4095..-1).
enum ErrorCode : int {
    kErrFltMgrInit = -500,
    kErrLivePatchHelper = -501,
    kErrHookNoDevice = -502,
    kErrHookBusy = -503,
    kErrHookNoEntry = -504,
    kErrHookInvalid = -505,
    kErrHookExists = -506,
    kErrUnknownException = -507,
    kErrUserCopy = -508,
    kErrSetMemory = -509,
    kErrMountOffsets = -510,
    kErrImportNotFound = -511,
};

class GazoException : public std::runtime_error {
public:
    // value is an error code or an NTSTATUS; it is packed by StatusToErrorCode.
    GazoException(const char* message, s32 value);
    ~GazoException() override;
    int code() const { return code_; }

private:
    int code_;
};

// A failed initialisation step of the framework itself.
class InitFuncError : public GazoException {
public:
    InitFuncError(const char* message, s32 code) : GazoException(message, code) {}
    ~InitFuncError() override;
};

// A kernel symbol that could not be found; the message is the symbol's name.
class ResolveNotFound : public GazoException {
public:
    ResolveNotFound(const char* name, s32 code) : GazoException(name, code) {}
    ~ResolveNotFound() override;
};

}  // namespace hobix
