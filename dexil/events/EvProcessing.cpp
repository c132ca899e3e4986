/*
 * Turns one event and the filters that match it into a single verdict word, calling client sinks
 * on the way. The entry points fill in the event's origin and leave early for an exempt one; the
 * filter list then goes to ProcessEvent, or to a shortcut when one attached verdict settles the
 * matter. ProcessEvent works in passes: indications are built from the front of the list until the
 * sink changes, the sink is called, the answers are merged and the indications freed. An
 * EvVerdictRecord carries verdict and state from pass to pass. EvpInitFilterIndications has to run
 * first, as it creates the cache behind the indications.
 */
#include "EvProcessing.h"

#include "../ZrMemory.h"
#include "../ZrObjectCache.h"
#include "runtime/NtStatus.h"
#include "../filters/EvActiveFilterTable.h"
#include "../filters/EvConditions.h"
#include "EvClient.h"
#include "EvConnection.h"
#include "EvOrigin.h"
#include "runtime/Log.h"

namespace {

ZR_OBJECT_CACHE* gIndicationCache;

// An attached verdict with any of these ends the event (0x1000000 as 0x4).
constexpr u32 kFinalAttached = EV_VERDICT_FINAL_MASK | EV_VERDICT_NONE;
// Bits taken out of a verdict after the sink's call. The error bit is first turned into
// EV_STATE_ERROR; ProcessEvent adds NONE and ERROR to the result from the state.
constexpr u32 kErrorCleared = EV_VERDICT_NONE | EV_VERDICT_ERROR | EV_VERDICT_NOT_WAITED;
constexpr u32 kReportedFlags = 2;

// The merged answer so far of one ProcessEvent call. The other fields count only once State has
// EV_STATE_STOP or EV_STATE_RECORDED; until then both pointers are null and Verdict is 0.
struct EvVerdictRecord {
    u32 State;
    EV_FILTER* Filter;  // a reference
    u32 Verdict;
    ObjectHeader* Object;  // a reference
};

// Takes the new references before dropping the old ones: the same filter or object may be recorded
// twice in a row, and its count must not reach zero in between.
void SetVerdictRecord(EvVerdictRecord* record, u32 verdict, EV_FILTER* filter, ObjectHeader* object) {
    EvReferenceFilter(filter);
    if (object) ReferenceObject(object);
    if (record->Filter) EvDereferenceFilterDeferred(record->Filter);
    if (record->Object) DereferenceObject(record->Object);
    record->Filter = filter;
    record->Object = object;
    record->Verdict = verdict;
}

void SetFinal(EvVerdictRecord* record, u32 verdict, EV_FILTER* filter, ObjectHeader* object) {
    SetVerdictRecord(record, verdict, filter, object);
    record->State = (record->State & ~EV_STATE_RECORDED) | EV_STATE_STOP;
}

void DropEntry(EvFilterRef* entry) {
    RemoveEntryList(&entry->Links);
    EvFreeFilterRef(entry);
}

// Every entry after the first of the list.
void DropAllButFirst(LIST_ENTRY* list) {
    LIST_ENTRY* first = list->Flink;
    while (first->Flink != list) DropEntry(EvpFilterRefOf(first->Flink));
}

void DropLaterOfClient(LIST_ENTRY* list, u32 clientId) {
    LIST_ENTRY* first = list->Flink;
    for (LIST_ENTRY* e = first->Flink; e != list;) {
        LIST_ENTRY* next = e->Flink;
        if (EvpFilterRefOf(e)->Filter->ClientId == clientId) DropEntry(EvpFilterRefOf(e));
        e = next;
    }
}

// Gives the indication its own packed copy of the filter's reported conditions: one walk sizes the
// block, a second fills it. Records are a header and Size bytes without padding, so adding both
// leads to the next one. Reported values of 4 and 10 bytes, for example, need two parameter
// headers plus 14 bytes.
void CopyReportedConditions(EV_FILTER* filter, EV_FILTER_INDICATION* indication) {
    if (!(EvpLoadFilterFlags(filter) & EV_FILTER_REPORTS_CONDITIONS)) return;
    u64 size = 0;
    u32 count = 0;
    const u8* at = filter->Conditions;
    for (u32 i = 0; i < filter->ConditionCount; ++i) {
        auto* c = reinterpret_cast<const EV_CONDITION_RECORD*>(at);
        if (c->Flags & EV_COND_REPORTED) {
            size += EV_PARAMETER_HEADER + static_cast<u64>(c->Size);
            ++count;
        }
        at += EV_CONDITION_HEADER + static_cast<u64>(c->Size);
    }
    // Preparation kept this within the no-wait limit; a failed allocation
    // leaves the copy out.
    u8* copy = static_cast<u8*>(ZrAllocNoWait(size));
    if (!copy) return;
    u8* out = copy;
    at = filter->Conditions;
    for (u32 i = 0; i < filter->ConditionCount; ++i) {
        auto* c = reinterpret_cast<const EV_CONDITION_RECORD*>(at);
        if (c->Flags & EV_COND_REPORTED) {
            EV_PARAMETER_RECORD record = {c->Size, c->ParameterId, kReportedFlags};
            __builtin_memcpy(out, &record, sizeof(record));
            __builtin_memcpy(out + EV_PARAMETER_HEADER, c + 1, c->Size);
            out += EV_PARAMETER_HEADER + static_cast<u64>(c->Size);
        }
        at += EV_CONDITION_HEADER + static_cast<u64>(c->Size);
    }
    indication->Conditions = copy;
    indication->ConditionCount = count;
}

// Allocates without waiting and returns null on failure; a missing copy of the conditions is no
// failure. Filter stays null until BuildSinkIndications moves the list entry's reference in.
EV_FILTER_INDICATION* NewIndication(EV_FILTER* filter, u32 verdict) {
    if (!gIndicationCache) return nullptr;
    auto* indication = static_cast<EV_FILTER_INDICATION*>(ZrAllocateFromCache(gIndicationCache, true));
    if (!indication) return nullptr;
    __builtin_memset(indication, 0, sizeof(*indication));
    InitializeListHead(&indication->Links);
    InitializeListHead(&indication->SinkLinks);
    indication->FilterFlags = EvpLoadFilterFlags(filter);
    indication->ClientId = filter->ClientId;
    indication->FilterId = filter->Id;
    indication->FilterParameter = filter->Parameter;
    indication->Verdict = verdict;
    if (filter->ExtraVerdict) {
        ReferenceObject(filter->ExtraVerdict);
        indication->ExtraVerdict = filter->ExtraVerdict;
    }
    if (EvpLoadFilterFlags(filter) & EV_FILTER_PERMANENT) indication->Guid = filter->Guid;
    CopyReportedConditions(filter, indication);
    return indication;
}

// Frees what the indication owns but does not unlink it, so a linked one must come off its list
// first. Filter may be null after ReturnToEntry.
void FreeIndication(EV_FILTER_INDICATION* indication) {
    if (indication->Filter) EvDereferenceFilterDeferred(indication->Filter);
    if (indication->ExtraVerdict) DereferenceObject(indication->ExtraVerdict);
    hobix::MemFree(indication->Conditions);
    ZrFreeToCache(gIndicationCache, indication);
}

// Gives an indication's filter back to the list entry and frees the rest.
void ReturnToEntry(EvFilterRef* entry, EV_FILTER_INDICATION* indication) {
    // The reference moves back without a count change; were Filter not cleared, FreeIndication
    // would drop the reference the entry now holds again.
    entry->Filter = indication->Filter;
    indication->Filter = nullptr;
    FreeIndication(indication);
}

// One pass: the indications of consecutive matches of one sink.
EV_SINK* BuildSinkIndications(const EV_EVENT* event, void* callerContext, LIST_ENTRY* list, EvVerdictRecord* record,
                              EV_EVENT_CONTEXT* context) {
    // Holds one sink reference, which passes to ProcessEvent to be released after the call. Null
    // is returned when nothing is to be delivered: the list has run out or STOP is set.
    EV_SINK* current = nullptr;
    while (!IsListEmpty(list) && !(record->State & EV_STATE_STOP)) {
        EvFilterRef* entry = EvpFilterRefOf(list->Flink);
        EV_FILTER* filter = entry->Filter;
        EV_CLIENT* client = filter->Client;
        // Local copies: the pre-callback may change both for this event without touching the
        // filter, which other events share.
        u32 flags = EvpLoadFilterFlags(filter);
        u32 verdict = filter->Verdict;
        if (!(record->State & (EV_STATE_NO_CALLBACKS | EV_STATE_STOP)) && client->PreCallback)
            client->PreCallback(client, event, callerContext, filter, &verdict, &flags);
        // This bit is kept for the answer further down, when a filter needs its client but the
        // caller forbids asking.
        verdict &= ~EV_VERDICT_NOT_WAITED;
        if (!(flags & EV_FILTER_WAITS_FOR_VERDICT)) {
            if (verdict & kFinalAttached) {
                // Nothing behind a final verdict matters any more. The current entry stays, since
                // it may still have to notify its client.
                DropAllButFirst(list);
                if (!(record->State & EV_STATE_PASS_WAITS)) SetFinal(record, verdict, filter, filter->ExtraVerdict);
            } else if (verdict & EV_VERDICT_END_CLIENT) {
                // Only this client is finished with the event; the filters of other clients stay
                // on the list.
                DropLaterOfClient(list, filter->ClientId);
                if (!(record->State & (EV_STATE_PASS_WAITS | EV_STATE_RECORDED))) {
                    SetVerdictRecord(record, verdict, filter, filter->ExtraVerdict);
                    record->State |= EV_STATE_RECORDED;
                }
            }
            if (!(flags & EV_FILTER_NOTIFY) || (record->State & EV_STATE_VERDICT_ONLY)) {
                DropEntry(entry);
                continue;
            }
        } else if (record->State & (EV_STATE_NO_CALLBACKS | EV_STATE_VERDICT_ONLY)) {
            // The filter needs its client's answer but the caller forbids asking, so NOT_WAITED
            // becomes the final verdict. Indications already built in this pass are still
            // delivered; remaining entries are left to the list's owner.
            SetFinal(record, EV_VERDICT_NOT_WAITED, filter, filter->ExtraVerdict);
            DropEntry(entry);
            break;
        }

        EV_FILTER_INDICATION* indication = NewIndication(filter, verdict);
        if (!indication) {
            record->State |= EV_STATE_ERROR;
            DropEntry(entry);
            continue;
        }
        indication->FilterFlags = flags;
        indication->Filter = filter;  // the entry's reference moves over
        entry->Filter = nullptr;

        if (flags & EV_FILTER_OFFLINE_ROUTE) {
            // An earlier client in this pass has not answered yet, and its answer may stop the
            // event or remove this client's filters. The entry goes back and waits for the next
            // pass.
            if (record->State & EV_STATE_PASS_WAITS) {
                ReturnToEntry(entry, indication);
                break;
            }
            EvpCaptureEventContext(context, event, flags);
            bool taken = false;
            // Success with taken still false means the queue did not take the event, and delivery
            // goes on through the sink below. Otherwise the indication is freed at once, so a
            // queue that keeps it needs its own copy.
            NTSTATUS status = EvpEnqueueOffline(&client->Queue, event, context, indication, &taken);
            if (!NT_SUCCESS(status) || taken) {
                record->State |= NT_SUCCESS(status) ? EV_STATE_OFFLINE : EV_STATE_ERROR;
                FreeIndication(indication);
                DropEntry(entry);
                continue;
            }
        }

        EV_SINK* sink = EvpReferenceClientSink(client);
        if (!sink) {
            if (flags & EV_FILTER_OFFLINE_ROUTE) record->State |= EV_STATE_OFFLINE;
            FreeIndication(indication);
            DropEntry(entry);
            continue;
        }
        // The first match chooses the sink of the pass; a match with another sink ends the pass
        // and its entry is returned. Priority order is kept, not grouped by sink: matches with
        // sinks S1, S1, S2, S1 make three passes of two, one and one indications.
        // EV_SINK_ONE_PER_CALL ends the pass after one. Each look-up brings its own reference, so
        // the surplus ones are released.
        if (!current) {
            current = sink;
        } else if (sink != current || (EvpGetSinkFlags(current) & EV_SINK_ONE_PER_CALL)) {
            ReturnToEntry(entry, indication);
            EvpReleaseSink(sink);
            break;
        } else {
            EvpReleaseSink(sink);
        }
        if (flags & EV_FILTER_WAITS_FOR_VERDICT) {
            record->State |= EV_STATE_PASS_WAITS;
            indication->IndicationFlags |= EV_INDICATION_WAITS_FOR_VERDICT;
        }
        EvpCaptureEventContext(context, event, flags);
        InsertTailList(&context->Indications, &indication->Links);
        DropEntry(entry);
    }
    if (!IsListEmpty(&context->Indications)) return current;
    if (current) EvpReleaseSink(current);
    return nullptr;
}

// NOT_FINAL only tells ApplyIndicationResults how to go on, so the recorded verdict does not keep
// it.
void RecordFromIndication(EvVerdictRecord* record, EV_FILTER_INDICATION* indication, u32 verdict) {
    SetVerdictRecord(record, verdict & ~EV_VERDICT_NOT_FINAL, indication->Filter, indication->ExtraVerdict);
}

// Merges the pass after the sink has returned, in list order. A later verdict replaces a recorded
// one until one of them sets STOP. If client A answers with a final bit and NOT_FINAL, and client
// B with a final bit alone, A's verdict is recorded, then B's replaces it and stops the event. If
// B's answer has neither a final bit nor END_CLIENT, A's stands.
void ApplyIndicationResults(LIST_ENTRY* list, EV_EVENT_CONTEXT* context, const EV_EVENT* event, void* callerContext,
                            EvVerdictRecord* record) {
    LIST_ENTRY* head = &context->Indications;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        auto* indication = CONTAINING_RECORD(e, EV_FILTER_INDICATION, Links);
        u32 v = indication->Verdict;
        if (v & EV_VERDICT_ERROR) record->State |= EV_STATE_ERROR;
        u32 stored = v & ~kErrorCleared;
        indication->Verdict = stored;
        EV_CLIENT* client = indication->Filter->Client;
        if (!(record->State & EV_STATE_NO_CALLBACKS) && (stored & EV_VERDICT_POST_CALLBACK) && client->PostCallback)
            client->PostCallback(client, event, callerContext, indication->Filter, stored);
        // The loop runs on after a stop: later indications still report errors and get their
        // post-callbacks, but no longer change the verdict.
        if (record->State & EV_STATE_STOP) continue;
        if (stored & EV_VERDICT_END_CLIENT) {
            RecordFromIndication(record, indication, stored);
            record->State |= EV_STATE_RECORDED;
            if (!(stored & EV_VERDICT_NOT_FINAL)) {
                // The client's part ends here: its later answers in this
                // pass are not applied and its remaining filters not asked.
                for (LIST_ENTRY* later = e->Flink; later != head;) {
                    // Read before other is freed. Removal starts behind e, so the outer loop's
                    // position stays valid.
                    LIST_ENTRY* next = later->Flink;
                    auto* other = CONTAINING_RECORD(later, EV_FILTER_INDICATION, Links);
                    if (other->ClientId == indication->ClientId) {
                        RemoveEntryList(later);
                        FreeIndication(other);
                    }
                    later = next;
                }
                EvpRemoveClientFilters(list, indication->ClientId);
            }
        }
        if (stored & EV_VERDICT_FINAL_MASK) {
            RecordFromIndication(record, indication, stored);
            if (stored & EV_VERDICT_NOT_FINAL) record->State |= EV_STATE_RECORDED;
            else record->State |= EV_STATE_STOP;
        }
    }
    // The waiting is over; left set, the bit would keep the next pass from recording attached
    // verdicts.
    record->State &= ~EV_STATE_PASS_WAITS;
}

