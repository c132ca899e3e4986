/*
 * Expands one slot list into compile-time offset checks and again into the addresses that fill the
 * constant table, so the checks and the initialiser cannot disagree on the order.
 */
#include "DexilApi.h"

// Every entry sits at its slot: a row left out or moved fails here.
static_assert(__builtin_offsetof(DEXIL_ROOT_API, EventProcessingApi) == 0, "EventProcessingApi");
static_assert(__builtin_offsetof(DEXIL_ROOT_API, ProcessTrackingApi) == sizeof(void*), "ProcessTrackingApi");
// With 8-byte pointers, slot 2 must lie at offset 16.
#define DEXIL_API_CHECK(slot, name)                                                                \
    static_assert(__builtin_offsetof(DEXIL_ROOT_API, name) == (slot) * sizeof(void*), #name); \
    static_assert((slot) < DEXIL_API_SLOT_COUNT, #name);
DEXIL_API_FUNCTION_SLOTS(DEXIL_API_CHECK)
#undef DEXIL_API_CHECK

#define DEXIL_API_VALUE(slot, name) &::name,
const DEXIL_ROOT_API DEXIL_API = {&EventProcessingApi, PST_API, DEXIL_API_FUNCTION_SLOTS(DEXIL_API_VALUE)};
#undef DEXIL_API_VALUE

const DEXIL_ROOT_API* const Dexil = &DEXIL_API;
