// Host stand-ins for the kernel's page allocator used by the record log:
// naturally aligned, zeroed blocks, counted so tests see leaks.
#pragma once
#include <cstddef>

namespace host {

size_t LivePageBlocks();
// Makes the nth page allocation from now on fail (1 = the next); 0 = never.
void FailPageAllocation(unsigned nth);

}  // namespace host