void FreePassIndications(EV_EVENT_CONTEXT* context) {
    while (!IsListEmpty(&context->Indications))
        FreeIndication(CONTAINING_RECORD(RemoveHeadList(&context->Indications), EV_FILTER_INDICATION, Links));
}

void ReleaseContextReferences(EV_EVENT_CONTEXT* context) {
    if (context->ImagePath) ZrDereferenceStringRef(context->ImagePath);
    if (context->Buffer) ZrDereferenceBufferRef(context->Buffer);
    context->ImagePath = nullptr;
    context->Buffer = nullptr;
}

// Words holds time base, sequence number, process unique id, thread unique id and event time, in
// this order. FillArea leaves the two pointers null.
struct EvParameterArea {
    u64 Words[5];
    ZR_STRING_REF* ImagePath;
    ZR_BUFFER_REF* Buffer;
};

// The answer when no filter matched: NONE, with the error bit added if matching itself failed.
inline u32 EmptyListResult(u32 state, u32* deliveryFlags) {
    if (deliveryFlags) *deliveryFlags = (state & EV_STATE_ERROR) ? EV_DELIVERY_ERROR : 0;
    return EV_VERDICT_NONE | ((state & EV_STATE_ERROR) ? EV_VERDICT_ERROR : 0);
}

// Runs passes until the list is empty or a verdict stops them. Entries can be left on the list
// after a stop or a bypass; freeing them is the caller's part.
u32 ProcessEvent(EV_EVENT* event, void* callerContext, const EvParameterArea* area, LIST_ENTRY* list, u32 state,
                 u32* deliveryFlags, ObjectHeader** object) {
    u32 delivery = 0;
    EvVerdictRecord record = {state, nullptr, 0, nullptr};
    if (IsListEmpty(list)) return EmptyListResult(state, deliveryFlags);
    EV_EVENT_CONTEXT context;
    InitializeListHead(&context.Indications);
    context.TimeBase = area->Words[0];
    context.SequenceNumber = area->Words[1];
    context.ProcessUniqueId = area->Words[2];
    context.ThreadUniqueId = area->Words[3];
    context.EventTime = static_cast<s64>(area->Words[4]);
    context.ImagePath = area->ImagePath;
    context.Buffer = area->Buffer;
    if (context.ImagePath) ZrReferenceStringRef(context.ImagePath);
    if (context.Buffer) ZrReferenceBufferRef(context.Buffer);

    if (EvpIsEventBypassed(event, &context)) {
        LogCritical("DEXIL: ",
                    "Event skipped due to ProcessBypass flag with efVerdict_Default, HookId = 0x%X, Mj = 0x%X, "
                    "Mi = 0x%X\n",
                    event->HookId, event->Mj, event->Mi);
        ReleaseContextReferences(&context);
        if (deliveryFlags) *deliveryFlags = 0;
        return EV_VERDICT_DEFAULT;
    }

    while (!IsListEmpty(list)) {
        EV_SINK* sink = BuildSinkIndications(event, callerContext, list, &record, &context);
        if (!sink) {
            // Without STOP a null sink means the list is used up, so continue ends the loop.
            if (record.State & EV_STATE_STOP) break;
            continue;
        }
        delivery |= EV_DELIVERY_SINK_CALLED;
        // Read here because ApplyIndicationResults clears the bit.
        if (record.State & EV_STATE_PASS_WAITS) delivery |= EV_DELIVERY_WAITED;
        NTSTATUS status = EvExecuteCallbackConnectionSink(sink, event, callerContext, &context, record.State);
        if (!NT_SUCCESS(status)) {
            LogError("DEXIL: ", "EvExecuteCallbackConnectionSink failed with 0x%08x\n", status);
            // A failed call does not discard the pass: the verdicts its indications hold are still
            // merged, with the error bit added to the result.
            record.State |= EV_STATE_ERROR;
        }
        ApplyIndicationResults(list, &context, event, callerContext, &record);
        FreePassIndications(&context);
        EvpReleaseSink(sink);
    }

    u32 result = record.Verdict;
    // With nothing recorded Verdict is still 0, so the result is NONE, or NONE with ERROR after a
    // failure.
    if (!(record.State & (EV_STATE_STOP | EV_STATE_RECORDED))) result |= EV_VERDICT_NONE;
    if (record.State & EV_STATE_ERROR) {
        result |= EV_VERDICT_ERROR;
        delivery |= EV_DELIVERY_ERROR;
    }
    if (record.State & EV_STATE_OFFLINE) delivery |= EV_DELIVERY_OFFLINE;
    // The record's reference passes to the caller, who must drop it; without an object pointer it
    // is dropped here.
    if (object) *object = record.Object;
    else if (record.Object) DereferenceObject(record.Object);
    if (record.Filter) EvDereferenceFilterDeferred(record.Filter);
    ReleaseContextReferences(&context);
    if (deliveryFlags) *deliveryFlags = delivery;
    return result;
}

