// Host stand-ins for the kernel's object caches: malloc-backed, counting
// live caches and objects so that tests see leaks and failed allocations.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "runtime/Types.h"

namespace host {

// Fills the cache slots of the import table. Also resets the records below.
void InstallObjectCacheImports();
// Makes the nth cache allocation from now on fail (1 = the next); 0 = never.
void FailCacheAllocation(unsigned nth);
// Makes the next cache creations fail while set.
void FailCacheCreation(bool fail);
size_t LiveCaches();
// The names the live caches were created with.
std::vector<std::string> LiveCacheNames();
size_t LiveCacheObjects();
// Flags of the last cache allocation.
u32 LastCacheAllocationFlags();

}  // namespace host
