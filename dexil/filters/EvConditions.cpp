/*
 * Turns a filter's condition records into a form that can be tested against events, does the
 * testing, and decides whether a schedule is active. EvSetFilterConditions checks and copies the
 * records, opens the collections they name and rewrites some operators; evaluation relies on that
 * preparation. For an event the conditions are walked in order: each looks up its parameter, an
 * operator compares the two values, and the first condition that does not hold ends the walk.
 * Parameters known early can be tested beforehand, leaving bits that let the later walk skip
 * conditions. A failed collection lookup is reported separately and does not count as a match.
 */
#include "EvConditions.h"

#include "../ZrMemory.h"
#include "runtime/NtStatus.h"
#include "../ZrWildcard.h"
#include "../collections/EvCollectionRegistry.h"
#include "../events/EvClient.h"
#include "../events/EvEventRecords.h"
#include "../events/EvOrigin.h"
#include "runtime/CpuState.h"
#include "runtime/Imports.h"

namespace {

u64 gConditionFailures;

// Copies the bytes because records are packed one behind the other, so a value need not be aligned
// for a u32.
u32 ReadU32(const u8* p) {
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
}

// The value starts right behind the header. Preparation writes it at EV_CONDITION_HEADER, so that
// constant and the size of the struct have to agree.
const u8* ValueOf(const EV_CONDITION_RECORD* c) { return reinterpret_cast<const u8*>(c + 1); }

// Records follow each other without padding, so the stored Size is also the way to the next one: a
// Size that differs from the bytes written would derail the whole walk.
const EV_CONDITION_RECORD* NextCondition(const EV_CONDITION_RECORD* c) {
    return reinterpret_cast<const EV_CONDITION_RECORD*>(ValueOf(c) + c->Size);
}

void UpcaseInPlace(u8* bytes, u32 size) {
    for (u32 i = 0; i < size; ++i) bytes[i] = static_cast<u8>(RtlUpperChar(static_cast<char>(bytes[i])));
}

bool IsCollectionOperator(u32 op) { return op == 21 || op == 22 || op == 24; }

// Bytes the stored record takes: operator 24 is stored as operator 22 with
// the collection's GUID, so that no kernel pointer travels back to clients.
u64 StoredSize(u32 op, u32 size) { return EV_CONDITION_HEADER + static_cast<u64>(op == 24 ? 16 : size); }

// --- parameter lookup ------------------------------------------------------

struct EvParameterScratch {
    // Sixteen bytes hold the largest computed value, the two 64-bit ids of EV_PARAM_ORIGIN_IDS.
    u8 Bytes[16];
    // A counted string that data may point into; ReleaseScratch gives the reference back.
    ZR_STRING_REF* Held;
};

bool HasId(u32 id) { return id != 0 && id != EV_ID_NONE; }

// Finds a parameter by id and points data at the scratch bytes, a held string or the event itself,
// so the result lasts only until ReleaseScratch or the end of the event. Parameters that need a
// process or thread lookup are computed only when interruptSafe is false; otherwise their ids fall
// through to the search of the event's records. When it returns false nothing is held.
bool GetEventParameter(u32 id, const EV_EVENT* event, bool interruptSafe, EvParameterScratch* scratch,
                       const u8** data, u32* size) {
    switch (id) {
    case EV_PARAM_PROCESS_ID:
        if (!HasId(event->ProcessId)) return false;
        __builtin_memcpy(scratch->Bytes, &event->ProcessId, 4);
        *data = scratch->Bytes;
        *size = 4;
        return true;
    case EV_PARAM_THREAD_ID:
        if (!HasId(event->ThreadId)) return false;
        __builtin_memcpy(scratch->Bytes, &event->ThreadId, 4);
        *data = scratch->Bytes;
        *size = 4;
        return true;
    case EV_PARAM_ORIGIN_IDS: {
        // Both ids are widened to 64 bits: process 4 and thread 8 become the numbers 4 and 8 in
        // two 8-byte halves. There is no HasId test, so this parameter is present for every event.
        u64 ids[2] = {event->ProcessId, event->ThreadId};
        __builtin_memcpy(scratch->Bytes, ids, 16);
        *data = scratch->Bytes;
        *size = 16;
        return true;
    }
    default:
        break;
    }
    if (!interruptSafe) {
        switch (id) {
        case EV_PARAM_THREAD_COUNTERS:
        case EV_PARAM_THREAD_FLAGS: {
            if (!HasId(event->ThreadId)) return false;
            EV_ORIGIN_THREAD thread;
            // Stays 0 when the thread is not found: the parameter then counts as present with the
            // value 0, not as missing.
            u32 value = 0;
            if (EvpFindOriginThread(event->ThreadId, &thread))
                value = id == EV_PARAM_THREAD_FLAGS ? thread.Flags : thread.CounterBitmap;
            __builtin_memcpy(scratch->Bytes, &value, 4);
            *data = scratch->Bytes;
            *size = 4;
            return true;
        }
        case EV_PARAM_PROCESS_COUNTERS:
        case EV_PARAM_PROCESS_FLAGS: {
            if (!HasId(event->ProcessId)) return false;
            EV_ORIGIN_PROCESS process;
            u32 value = 0;
            if (EvpFindOriginProcess(0, event->ProcessId, 0, &process)) {
                value = id == EV_PARAM_PROCESS_FLAGS ? process.Flags : process.CounterBitmap;
                // The lookup's hold on the process must be given back once the value is copied
                // out.
                EvpReleaseOriginProcess(&process);
            }
            __builtin_memcpy(scratch->Bytes, &value, 4);
            *data = scratch->Bytes;
            *size = 4;
            return true;
        }
        case EV_PARAM_IMAGE_PATH: {
            if (!HasId(event->ProcessId)) return false;
            EV_ORIGIN_PROCESS process;
            // Unlike the flags and counters, a path that cannot be found makes the parameter
            // missing.
            if (!EvpFindOriginProcess(0, event->ProcessId, 0, &process)) return false;
            ZR_STRING_REF* path = process.ImagePath;
            // Takes the path's reference over from the process: with the field cleared, the
            // release below does not drop the string, and scratch->Held owns it from then on.
            process.ImagePath = nullptr;
            EvpReleaseOriginProcess(&process);
            if (!path) return false;
            scratch->Held = path;
            STRING* s = ZrGetStringRefString(path);
            *data = reinterpret_cast<const u8*>(s->Buffer);
            *size = s->Length;
            return true;
        }
        default:
            break;
        }
    }
    const EV_PARAMETER_RECORD* record = EvpFindEventRecord(event, id);
    if (!record) return false;
    *data = reinterpret_cast<const u8*>(record + 1);
    *size = record->Size;
    return true;
}

void ReleaseScratch(EvParameterScratch* scratch) {
    if (scratch->Held) ZrDereferenceStringRef(scratch->Held);
    scratch->Held = nullptr;
}

// --- operators -------------------------------------------------------------

bool Wildcard(const u8* pattern, u32 patternSize, const u8* name, u32 nameSize, bool caseInsensitive) {
    // Oversized values do not match at all. The lengths are narrowed to u16 for STRING below, so
    // the cap has to stay within that range.
    if (patternSize > EV_CONDITION_VALUE_MAX || nameSize > EV_CONDITION_VALUE_MAX) return false;
    STRING p = {static_cast<u16>(patternSize), static_cast<u16>(patternSize),
                reinterpret_cast<char*>(const_cast<u8*>(pattern))};
    STRING n = {static_cast<u16>(nameSize), static_cast<u16>(nameSize), reinterpret_cast<char*>(const_cast<u8*>(name))};
    return ZrMatchWildcard(&p, &n, caseInsensitive);
}

// Tries patterns separated by NUL bytes until one matches; the last needs no NUL. The bytes a* NUL
// b* give two patterns, while a* NUL NUL b* ends after the first.
bool PatternList(const u8* c, u32 cs, const u8* e, u32 es, bool caseInsensitive) {
    // One final NUL of the event's string is not part of the name; a value that is a single NUL
    // byte is left as it is.
    if (es > 1 && e[es - 1] == 0) --es;
    u32 at = 0;
    while (at < cs) {
        u32 end = at;
        while (end < cs && c[end] != 0) ++end;
        if (end == at) return false;  // an empty pattern ends the list
        if (Wildcard(c + at, end - at, e, es, caseInsensitive)) return true;
        at = end + 1;
    }
    return false;
}

bool AnyBitInCommon(const u8* c, const u8* e, u32 n) {
    for (u32 i = 0; i < n; ++i)
        if (c[i] & e[i]) return true;
    return false;
}

// E against C as little-endian unsigned numbers: <0, 0, >0.
int CompareLittleEndian(const u8* e, const u8* c, u32 n) {
    // The most significant byte comes last in memory, so the walk runs backwards and the first
    // difference decides. Bytes 00 01 (256) against FF 00 (255) differ at the top byte, 01 over
    // 00, and give 1.
    for (u32 i = n; i-- > 0;) {
        if (e[i] != c[i]) return e[i] < c[i] ? -1 : 1;
    }
    return 0;
}

bool InElementArray(const u8* array, u32 arraySize, const u8* element, u32 elementSize) {
    // A zero element size would divide by zero here and never advance the loop below. Only whole
    // elements are compared: a 12-byte array with 4-byte elements is tried at offsets 0, 4 and 8.
    if (elementSize == 0 || arraySize % elementSize != 0) return false;
    for (u32 at = 0; at < arraySize; at += elementSize)
        if (__builtin_memcmp(array + at, element, elementSize) == 0) return true;
    return false;
}

bool IsListedValue(u32 v) {
    switch (v) {
    case 2: case 12: case 16: case 17: case 18: case 22: case 24: case 130: case 245: case 273:
        return true;
    default:
        // Both ends of each range belong to it: 265 is listed, 266 is not.
        return (v >= 256 && v <= 265) || (v >= 512 && v <= 526) || (v >= 992 && v <= 1000) ||
               (v >= 1025 && v <= 3024);
    }
}

// Folds both sides, so it works on a condition value that was not upper-cased when it was stored.
bool CaseFoldEqual(const u8* a, const u8* b, u32 n) {
    for (u32 i = 0; i < n; ++i)
        if (RtlUpperChar(static_cast<char>(a[i])) != RtlUpperChar(static_cast<char>(b[i]))) return false;
    return true;
}

bool DropsFinalNul(u32 type) {
    switch (type) {
    case 6: case 7: case 8: case 9: case 10: case 13: case 17: case 18:
        return true;
    default:
        return false;
    }
}

inline __attribute__((always_inline)) bool InCollection(EV_COLLECTION* collection, const u8* e, u32 es,
                                                      bool interruptSafe, bool* failed) {
    if (!collection) return false;
    // For these collection types a stored string has no terminator to compare: the 4 bytes of abc
    // with its NUL are looked up as 3.
    if (es && e[es - 1] == 0 && DropsFinalNul(collection->Type)) --es;
    NTSTATUS status;
    bool found = EvpMatchCollectionEx(collection, e, es, interruptSafe, &status);
    // The lookup's own answer means nothing after a failure, so callers have to test failed before
    // they use it.
    if (!NT_SUCCESS(status)) *failed = true;
    return found;
}

// Compares c, the condition's value, with e, the event's. The answer is raw: negation is applied
// by the caller, and failed is set only by the collection operators.
bool ApplyOperator(u32 op, const u8* c, u32 cs, const u8* e, u32 es, EV_COLLECTION* collection, bool interruptSafe,
                   bool* failed) {
    // With interrupts disabled the listed operators answer false without looking at the values,
    // and 20 is carried out as the plain comparison 2. The caller still applies negation to that
    // false.
    if (interruptSafe) {
        switch (op) {
        case 0: case 1: case 11: case 12: case 13: case 14: case 17: case 18: case 19: case 28:
            return false;
        case 20:
            op = 2;
            break;
        default:
            if (op > 27) return false;
            break;
        }
    }
    switch (op) {
    case 0:
        return Wildcard(c, cs, e, es, true);
    case 1:
        return Wildcard(c, cs, e, es, false);
    case 2:
        // The size test comes first so that the comparison stays inside both values; two empty
        // values are equal.
        return cs == es && __builtin_memcmp(c, e, cs) == 0;
    case 3:
        if (cs != es || cs == 0) return false;
        return AnyBitInCommon(c, e, cs);
    case 4:
        // Every byte has to reach its counterpart, unlike operators 7 and 8, which compare one
        // number. Event bytes 00 02 against 01 01 fail here at the first byte, while operator 8
        // accepts them, as 512 is at least 257.
        if (cs != es) return false;
        for (u32 i = 0; i < cs; ++i)
            if (e[i] < c[i]) return false;
        return true;
    case 5:
        if (cs != es) return false;
        for (u32 i = 0; i < cs; ++i)
            if (e[i] > c[i]) return false;
        return true;
    case 6: case 11: case 12:
        return true;
    case 7:
        return cs == es && CompareLittleEndian(e, c, cs) <= 0;
    case 8:
        return cs == es && CompareLittleEndian(e, c, cs) >= 0;
    case 9:
        // The condition holds a value followed by a mask of the same length, and only bits set in
        // the mask count. With value 12, mask F0 and event byte 1F (hex) the difference is 0D,
        // which the mask clears, so it matches. The 64-bit product keeps a large es from wrapping.
        if (static_cast<u64>(cs) != 2ull * es) return false;
        for (u32 i = 0; i < es; ++i)
            if ((e[i] ^ c[i]) & c[es + i]) return false;
        return true;
    case 10:
        // The event's value is one element of the condition's array; operator 26 is the reverse,
        // with the array in the event.
        return InElementArray(c, cs, e, es);
    case 13:
        return PatternList(c, cs, e, es, true);
    case 14:
        return PatternList(c, cs, e, es, false);
    case 18:
        return es == 4 && IsListedValue(ReadU32(e));
    case 19:
        return cs <= EV_CONDITION_VALUE_MAX && cs == es && CaseFoldEqual(c, e, cs);
    case 20:
        return cs <= EV_CONDITION_VALUE_MAX && cs == es && __builtin_memcmp(c, e, cs) == 0;
    case 21: case 22: case 24:
        return InCollection(collection, e, es, interruptSafe, failed);
    case 26:
        return InElementArray(e, es, c, cs);
    case 27: {
        // The value is a u32 element size followed by the elements, so it takes at least 5 bytes.
        // With cs 12 and s 4 there are two elements, at offsets 4 and 8, and one of them in the
        // event's array is enough. A zero s has to be refused before the divisions.
        if (cs < 5) return false;
        u32 s = ReadU32(c);
        if (s == 0 || (cs - 4) % s != 0 || es % s != 0) return false;
        for (u32 at = 4; at < cs; at += s)
            if (InElementArray(e, es, c + at, s)) return true;
        return false;
    }
    case 28:
        return cs == es && cs <= EV_CONDITION_VALUE_MAX && __builtin_memcmp(c, e, cs) == 0;
    default:
        // 15 and 16 compare nothing of their own, 17 is false, 23 never
        // reaches evaluation, and nothing above 28 is defined.
        return false;
    }
}

// The parameters the core computes from the event's header or its origin;
// every other id names one of the event's parameter records.
bool IsComputedParameter(u32 id) {
    // Has to cover the ids that GetEventParameter computes: one left out would make Evaluate
    // search the event's records for it instead.
    return id == EV_PARAM_PROCESS_ID || id == EV_PARAM_IMAGE_PATH || id == EV_PARAM_THREAD_ID ||
           id == EV_PARAM_ORIGIN_IDS || (id >= EV_PARAM_THREAD_COUNTERS && id <= EV_PARAM_THREAD_FLAGS);
}

// The condition's answer once its parameter was looked up (present or not).
inline __attribute__((always_inline)) bool Decide(const EV_CONDITION_RECORD* condition, const u8* c, u32 cs,
                                                  bool present, const u8* e, u32 es, EV_COLLECTION* collection,
                                                  bool interruptSafe, bool* failed) {
    const bool negate = (condition->Flags & EV_COND_NEGATE) != 0;
    // Presence is decided here without an operator: a negated condition holds when the parameter
    // is missing.
    if (condition->Operator == EV_OP_PRESENCE) return present != negate;
    // A missing parameter makes the condition hold unless it is marked required; negation plays no
    // part in that.
    if (!present) return !(condition->Flags & EV_COND_REQUIRED);
    bool opFailed = false;
    // Preparation opened a collection for operators 21, 22 and 24 only, and
    // those are evaluated in any context: the collection answers directly.
    bool result = collection ? InCollection(collection, e, es, interruptSafe, &opFailed)
                             : ApplyOperator(condition->Operator, c, cs, e, es, collection, interruptSafe, &opFailed);
    if (opFailed) {
        // No answer: the condition does not hold, whatever its negation.
        *failed = true;
        return false;
    }
    return result != negate;
}

// A condition on a computed parameter or compared with another parameter.
__attribute__((noinline)) bool EvaluateLookedUp(const EV_CONDITION_RECORD* condition, EV_COLLECTION* collection,
                                                const EV_EVENT* event, bool interruptSafe, bool* failed) {
    const u8* c = ValueOf(condition);
    u32 cs = condition->Size;
    // Both start zeroed, because ReleaseScratch takes a non-null Held for a reference. Two are
    // needed, as both values can be computed ones and have to exist at the same time.
    EvParameterScratch scratch = {};
    EvParameterScratch otherScratch = {};
    if (condition->Flags & EV_COND_OTHER_PARAMETER) {
        // The compared value is another parameter of the event (preparation
        // made sure the value holds its id).
        const u8* other;
        u32 otherSize;
        // Without the compared parameter the condition does not hold, whatever its flags. Nothing
        // is held yet, so there is nothing to release.
        if (!GetEventParameter(ReadU32(c), event, interruptSafe, &otherScratch, &other, &otherSize)) return false;
        c = other;
        cs = otherSize;
    }
    const u8* e = nullptr;
    u32 es = 0;
    bool present = GetEventParameter(condition->ParameterId, event, interruptSafe, &scratch, &e, &es);
    bool result = Decide(condition, c, cs, present, e, es, collection, interruptSafe, failed);
    // Has to wait until Decide is done, since e and c may point into the held strings.
    ReleaseScratch(&scratch);
    ReleaseScratch(&otherScratch);
    return result;
}

// Every condition of every filter an event meets passes here, without a
// call of its own for the common case.
inline __attribute__((always_inline)) bool Evaluate(const EV_CONDITION_RECORD* condition, EV_COLLECTION* collection,
                                                    const EV_EVENT* event, bool interruptSafe, bool* failed) {
    // Both cases may need scratch memory or a held string, which the in-place path below does not
    // provide.
    if ((condition->Flags & EV_COND_OTHER_PARAMETER) || IsComputedParameter(condition->ParameterId))
        return EvaluateLookedUp(condition, collection, event, interruptSafe, failed);
    // The common case: one of the event's own records, read in place;
    // nothing is copied or held.
    const u8* c = ValueOf(condition);
    const u32 cs = condition->Size;
    const EV_PARAMETER_RECORD* record = EvpFindEventRecord(event, condition->ParameterId);
    if (!record) return Decide(condition, c, cs, false, nullptr, 0, collection, interruptSafe, failed);
    return Decide(condition, c, cs, true, reinterpret_cast<const u8*>(record + 1), record->Size, collection,
                  interruptSafe, failed);
}

// Serves the finished filter as well as a preparation that stopped halfway: the array was zeroed,
// so slots without an opened collection are null and are skipped.
void FreeConditionsState(u8* copy, EV_COLLECTION** collections, u32 count) {
    if (collections) {
        for (u32 i = 0; i < count; ++i)
            if (collections[i]) EvDereferenceCollection(collections[i]);
        hobix::MemFree(collections);
    }
    hobix::MemFree(copy);
}

}  // namespace

