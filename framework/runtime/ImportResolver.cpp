// The first static constructor: resolves every kernel import before any
// other global object is built.
#include "Imports.h"

namespace hobix {
namespace {
struct ImportResolver {
    ImportResolver() { ResolveImports(); }
};
__attribute__((init_priority(101))) ImportResolver gImportResolver;
}  // namespace
}  // namespace hobix
