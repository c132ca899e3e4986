#include "Exceptions.h"

#include "StatusConversion.h"

namespace hobix {

GazoException::GazoException(const char* message, s32 value)
    : std::runtime_error(message), code_(StatusToErrorCode(static_cast<u32>(value))) {}

// Out-of-line destructors anchor the virtual tables and type information here.
GazoException::~GazoException() = default;
InitFuncError::~InitFuncError() = default;
ResolveNotFound::~ResolveNotFound() = default;

}  // namespace hobix
