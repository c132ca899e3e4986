// The library's storages and helpers inside the kernel: every storage filled
// and queried, the interrupt-safe matches run with interrupts disabled,
// readers and writers on kernel threads at once, and everything given back
// by unload.
#include "KernelTest.h"
#include "KernelThreads.h"
#include "LiveCounters.h"
#include "dexil/ZrNameHash.h"
#include "dexil/ZrProcessHelpers.h"
#include "dexil/ZrTokenInformation.h"
#include "runtime/Imports.h"
#include "runtime/KernelConstants.h"
#include "dexil/ZrReferences.h"
#include "runtime/NtStatus.h"
#include "dexil/ZrTlvBuffer.h"
#include "dexil/ZrWildcard.h"
#include "dexil/collections/EvMaskCollection.h"
#include "dexil/collections/EvSmallStringCollection.h"
#include "dexil/collections/EvStringCollection.h"
#include "dexil/collections/EvStringMapCollection.h"
#include "dexil/collections/EvU128Collection.h"
#include "dexil/collections/EvU32Collection.h"
#include "dexil/collections/EvU64Collection.h"
#include "dexil/process/BufferRefCollection.h"
#include "dexil/process/HandleTable.h"
#include "runtime/CpuState.h"
#include "runtime/Memory.h"

namespace {

using ktest::Report;

// The counters as they stood before Load created anything. Unload compares against them, so
// whatever Load's own teardown leaves behind shows up there.
ktest::LiveCounters gAtLoad;

// Gives the length without the terminator, which is how the mask calls below count their text.
u32 Length(const char* s) { return static_cast<u32>(__builtin_strlen(s)); }

// Runs match with interrupts disabled and checks that they stayed disabled.
template <typename Fn>
bool WithInterruptsOff(Fn match, bool* stayedOff) {
    // The order matters: the interrupt state is sampled after match() and before the restore,
    // because the restore puts back the caller's own state and would hide a match that had
    // switched interrupts on.
    unsigned long flags = hobix::LocalIrqSave();
    bool result = match();
    *stayedOff = !hobix::InterruptsEnabled();
    hobix::LocalIrqRestore(flags);
    return result;
}

// Fills each value set to its limit and expects the next add to fail with
// STATUS_INSUFFICIENT_RESOURCES: 8192 items for u32, 8064 for u64 and 2048 for u128. A failed
// check does not end the function, so the sets are still destroyed at the end.
void ValueStorages(Report& report) {
    EV_COLLECTION u32s = {}, pids = {}, u64s = {}, u128s = {};
    bool off = false;
    report.Check(EvpU32SetCreate(&u32s, EV_U32_KIND_PLAIN) == 0 && EvpU32SetCreate(&pids, EV_U32_KIND_PID) == 0 &&
                     EvpU64SetCreate(&u64s) == 0 && EvpU128SetCreate(&u128s) == 0,
                 "value_create");
    u32 n32 = 0;
    // The values run from 0x7FFFF000 in steps of 3 up to 0x80004FFD. They cross the sign bit, so a
    // set that compared them as signed numbers would order them wrongly.
    for (u32 i = 0; i < 8192; ++i) n32 += EvpU32SetAddItem(&u32s, i * 3 + 0x7FFFF000u) == 0;
    report.Check(n32 == 8192 && EvpU32SetAddItem(&u32s, 1) == STATUS_INSUFFICIENT_RESOURCES, "u32_capacity",
                 "%u added", n32);
    // 0x80000002 lies 4098 = 3 * 1366 above the first value and is in the set. 0x80000001 lies
    // 4097 above it, which is no multiple of 3, so it must miss.
    bool found = WithInterruptsOff([&] { return EvpU32SetMatchIrqSafe(&u32s, 0x80000002u) &&
                                                !EvpU32SetMatchIrqSafe(&u32s, 0x80000001u); },
                                   &off);
    report.Check(found && off, "u32_irqsafe_match_interrupts_off", "found %d off %d", found, off);
    EvpU32SetAddItem(&pids, 4242);
    // The purge is given the pid but no collection: it has to reach the set on its own, and the
    // set was created as EV_U32_KIND_PID for that.
    EvpRemovePidFromCollections(4242);
    report.Check(!EvpU32SetMatch(&pids, 4242), "pid_purge");

    u32 n64 = 0;
    // The factor is odd, so the products modulo 2^64 are all different and none is 0. They do not
    // arrive in ascending order: the second wraps to 0x3C6EF372FE94F82A, which is below the first.
    for (u32 i = 0; i < 8064; ++i) n64 += EvpU64SetAddItem(&u64s, (static_cast<u64>(i) + 1) * 0x9E3779B97F4A7C15ull) == 0;
    report.Check(n64 == 8064 && EvpU64SetAddItem(&u64s, 5) == STATUS_INSUFFICIENT_RESOURCES, "u64_capacity",
                 "%u added", n64);
    found = WithInterruptsOff([&] { return EvpU64SetMatchIrqSafe(&u64s, 0x9E3779B97F4A7C15ull * 2); }, &off);
    report.Check(found && off, "u64_irqsafe_match_interrupts_off");
    // The update replaces the whole content. The repeated 3 is reported as a collision, yet the
    // new list is in force: 3 is found and a value added earlier is gone. This status therefore
    // does not mean that nothing changed.
    u64 list[] = {3, 0x8000000000000000ull, 3};
    report.Check(EvpU64SetUpdate(&u64s, list, 3) == STATUS_OBJECT_NAME_COLLISION && EvpU64SetMatch(&u64s, 3) &&
                     !EvpU64SetMatch(&u64s, 0x9E3779B97F4A7C15ull),
                 "u64_update_sorts_once");

    u32 n128 = 0;
    for (u32 i = 0; i < 2048; ++i) n128 += EvpU128SetAddItem(&u128s, i, ~static_cast<u64>(i)) == 0;
    report.Check(n128 == 2048 && EvpU128SetAddItem(&u128s, 9999, 0) == STATUS_INSUFFICIENT_RESOURCES,
                 "u128_capacity");
    found = WithInterruptsOff([&] { return EvpU128SetMatchIrqSafe(&u128s, 1000, ~1000ull); }, &off);
    report.Check(found && off, "u128_irqsafe_match_interrupts_off");

    EvpU32SetDestroy(&u32s);
    EvpU32SetDestroy(&pids);
    EvpU64SetDestroy(&u64s);
    EvpU128SetDestroy(&u128s);
}

// The second argument of EvpStrSetCreate selects how case is treated: the set made with 1 ignores
// it, the one made with 0 does not. Lengths are passed with each string and leave out the
// terminator.
void StringStorages(Report& report) {
    EV_COLLECTION ci = {}, cs = {}, map = {}, small = {};
    bool off = false;
    report.Check(EvpStrSetCreate(&ci, 1) == 0 && EvpStrSetCreate(&cs, 0) == 0 && EvpStrMapCreate(&map) == 0 &&
                     EvpSmallStrSetCreate(&small, 0) == 0,
                 "string_create");
    EvpStrSetAddItem(&ci, "abc", 3);
    EvpStrSetAddItem(&cs, "abc", 3);
    bool locked = EvpStrSetMatch(&ci, "aBc", 3);
    // The interrupt-safe match does not find "ABC" in the case-insensitive set, although the
    // ordinary match has just found "aBc" there. The miss is the expected result, so a caller with
    // interrupts off cannot rely on such a set.
    bool irq = WithInterruptsOff([&] { return EvpStrSetMatchIrqSafe(&ci, "ABC", 3); }, &off);
    report.Check(locked && !irq && off, "strset_case_insensitive");
    irq = WithInterruptsOff([&] { return EvpStrSetMatchIrqSafe(&cs, "abc", 3) && !EvpStrSetMatchIrqSafe(&cs, "ABC", 3); },
                            &off);
    report.Check(irq && off, "strset_irqsafe_match_interrupts_off");
    // A second add of the same string is refused with a collision status, and the first entry must
    // still match afterwards.
    report.Check(EvpStrMapAddItem(&map, "abc", 3) == 0 && EvpStrMapAddItem(&map, "abc", 3) == STATUS_OBJECT_NAME_COLLISION &&
                     EvpStrMapMatch(&map, "abc", 3),
                 "strmap_add_match");
    // The array has no terminator, so the set must go by the length of 100 it is given.
    char longText[100];
    __builtin_memset(longText, 'L', sizeof(longText));
    EvpSmallStrSetAddItem(&small, "short", 5);
    EvpSmallStrSetAddItem(&small, longText, sizeof(longText));
    irq = WithInterruptsOff([&] { return EvpSmallStrSetMatch(&small, longText, sizeof(longText), true) &&
                                         EvpSmallStrSetMatch(&small, "short", 5, true); },
                            &off);
    report.Check(irq && off, "smallstr_irqsafe_match_interrupts_off");
    EvpStrSetDestroy(&ci);
    EvpStrSetDestroy(&cs);
    EvpStrMapDestroy(&map);
    EvpSmallStrSetDestroy(&small);
}

void MaskStorages(Report& report) {
    EV_COLLECTION path = {}, prefix = {};
    bool off = false;
    report.Check(EvpMaskSetCreate(&path, EV_MASK_SET_PATH_MODE) == 0 &&
                     EvpMaskSetCreate(&prefix, EV_MASK_SET_PREFIX_RULE) == 0,
                 "mask_create");
    const char* masks[] = {"/usr/*/bin", "/usr/**/lib/*.so", "/etc/pass*", "/home/?/x"};
    NTSTATUS status = 0;
    // OR-ing the results keeps one variable for all four adds: it stays 0 only if each of them
    // returned 0.
    for (const char* m : masks) status |= EvpMaskSetAddItem(&path, m, Length(m));
    report.Check(status == 0 && EvpMaskSetAddItem(&path, masks[0], Length(masks[0])) == STATUS_DUPLICATE_OBJECTID,
                 "mask_add");
    bool irq = WithInterruptsOff(
        [&] {
            return EvpMaskSetMatchIrqSafe(&path, "/usr/x/bin", 10) && !EvpMaskSetMatchIrqSafe(&path, "/usr/x/y/bin", 12) &&
                   EvpMaskSetMatchIrqSafe(&path, "/usr/a/b/lib/c.so", 17) && EvpMaskSetMatchIrqSafe(&path, "/home/q/x", 9);
        },
        &off);
    report.Check(irq && off, "mask_irqsafe_match_interrupts_off");
    EvpMaskSetAddItem(&prefix, "/usr/lib/*.so", 13);
    report.Check(EvpMaskSetMatch(&prefix, "/usr/lib", 8) &&
                     !WithInterruptsOff([&] { return EvpMaskSetMatchIrqSafe(&prefix, "/usr/lib", 8); }, &off),
                 "mask_prefix_rule_locked_only");

    // A star-heavy mask with interrupts off: the work bound ends the walk.
    char heavy[84];
    // Builds "*a" forty times, and the lines below add "*b", 82 bytes in all. The probe is 3000
    // times "a" with no "b", so the mask cannot match, but a backtracking matcher could try a huge
    // number of ways to place the stars before finding that out.
    for (u32 i = 0; i < 40; ++i) {
        heavy[2 * i] = '*';
        heavy[2 * i + 1] = 'a';
    }
    heavy[80] = '*';
    heavy[81] = 'b';
    EvpMaskSetAddItem(&path, heavy, 82);
    u32 probeLength = 3000;
    char* probe = static_cast<char*>(hobix::MemAlloc(probeLength));
    __builtin_memset(probe, 'a', probeLength);
    u64 started = ktest::NowMs();
    bool heavyMatch = WithInterruptsOff([&] { return EvpMaskSetMatchIrqSafe(&path, probe, probeLength); }, &off);
    // The time is reported for information; the check itself looks at the result and the interrupt
    // state.
    u64 tookMs = ktest::NowMs() - started;
    report.Check(!heavyMatch && off, "mask_work_bound_interrupts_off", "match %d, %llu ms", heavyMatch, tookMs);
    hobix::MemFree(probe);

    u32 needed = 0;
    // With a null buffer the call reports the size it needs: 4 bytes plus the text for each of
    // five masks, 20 + 127 = 147. The duplicate refused earlier must not be counted.
    EvpMaskSetGetContent(&path, nullptr, 0, &needed);
    report.Check(needed == 4 * 5 + 10 + 16 + 10 + 9 + 82, "mask_content_size", "needed %u", needed);
    EvpMaskSetDestroy(&path);
    EvpMaskSetDestroy(&prefix);
}

// Two writers and two interrupt-safe readers on kernel threads.
struct Shared {
    EV_COLLECTION u32s;
    EV_COLLECTION masks;
    // Raised by a reader for each pass in which a match gave the wrong answer.
    u32 bad;
    // The number of writers that have finished; the readers stop once it reaches 2.
    u32 done;
};

// Threads with an index below 2 write, the others read until both writers are done.
void Worker(void* context, u32 index) {
    auto* s = static_cast<Shared*>(context);
    if (index < 2) {
        for (u32 round = 0; round < 3000; ++round) {
            // Writer 0 uses 100 to 599 and writer 1 uses 10100 to 10599. The ranges do not overlap
            // and leave out 7 and 8, the values the readers ask for.
            u32 v = 100 + index * 10000 + round % 500;
            EvpU32SetAddItem(&s->u32s, v);
            // Odd rounds take the value out again. As 500 is even, a value keeps the parity of its
            // round, so the same half of the values keeps coming and going while the other half
            // stays.
            if (round % 2) EvpU32SetRemoveItem(&s->u32s, v);
            char m[16] = "/w0/";
            // Writer 1 in round 2 makes "/w1/c*", six bytes. Such a mask matches neither of the
            // paths the readers try.
            m[2] = static_cast<char>('0' + index);
            m[4] = static_cast<char>('a' + round % 26);
            m[5] = '*';
            EvpMaskSetAddItem(&s->masks, m, 6);
            if (round % 2) EvpMaskSetRemoveItem(&s->masks, m, 6);
            if (round % 64 == 0) ktest::Yield();
        }
        __atomic_add_fetch(&s->done, 1, __ATOMIC_RELEASE);
        return;
    }
    while (__atomic_load_n(&s->done, __ATOMIC_ACQUIRE) < 2) {
        unsigned long flags = hobix::LocalIrqSave();
        bool ok = EvpU32SetMatchIrqSafe(&s->u32s, 7) && !EvpU32SetMatchIrqSafe(&s->u32s, 8) &&
                  EvpMaskSetMatchIrqSafe(&s->masks, "/stable/x", 9) && !EvpMaskSetMatchIrqSafe(&s->masks, "/never", 6);
        hobix::LocalIrqRestore(flags);
        if (!ok) __atomic_add_fetch(&s->bad, 1, __ATOMIC_RELAXED);
        ktest::Yield();
    }
}

void ConcurrentStorages(Report& report) {
    // Zeroed memory starts both counters at 0. The fixed entries must go in before Start, as a
    // reader may look for them at once.
    auto* s = static_cast<Shared*>(hobix::MemAllocZeroed(sizeof(Shared)));
    EvpU32SetCreate(&s->u32s, EV_U32_KIND_PLAIN);
    EvpMaskSetCreate(&s->masks, EV_MASK_SET_PATH_MODE);
    EvpU32SetAddItem(&s->u32s, 7);
    EvpMaskSetAddItem(&s->masks, "/stable/*", 9);
    ktest::ThreadGroup threads;
    u32 started = threads.Start(4, Worker, s);
    bool joined = threads.Join(ktest::ThreadGroup::kHungMs);
    report.Check(started == 4 && joined && s->bad == 0, "concurrent_irqsafe_readers", "started %u joined %d bad %u",
                 started, joined, s->bad);
    EvpU32SetDestroy(&s->u32s);
    EvpMaskSetDestroy(&s->masks);
    hobix::MemFree(s);
}

// Counts references in a plain int, so that Helpers can read from the object itself how many the
// handle table holds.
void Ref(void* object) { ++*static_cast<int*>(object); }
void Deref(void* object) { --*static_cast<int*>(object); }

void Helpers(Report& report) {
    char abc[] = "abc";
    STRING s = {3, 3, abc};
    u32 hash = 0;
    // The exact hash value is pinned, so a change to the arithmetic fails here even if the hash
    // still agrees with itself.
    report.Check(ZrHashString(&s, false, 0, &hash) == 0 && hash == 0x3025F862, "hash_abc", "0x%x", hash);
    char so[] = "*.so", lib[] = "lib.so";
    STRING p = {4, 4, so}, n = {6, 6, lib};
    report.Check(ZrMatchWildcard(&p, &n, false), "wildcard_backward");

    ZR_TLV_BUFFER* tlv = nullptr;
    // The buffer is asked for with 16 bytes and must have grown to 4096. The two payloads take 9
    // of the 25 bytes, which leaves 8 for each record's header. In the last append 8 + 0xFFFFFFFC
    // would wrap to 4 in 32 bits and seem to fit, so it must be refused.
    bool tlvOk = ZrCreateTlvBuffer(&tlv, 16) == 0 && ZrAppendTlv(tlv, 1, "abcd", 4) == 0 &&
                 ZrAppendTlv(tlv, 2, "abcde", 5) == 0 && tlv->Size == 4096 && ZrGetTlvBufferLength(tlv) == 25 &&
                 ZrAppendTlv(tlv, 3, "x", 0xFFFFFFFCu) == STATUS_INSUFFICIENT_RESOURCES;
    ZrDestroyTlvBuffer(tlv);
    report.Check(tlvOk, "tlv_growth_and_wrap");

    ZR_STRING_REF* ref = nullptr;
    // The failed call must also leave the pointer null.
    report.Check(ZrAllocateStringRefBySize(65535, 0, &ref) == STATUS_INSUFFICIENT_RESOURCES && !ref,
                 "stringref_nonpaged_limit");
    report.Check(ZrAllocateStringRef(&s, 0, &ref) == 0, "stringref_create");
    if (ref) ZrDereferenceStringRef(ref);

    HTB_HANDLE_TABLE* table = nullptr;
    int object = 0;
    u64 handle = 0;
    HTB_TYPE_DESCRIPTOR type = {4, Ref, Deref};
    // Creating the handle takes one reference, so object becomes 1, and the type number 4 sits in
    // the top 16 bits of the handle.
    bool htb = HtbCreateHandleTable(&table) == 0 && HtbRegisterType(table, &type) == 0 &&
               HtbCreateHandle(table, &object, 4, &handle) == 0 && (handle >> 48) == 4 && object == 1;
    void* out = nullptr;
    // Asking with type 5 must fail without taking a reference: after the one successful close the
    // count has to be 0. The second close finds no handle.
    htb = htb && HtbReferenceObjectByHandle(table, handle, 5, &out) == STATUS_INVALID_HANDLE &&
          HtbCloseHandle(table, handle) == 0 && HtbCloseHandle(table, handle) == STATUS_NOT_FOUND && object == 0;
    if (table) HtbDestroyHandleTable(table);
    report.Check(htb, "handle_table");

    BUFFER_REF_COLLECTION* set = nullptr;
    bool env = InitializeBufferRefCollection(&set) == 0;
    // Two arrays with equal bytes at different addresses. sizeof is 8 and covers the inner zero,
    // so the comparison must neither go by pointer nor stop at the first terminator.
    static char block1[] = "A=1\0B=2", block2[] = "A=1\0B=2";
    ZR_BUFFER_REF *b1 = nullptr, *b2 = nullptr;
    env = env && ZrAssignBufferRef(block1, sizeof(block1), 1, nullptr, &b1) == 0 &&
          ZrAssignBufferRef(block2, sizeof(block2), 1, nullptr, &b2) == 0;
    // Without a free routine the data sit inline: give them a free routine
    // that does nothing so that the data pointer is used.
    if (b1) b1->FreeRoutine = [](void*) {};
    if (b2) b2->FreeRoutine = [](void*) {};
    BUFFER_REF_COLLECTION_ENTRY* e1 = env ? AddItemBufferRefCollection(set, b1) : nullptr;
    BUFFER_REF_COLLECTION_ENTRY* e2 = env ? AddItemBufferRefCollection(set, b2) : nullptr;
    // Adding the second block returns the first one's entry with its count raised to 2.
    env = env && e1 && e1 == e2 && e1->ReferenceCount == 2;
    if (b1) ZrDereferenceBufferRef(b1);
    if (b2) ZrDereferenceBufferRef(b2);
    if (set) UninitializeBufferRefCollection(set);
    report.Check(env, "environment_blocks_shared");
}

// Reads a field of the task at a byte offset; the offset must be one that exists on the running
// kernel.
s32 TaskInt(void* task, u64 offset) {
    s32 value;
    __builtin_memcpy(&value, static_cast<u8*>(task) + offset, sizeof(value));
    return value;
}

void ProcessHelpers(Report& report) {
    void* self = hobix::CurrentTask();
    s32 pid = TaskInt(self, KCONST(TaskStructPid));
    s32 tgid = TaskInt(self, KCONST(TaskStructTgid));
    u32 got = ZrGetTgidByPid(static_cast<u64>(pid));
    report.Check(got == static_cast<u32>(tgid), "tgid_of_current", "pid %d tgid %d got %u", pid, tgid, got);
    // A pid without a process gives 0 rather than an error.
    report.Check(ZrGetTgidByPid(0) == 0 && ZrGetTgidByPid(0x3FFFFFF0) == 0, "tgid_of_none");
    // On Linux pid 2 is kthreadd, which leads its own thread group.
    report.Check(ZrGetTgidByPid(2) == 2, "tgid_of_kthreadd", "got %u", ZrGetTgidByPid(2));

    // Credentials with uid 1000 at the kernel's offset; the creating task's
    // login uid is read from the task itself.
    u8 cred[256] = {};
    u32 uid = 1000;
    __builtin_memcpy(cred + KCONST(CredUid), &uid, sizeof(uid));
    ZR_TOKEN_INFORMATION* token = nullptr;
    bool ok = ZrCreateTokenInformation(cred, &token) == 0;
    // Where the kernel has no login uid the expected value is 0. Otherwise the cast to u32 comes
    // before the widening: an unset login uid of -1 must become 0xFFFFFFFF and not a sign-extended
    // 64-bit value.
    u64 expectLogin = KCONST(TaskStructLoginUid) == hobix::kConstAbsent
                          ? 0
                          : static_cast<u32>(TaskInt(self, KCONST(TaskStructLoginUid)));
    ok = ok && token->Header.Type == 0x7A72000B && *ZrGetTokenUser(token) == 1000 &&
         ZrGetTokenLoginUid(token) == expectLogin && ZrGetTokenReservedBuffer(token) == nullptr;
    if (token) DereferenceObject(&token->Header);
    report.Check(ok, "token_uid_and_login_uid");
}

void Load(Report& report) {
    // Taken before the first initialisation; any later and the caches themselves would be missing
    // from the comparison.
    gAtLoad = ktest::TakeLiveCounters();
    EvpInitUint32Collections();
    bool started = EvpInitStringCollectionItems() == 0 && HtbpInitialize() == 0 &&
                   InitializeBufferRefCollectionCache() == 0;
    report.Check(started, "start_up");
    if (started) {
        ValueStorages(report);
        StringStorages(report);
        MaskStorages(report);
        ConcurrentStorages(report);
        Helpers(report);
        ProcessHelpers(report);
    }
    // Teardown runs in the reverse order of the start-up above, after each test has destroyed its
    // own storages.
    UninitializeBufferRefCollectionCache();
    HtbpUninitialize();
    EvpUninitStringCollectionItems();
    EvpUninitUint32Collections();
}

// Load has already torn everything down, so this does no more than compare the counters.
void Unload(Report& report) {
    ktest::CheckCountersBack(report, gAtLoad);
}

}  // namespace

GAZO_KTEST_SUITE_WITHOUT_LIBRARY("dexil", Load, Unload);
