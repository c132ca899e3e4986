/*
 * Fills the table of function pointers after checking at compile time that each slot number in the
 * list agrees with the real offset of its member; the same list is expanded for the checks and for
 * the values, so the two can't drift apart.
 */
#include "EventProcessingApi.h"

#include "runtime/NtStatus.h"

// Every named entry sits at its slot: a row left out or moved fails here.
#define EV_API_CHECK(slot, name)                                                                      \
    static_assert(__builtin_offsetof(EVENT_PROCESSING_API, name) == (slot) * sizeof(void*), #name); \
    static_assert((slot) < EV_PROCESSING_API_SLOT_COUNT, #name);
#define EV_API_EMPTY_CHECK(slot, name)                                                                       \
    static_assert(__builtin_offsetof(EVENT_PROCESSING_API, Slot##slot) == (slot) * sizeof(void*), #name); \
    static_assert((slot) < EV_PROCESSING_API_SLOT_COUNT, #name);
EV_PROCESSING_API_SLOTS(EV_API_CHECK, EV_API_EMPTY_CHECK)
#undef EV_API_CHECK
#undef EV_API_EMPTY_CHECK

NTSTATUS EvReleaseClientUnsupported(EV_CLIENT*) { return STATUS_NOT_SUPPORTED; }

NTSTATUS EvReleasePermanentFiltersClientNone(EV_CLIENT*) { return STATUS_OBJECT_NAME_NOT_FOUND; }

NTSTATUS EvEmptySlot() { return STATUS_NOT_SUPPORTED; }

#define EV_API_VALUE(slot, name) &::name,
// Values are matched by position, not by name: the one for row 39 lands in Slot39, so both kinds
// of row share one macro.
const EVENT_PROCESSING_API EventProcessingApi = {EV_PROCESSING_API_SLOTS(EV_API_VALUE, EV_API_VALUE)};
#undef EV_API_VALUE