// An event whose one matching filter yields no indication (it needs no
// client verdict and notifies nobody, or the caller asked for the verdict
// only), with no pre-callback to ask and no bypass to look up: the filter's
// attached verdict is the whole answer.
inline bool IsVerdictOnlyMatch(const EV_EVENT* event, LIST_ENTRY* list, u32 state) {
    // The list must not be empty. With one entry, the second link leads back to the head.
    if (list->Flink->Flink != list) return false;
    EV_FILTER* filter = EvpFilterRefOf(list->Flink)->Filter;
    const u32 flags = EvpLoadFilterFlags(filter);
    if (flags & EV_FILTER_WAITS_FOR_VERDICT) return false;
    if ((flags & EV_FILTER_NOTIFY) && !(state & EV_STATE_VERDICT_ONLY)) return false;
    if (filter->Client->PreCallback && !(state & EV_STATE_NO_CALLBACKS)) return false;
    return !EvpMayEventBeBypassed(event);
}

// ProcessEvent's answer for such an event, recorded and merged as it would
// (final, non-final or none), without its context and passes. Frees the
// list's one entry.
u32 VerdictOnlyResult(LIST_ENTRY* list, u32 state, u32* deliveryFlags, ObjectHeader** object) {
    EvFilterRef* entry = EvpFilterRefOf(list->Flink);
    EV_FILTER* filter = entry->Filter;
    const u32 verdict = filter->Verdict & ~EV_VERDICT_NOT_WAITED;
    // ProcessEvent would not record a verdict with none of these bits; the answer is then NONE and
    // no object.
    const bool recorded = (verdict & (kFinalAttached | EV_VERDICT_END_CLIENT)) != 0;
    u32 result = recorded ? verdict : EV_VERDICT_NONE;
    ObjectHeader* recordedObject = recorded ? filter->ExtraVerdict : nullptr;
    if (object) {
        // Referenced before DropEntry, which may release the last reference to the filter that
        // holds the object.
        if (recordedObject) ReferenceObject(recordedObject);
        *object = recordedObject;
    }
    if (state & EV_STATE_ERROR) result |= EV_VERDICT_ERROR;
    if (deliveryFlags) *deliveryFlags = (state & EV_STATE_ERROR) ? EV_DELIVERY_ERROR : 0;
    DropEntry(entry);
    return result;
}

