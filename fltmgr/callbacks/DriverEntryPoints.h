// The driver's entry points that the emulation calls directly (no callback
// registration): context cleanup routines and operation handlers. The driver
// defines them; until it exists, only the test artefact links the emulation,
// with its test driver behind these same names.
#pragma once
#include "fltmgr/callbacks/MinifilterRecords.h"

extern "C" {

void VornpInstanceContextCleanup(void* context, u16 contextType);
void VornpStreamContextCleanup(void* context, u16 contextType);
void VornpStreamHandleContextCleanup(void* context, u16 contextType);

}  // extern "C"
