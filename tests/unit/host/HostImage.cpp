// The install-time data that GazoInfo.S and the installer provide in the module.
#include "runtime/Imports.h"

extern "C" {
const GazoInfo cInfo = {sizeof(GazoInfo), 0, 0, 0, 0, "host unit tests"};
// Unused: the tests install gSymbolLookup themselves before resolving.
const u64 cSymAddressOffset = 0;
// Page-aligned as in the image, so the protected page is the table's own.
alignas(4096) char gDynSymTable[GAZO_DYNSYM_TABLE_SIZE];
u32 cCurrentTask = 0;
}
