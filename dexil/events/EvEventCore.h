// Start-up and teardown of the event core: indications, clients,
// connections, filters, filter references, the active filter table and
// collections. The work queues and the deferred release must run first and
// stop last. Process context; teardown sleeps until every client and
// collection is gone.
#pragma once
#include "runtime/Types.h"

NTSTATUS EvpInitEventCore();
void EvpUninitEventCore();