u32 InitialState(u32 flags) {
    return ((flags & EV_PROCESS_NO_CALLBACKS) ? EV_STATE_NO_CALLBACKS : 0) |
           ((flags & EV_PROCESS_VERDICT_ONLY) ? EV_STATE_VERDICT_ONLY : 0);
}

// Steps 1 and 2 of every entry; true when the event is to be skipped.
bool SkipForOrigin(EV_EVENT* event, u32 flags) {
    // Filled before the exemption test, which reads ProcessId, and also when the exemption is
    // switched off.
    if (!(flags & EV_PROCESS_ORIGIN_FILLED)) EvpFillEventOrigin(event);
    if (flags & EV_PROCESS_NO_EXEMPTION) return false;
    return EvpIsEventSkippedForOrigin(event);
}

void FillArea(EvParameterArea* area, const EV_PROCESS_PARAMETERS* parameters) {
    __builtin_memset(area, 0, sizeof(*area));
    if (parameters) __builtin_memcpy(area->Words, parameters, sizeof(area->Words));
}

u32 ProcessCollected(EV_EVENT* event, void* callerContext, const EV_PROCESS_PARAMETERS* parameters, u32 clientId,
                     u32 flags, u32* deliveryFlags, ObjectHeader** object) {
    // This exit writes neither deliveryFlags nor object, so a caller that reads them sets them
    // beforehand.
    if (SkipForOrigin(event, flags)) return EV_VERDICT_DEFAULT;
    LIST_ENTRY list;
    InitializeListHead(&list);
    EvFilterRefReserve reserve;  // freed with the list below
    reserve.Used = 0;
    bool failed;
    // Client 0 stands for all clients. Otherwise the list is cut down to the one client before
    // matching, so that conditions of other clients' filters are not evaluated.
    if (clientId == 0) {
        failed = EvpCollectMatchingFilters(event, &list, &reserve);
    } else {
        failed = false;
        EvGetFiltersByKey(EvpGetEventKey(event), &list);
        EvpKeepClientFilters(&list, clientId);
        EvpMatchFilterList(event, &list, &failed);
    }
    // A failure while matching does not end the event: the filters on the list are still processed
    // and the result carries the error bit.
    u32 state = InitialState(flags) | (failed ? EV_STATE_ERROR : 0);
    // No filter: ProcessEvent's own first exit, without its call.
    if (IsListEmpty(&list)) return EmptyListResult(state, deliveryFlags);
    if (IsVerdictOnlyMatch(event, &list, state)) return VerdictOnlyResult(&list, state, deliveryFlags, object);
    EvParameterArea area;
    FillArea(&area, parameters);
    u32 result = ProcessEvent(event, callerContext, &area, &list, state, deliveryFlags, object);
    // Processing takes every entry off the list but on its early exits.
    if (!IsListEmpty(&list)) EvFreeFilterList(&list);
    return result;
}

}  // namespace