// Takes no lock, so nobody may be evaluating the filter meanwhile. Clearing the fields leaves a
// filter without conditions, which matches on schedule and scope alone.
void EvpFreeFilterConditions(EV_FILTER* filter) {
    FreeConditionsState(filter->Conditions, filter->ConditionCollections, filter->ConditionCount);
    filter->Conditions = nullptr;
    filter->ConditionCollections = nullptr;
    filter->ConditionCount = 0;
    filter->ConditionsSize = 0;
    filter->Flags &= ~(EV_FILTER_REPORTS_CONDITIONS | EV_FILTER_USES_COLLECTIONS);
}

// Replaces the filter's conditions in two passes, one that validates and sizes the records and one
// that copies and prepares them. The old conditions go first, so after an error the filter has
// none at all; the new ones are attached only when every record was accepted.
NTSTATUS EvSetFilterConditions(EV_FILTER* filter, u32 count, const void* records, u64 size) {
    EvpFreeFilterConditions(filter);
    if (count == 0) return STATUS_SUCCESS;
    if (!records) return STATUS_INVALID_PARAMETER;
    const bool permanent = (filter->Flags & EV_FILTER_PERMANENT) != 0;
    const bool noWait = (filter->Flags & EV_FILTER_NO_WAIT_MEMORY) != 0;

    // First pass: every record within the caller's bytes, sizes capped, and
    // the copies (the filter's and the one each indication reports) sized.
    const u8* at = static_cast<const u8*>(records);
    u64 remaining = size, needed = 0, reported = 0;
    u32 flags = 0;
    for (u32 i = 0; i < count; ++i) {
        if (remaining < EV_CONDITION_HEADER) return STATUS_INVALID_PARAMETER;
        EV_CONDITION_RECORD header;
        // The caller's records may be unaligned, so the header is copied out before its fields are
        // read.
        __builtin_memcpy(&header, at, sizeof(header));
        // The subtraction cannot wrap, because at least a header's worth of bytes was found above.
        if (header.Size > EV_CONDITION_VALUE_MAX || header.Size > remaining - EV_CONDITION_HEADER)
            return STATUS_INVALID_PARAMETER;
        if (header.Flags & EV_COND_REPORTED) flags |= EV_FILTER_REPORTS_CONDITIONS;
        if (IsCollectionOperator(header.Operator)) flags |= EV_FILTER_USES_COLLECTIONS;
        // For a permanent filter the value has to be the pointer alone, with nothing behind it.
        if (header.Operator == 24 && permanent && header.Size != 8) return STATUS_INVALID_PARAMETER;
        // Sizes the stored form, not the incoming one: operator 24 with an 8-byte pointer takes 16
        // value bytes in the copy.
        u64 stored = StoredSize(header.Operator, header.Size);
        needed += stored;
        if (header.Flags & EV_COND_REPORTED) reported += EV_PARAMETER_HEADER + (stored - EV_CONDITION_HEADER);
        u64 record = EV_CONDITION_HEADER + static_cast<u64>(header.Size);
        at += record;
        remaining -= record;
    }
    // Indications carry their reported conditions in no-wait memory.
    if (reported > hobix::kNoWaitLimit || needed > EV_CONDITIONS_MAX_SIZE) return STATUS_INVALID_PARAMETER;
    if (noWait && needed > hobix::kNoWaitLimit) return STATUS_INVALID_PARAMETER;

    u8* copy = static_cast<u8*>(noWait ? ZrAllocNoWait(needed) : hobix::MemAlloc(needed));
    EV_COLLECTION** collections = nullptr;
    if (copy && (flags & EV_FILTER_USES_COLLECTIONS)) {
        // One slot per condition, under the same index, left null where no collection is used.
        collections = static_cast<EV_COLLECTION**>(hobix::MemAllocZeroed(static_cast<u64>(count) * sizeof(void*)));
    }
    if (!copy || ((flags & EV_FILTER_USES_COLLECTIONS) && !collections)) {
        // Either allocation may be the one that failed, so both are handed back.
        hobix::MemFree(copy);
        hobix::MemFree(collections);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // Second pass: copy and prepare by operator.
    NTSTATUS status = STATUS_SUCCESS;
    // The records are read a second time, so they must not change between the passes: copy was
    // sized from the first reading.
    at = static_cast<const u8*>(records);
    u8* out = copy;
    for (u32 i = 0; i < count && NT_SUCCESS(status); ++i) {
        EV_CONDITION_RECORD header;
        __builtin_memcpy(&header, at, sizeof(header));
        const u8* value = at + EV_CONDITION_HEADER;
        at += EV_CONDITION_HEADER + static_cast<u64>(header.Size);
        auto* stored = reinterpret_cast<EV_CONDITION_RECORD*>(out);
        u8* storedValue = out + EV_CONDITION_HEADER;
        *stored = header;
        // Operator 24 brings a pointer, whose length need not fit the 16 bytes reserved for it;
        // its value is written below.
        if (header.Operator != 24) __builtin_memcpy(storedValue, value, header.Size);
        out += StoredSize(header.Operator, header.Size);
        switch (header.Operator) {
        case 0:
            stored->Flags |= EV_COND_UPCASED;
            // Done once here and noted in the flag, so that the pattern is already in upper case
            // whenever it is compared.
            UpcaseInPlace(storedValue, header.Size);
            break;
        case 13:
            // The case-insensitive match upper-cases only the name.
            UpcaseInPlace(storedValue, header.Size);
            break;
        case 9:
            // Value and mask are two equal halves, so an odd size cannot be split.
            if (header.Size & 1) status = STATUS_INVALID_PARAMETER;
            break;
        case 15:
        case 16:
            // Whatever id the caller gave is replaced by one that GetEventParameter reports as
            // present for every event.
            stored->ParameterId = EV_PARAM_ORIGIN_IDS;
            break;
        case 21: {
            if (header.Size != 4) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            s32 index;
            __builtin_memcpy(&index, value, 4);
            // The index is resolved once, against the filter's own client; evaluation uses the
            // opened collection, not the stored index.
            status = EvOpenCollectionClient(filter->Client, index, 0, &collections[i]);
            break;
        }
        case 22: {
            if (header.Size != 16) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            EV_GUID guid;
            __builtin_memcpy(&guid, value, 16);
            status = EvOpenCollection(&guid, 0, &collections[i]);
            break;
        }
        case 23:
            // From here on this is operator 2 with a looked-up value: evaluation does not meet 23
            // and needs no case for it.
            stored->Flags |= EV_COND_OTHER_PARAMETER;
            stored->Operator = 2;
            break;
        case 24: {
            if (header.Size < 8 || !(header.Flags & EV_COND_COLLECTION_POINTER)) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            EV_COLLECTION* collection;
            __builtin_memcpy(&collection, value, sizeof(collection));
            // A permanent filter may only refer to a collection that is permanent too.
            if (!collection || (permanent && !(EvGetCollectionFlags(collection) & EV_COLLECTION_FLAG_PERMANENT))) {
                status = STATUS_INVALID_PARAMETER;
                break;
            }
            stored->Operator = 22;
            // Must agree with the 16 bytes StoredSize reserved, or NextCondition would miss the
            // following record.
            stored->Size = 16;
            stored->Flags &= ~EV_COND_COLLECTION_POINTER;
            __builtin_memcpy(storedValue, EvGetCollectionGuid(collection), 16);
            // The filter's own reference, so that FreeConditionsState can drop it like those of
            // the collections opened by index or GUID.
            EvReferenceCollection(collection);
            collections[i] = collection;
            break;
        }
        default:
            break;
        }
        // The first u32 of the value names the compared parameter.
        if (NT_SUCCESS(status) && (stored->Flags & EV_COND_OTHER_PARAMETER) && stored->Size < 4)
            status = STATUS_INVALID_PARAMETER;
    }
    if (!NT_SUCCESS(status)) {
        // Drops the collections opened before the failing record as well.
        FreeConditionsState(copy, collections, count);
        return status;
    }
    filter->Conditions = copy;
    filter->ConditionsSize = static_cast<u32>(needed);
    filter->ConditionCollections = collections;
    filter->ConditionCount = count;
    filter->Flags |= flags;
    return STATUS_SUCCESS;
}

bool EvpEvaluateCondition(EV_FILTER*, const EV_CONDITION_RECORD* condition, EV_COLLECTION* collection,
                          const EV_EVENT* event, bool* failed) {
    return Evaluate(condition, collection, event, false, failed);
}

bool EvpEvaluateConditionIrqSafe(EV_FILTER*, const EV_CONDITION_RECORD* condition, EV_COLLECTION* collection,
                                 const EV_EVENT* event, bool* failed) {
    return Evaluate(condition, collection, event, true, failed);
}

// All conditions have to hold, so the first that does not ends the walk, and a filter without
// conditions matches. The collection array is indexed in step with the packed records.
bool EvpEvaluateFilterConditions(EV_FILTER* filter, const u64* bitmap, u32 bitCount, const EV_EVENT* event,
                                 bool interruptSafe, bool* failed) {
    auto* condition = reinterpret_cast<const EV_CONDITION_RECORD*>(filter->Conditions);
    for (u32 i = 0; i < filter->ConditionCount; ++i, condition = NextCondition(condition)) {
        // Set bits were decided beforehand: condition 70 is bit 6 of word 1. Conditions beyond
        // bitCount have no bit and are evaluated.
        if (bitmap && i < bitCount && (bitmap[i / 64] >> (i % 64)) & 1) continue;
        EV_COLLECTION* collection = filter->ConditionCollections ? filter->ConditionCollections[i] : nullptr;
        bool conditionFailed = false;
        bool holds = Evaluate(condition, collection, event, interruptSafe, &conditionFailed);
        if (conditionFailed) {
            *failed = true;
            EvpCountConditionFailure();
        }
        if (!holds) return false;
    }
    return true;
}

// Tests the conditions on one parameter whose value is known before the event. False means the
// filter cannot match; true means it still may, with a bit set for each condition found to hold.
// Conditions on other parameters are passed over and keep their bits as they were.
bool EvpPreEvaluateFilter(EV_FILTER* filter, const EV_KNOWN_PARAMETER* known, u64* bitmap, u32 bitCount,
                          bool* failed) {
    auto* condition = reinterpret_cast<const EV_CONDITION_RECORD*>(filter->Conditions);
    for (u32 i = 0; i < filter->ConditionCount; ++i, condition = NextCondition(condition)) {
        if (condition->ParameterId != known->Id) continue;
        // One known value cannot settle a comparison between two parameters. The filter stays, and
        // this condition and the ones behind it get no bit from this call, so they are evaluated
        // with the event.
        if (condition->Flags & EV_COND_OTHER_PARAMETER) return true;
        bool negate = (condition->Flags & EV_COND_NEGATE) != 0;
        // An empty or null value counts as a missing parameter.
        bool present = known->Size != 0 && known->Value;
        if (condition->Operator == EV_OP_PRESENCE) {
            // The reverse of the test in Decide: presence fails when present and negate are equal.
            if (negate == present) return false;
        } else if (present) {
            EV_COLLECTION* collection = filter->ConditionCollections ? filter->ConditionCollections[i] : nullptr;
            bool opFailed = false;
            bool holds = ApplyOperator(condition->Operator, ValueOf(condition), condition->Size,
                                       static_cast<const u8*>(known->Value), known->Size, collection, false, &opFailed);
            if (opFailed) {
                *failed = true;
                EvpCountConditionFailure();
                return false;
            }
            if (holds == negate) return false;
        } else if (condition->Flags & EV_COND_REQUIRED) {
            return false;
        }
        // Reached by conditions that hold, including optional ones whose parameter is missing.
        // Those past the bitmap are simply evaluated again later.
        if (i < bitCount) bitmap[i / 64] |= 1ull << (i % 64);
    }
    return true;
}

bool EvpFilterHasConditionOn(EV_FILTER* filter, u32 parameterId) {
    auto* condition = reinterpret_cast<const EV_CONDITION_RECORD*>(filter->Conditions);
    // Looks at the condition's own parameter, not at the one its value may name for comparison.
    for (u32 i = 0; i < filter->ConditionCount; ++i, condition = NextCondition(condition))
        if (condition->ParameterId == parameterId) return true;
    return false;
}

// Checks a schedule so that EvpIsScheduleActiveAt can read it without bounds tests of its own.
// Types other than 1 and 2 need only the 8-byte head and count as active at any time.
NTSTATUS EvpCheckSchedule(const void* blob, u32 length) {
    if (length < 8) return STATUS_INVALID_PARAMETER;
    const u8* bytes = static_cast<const u8*>(blob);
    u32 size = ReadU32(bytes), type = ReadU32(bytes + 4);
    // The blob's own size may be smaller than length, and the checks below go by that size.
    if (size == 0 || size > length || size > EV_SCHEDULE_MAX_SIZE) return STATUS_INVALID_PARAMETER;
    if (size < 8) return STATUS_INVALID_PARAMETER;
    // Evaluation reads seven 3-byte rows for type 1 and n intervals after a
    // 16-byte head for type 2: the blob must hold them.
    if (type == 1 && size < 8 + 21) return STATUS_INVALID_PARAMETER;
    if (type == 2) {
        if (size < 16) return STATUS_INVALID_PARAMETER;
        // Kept in 64 bits so that 8 * intervals cannot wrap. Two intervals need 16 + 16 = 32
        // bytes.
        u64 intervals = ReadU32(bytes + 8);
        if (16 + 8 * intervals > size) return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

bool EvpIsScheduleActiveAt(const u8* blob, u32 weekday, u32 hour, u32 minute) {
    u32 type = ReadU32(blob + 4);
    // Three bytes per weekday, one bit per hour: weekday 2 at 13:00 is byte 8 + 6 + 1 = 15, bit 5.
    if (type == 1) return (blob[8 + weekday * 3 + (hour >> 3)] >> (hour & 7)) & 1;
    if (type == 2) {
        // Intervals are in minutes of the week: weekday 1 at 02:30 is 1440 + 150 = 1590. The end
        // is exclusive, so 1500 to 1590 is over by then, and an interval whose start lies after
        // its end matches nothing.
        u32 m = weekday * 1440 + hour * 60 + minute;
        u32 n = ReadU32(blob + 8);
        for (u32 i = 0; i < n; ++i) {
            u32 from = ReadU32(blob + 16 + 8 * i), to = ReadU32(blob + 20 + 8 * i);
            if (from <= m && m < to) return true;
        }
        return false;
    }
    return true;
}

bool EvpIsScheduleActive(EV_FILTER* filter) {
    if (!filter->Schedule) return true;
    // Calendar fields in UTC from the wall clock: 1970-01-01 was a Thursday.
    s64 seconds = (EvpQueryWallClockFileTime() - 0x19DB1DED53E8000ll) / 10000000;
    // A clock set before 1970 is taken as the first second of 1970, which keeps the unsigned
    // divisions below valid.
    if (seconds < 0) seconds = 0;
    u64 days = static_cast<u64>(seconds) / 86400, rest = static_cast<u64>(seconds) % 86400;
    // Weekday 0 is Sunday: day 0 gives 4, and day 3, the first Sunday, gives 7 % 7 = 0.
    u32 weekday = static_cast<u32>((days + 4) % 7);
    return EvpIsScheduleActiveAt(filter->Schedule, weekday, static_cast<u32>(rest / 3600),
                                 static_cast<u32>(rest % 3600 / 60));
}

// Relaxed order is enough, as the number is only a statistic here and no other data is read on the
// strength of it.
u64 EvpConditionFailureCount() { return __atomic_load_n(&gConditionFailures, __ATOMIC_RELAXED); }
void EvpCountConditionFailure() { __atomic_add_fetch(&gConditionFailures, 1, __ATOMIC_RELAXED); }