u32 EvProcessEvent(EV_EVENT* event, void* callerContext, u32 clientId, u32 flags, ObjectHeader** object) {
    return EvProcessEventEx(event, callerContext, nullptr, clientId, flags, object);
}

u32 EvProcessEventWithData(EV_EVENT* event, void* callerContext, u64 eventTime, u32 clientId, u32 flags,
                           ObjectHeader** object) {
    EV_PROCESS_PARAMETERS parameters = {0, 0, 0, 0, eventTime};
    return EvProcessEventEx(event, callerContext, &parameters, clientId, flags, object);
}

u32 EvProcessEventEx(EV_EVENT* event, void* callerContext, const EV_PROCESS_PARAMETERS* parameters, u32 clientId,
                     u32 flags, ObjectHeader** object) {
    return ProcessCollected(event, callerContext, parameters, clientId, flags, nullptr, object);
}

u32 EvProcessEventEx2(EV_EVENT* event, void* callerContext, const EV_PROCESS_PARAMETERS* parameters, u32 flags,
                      u32* deliveryFlags, ObjectHeader** object) {
    return ProcessCollected(event, callerContext, parameters, 0, flags, deliveryFlags, object);
}

u32 EvProcessEventOnList(EV_EVENT* event, void* callerContext, LIST_ENTRY* list, u32 flags, ObjectHeader** object) {
    return EvProcessEventOnListEx2(event, callerContext, nullptr, list, flags, nullptr, object);
}

u32 EvProcessEventOnListEx(EV_EVENT* event, void* callerContext, const EV_PROCESS_PARAMETERS* parameters,
                           LIST_ENTRY* list, u32 flags, ObjectHeader** object) {
    return EvProcessEventOnListEx2(event, callerContext, parameters, list, flags, nullptr, object);
}

u32 EvProcessEventOnListEx2(EV_EVENT* event, void* callerContext, const EV_PROCESS_PARAMETERS* parameters,
                            LIST_ENTRY* list, u32 flags, u32* deliveryFlags, ObjectHeader** object) {
    // The list is neither matched nor freed here; an exempt event leaves it untouched.
    if (SkipForOrigin(event, flags)) return EV_VERDICT_DEFAULT;
    EvParameterArea area;
    FillArea(&area, parameters);
    return ProcessEvent(event, callerContext, &area, list, InitialState(flags), deliveryFlags, object);
}

NTSTATUS EvpInitFilterIndications() {
    EvpRecordLibraryStartTime();
    // A missing cache makes every indication fail cleanly (the error bit).
    gIndicationCache = ZrCreateObjectCache("tag_evfilterindication", sizeof(EV_FILTER_INDICATION), 16);
    return STATUS_SUCCESS;
}

void EvpUninitFilterIndications() {
    // No event may be in processing by now, as each indication goes back to this cache when it is
    // freed.
    ZrDestroyObjectCache(gIndicationCache);
    gIndicationCache = nullptr;
}
