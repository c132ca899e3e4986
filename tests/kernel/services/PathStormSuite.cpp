// Path and superblock queries from 4 kernel threads while the VM test storms
// the kernel with mount changes (bind mounts and lazy unmounts of the queried
// file system, mounts over its directories) or with renames on another file
// system. Every query must give the right name, and all of them must finish
// in time. Case: "name:storm:path:full:relative:seconds[:prefix]": the path
// looked up once and its expected full and relative names; with a prefix,
// the name through the superblock's mount in the initial namespace (which
// the storm replaces all the time) must start with it and end with
// "/relative", or be "/relative" alone when the mount found was detached
// before its name was built; without one it must equal the full name. With kind "mountstorm" the unload
// half also checks that the queried superblock went away once the VM test
// has unmounted every mount of it (no mount reference leaked). With kind
// "renameseq" a fifth thread moves the rename sequence without a pause until
// the queries are done (or long after they should have been): a walk that
// only ever retries lock-free would never finish while it runs.
#include <string>

#include "Await.h"
#include "KernelTest.h"
#include "KernelThreads.h"
#include "SuiteArgs.h"
#include "kernel/PathServices.h"
#include "native/SeqlockWriter.h"
#include "runtime/Imports.h"
#include "runtime/Log.h"
#include "runtime/Memory.h"

namespace {

using hobix::KernelPath;

constexpr unsigned kLookupFollow = 1;
constexpr u32 kThreads = 4;

enum Query : u32 { kFull, kRelative, kBySuperBlock, kMountOfSuperBlock, kAccess, kQueryKinds };
const char* const kQueryNames[kQueryKinds] = {"full", "relative", "by_superblock", "mount_of_superblock", "access"};

struct QueryTally {
    u64 runs;
    u64 wrong;
    char firstWrong[96];
};

struct Storm {
    KernelPath path;
    void* superBlock;
    const char* full;
    const char* relative;
    const char* superBlockPrefix;  // "" when the name is the full one
    u64 deadlineMs;
    u32 queriersDone;
    QueryTally tally[kThreads][kQueryKinds];
};

// Time the rename-sequence writer goes on for after the queries' deadline
// when they have not all finished; longer than the wait for them.
constexpr u32 kWriterGraceMs = 90000;
constexpr u32 kJoinGraceMs = 60000;
constexpr u32 kWriteSectionsPerYield = 4096;

void* SuperBlockOf(const KernelPath& path) { return hobix::ReadField<void*>(path.dentry, KCONST(DentrySb)); }

bool StartsWith(const std::string& text, const char* prefix) {
    u64 n = 0;
    while (prefix[n]) ++n;
    return text.size() >= n && text.compare(0, n, prefix) == 0;
}

void Note(QueryTally& tally, bool right, const char* text) {
    ++tally.runs;
    if (right) return;
    if (tally.wrong++ == 0) {
        u64 n = 0;
        while (n < sizeof(tally.firstWrong) - 1 && text[n]) tally.firstWrong[n] = text[n], ++n;
        tally.firstWrong[n] = '\0';
    }
}

void RunQuery(Storm& s, Query query, QueryTally& tally) {
    std::string text;
    switch (query) {
    case kFull: {
        const bool found = hobix::GetPathFromPath(&s.path, &text);
        Note(tally, found && text == s.full, text.c_str());
        break;
    }
    case kRelative: {
        const bool found = hobix::GetRelativePath(s.superBlock, s.path.dentry, &text);
        Note(tally, found && text == s.relative, text.c_str());
        break;
    }
    case kBySuperBlock: {
        const bool found = hobix::GetPathBySuperBlock(s.superBlock, s.path.dentry, &text);
        bool right = found && text == s.full;
        if (*s.superBlockPrefix) {
            const std::string suffix = std::string("/") + s.relative;
            right = found && (text == suffix || (StartsWith(text, s.superBlockPrefix) && text.size() > suffix.size() &&
                                                 text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0));
        }
        Note(tally, right, text.c_str());
        break;
    }
    case kMountOfSuperBlock: {
        void* mount = nullptr;
        void* found = hobix::FindMountOfSuperBlock(&mount, s.superBlock, true);
        Note(tally, found && found == mount, found ? "" : "no mount");
        hobix::PutMount(mount);
        break;
    }
    case kAccess:
        Note(tally, hobix::AccessCheckPath(&s.path), "refused");
        break;
    default:
        break;
    }
}

void Querier(void* context, u32 index) {
    Storm& s = *static_cast<Storm*>(context);
    // Each thread starts at a different query, so all kinds run at once.
    for (u32 i = index; ktest::NowMs() < s.deadlineMs; ++i) {
        const Query query = static_cast<Query>(i % kQueryKinds);
        RunQuery(s, query, s.tally[index][query]);
        ktest::Yield();
    }
    __atomic_add_fetch(&s.queriersDone, 1, __ATOMIC_RELEASE);
}

void RenameSequenceWriter(void* context, u32) {
    Storm& s = *static_cast<Storm*>(context);
    void* renameLock = reinterpret_cast<void*>(hobix::KernelImportTable[hobix::kKRenameLock]);
    const u64 stopMs = s.deadlineMs + kWriterGraceMs;
    while (__atomic_load_n(&s.queriersDone, __ATOMIC_ACQUIRE) < kThreads && ktest::NowMs() < stopMs) {
        // Back to back: a pause after each would leave gaps that a lock-free
        // pass fits into.
        for (u32 i = 0; i < kWriteSectionsPerYield; ++i) gazo_test_seqlock_write_section(renameLock);
        ktest::Yield();
    }
}

void* gWatchedSuperBlock;

void RunStorm(const ktest::ArgCase& c, ktest::Report& report) {
    typedef int (*KernPathFn)(const char*, unsigned, KernelPath*);
    Storm* s = static_cast<Storm*>(hobix::MemAllocZeroed(sizeof(Storm)));
    if (!s) {
        report.Check(false, c.name, "no memory");
        return;
    }
    if (hobix::KernelFn<KernPathFn>(hobix::kKKernPath)(c.Field(0), kLookupFollow, &s->path) != 0) {
        report.Check(false, c.name, "cannot look up %s", c.Field(0));
        hobix::MemFree(s);
        return;
    }
    s->superBlock = SuperBlockOf(s->path);
    s->full = c.Field(1);
    s->relative = c.Field(2);
    s->superBlockPrefix = c.Field(4);
    const u32 seconds = static_cast<u32>(ktest::ParseNumber(c.Field(3)));
    s->deadlineMs = ktest::NowMs() + seconds * 1000ull;
    ktest::ThreadGroup threads;
    const u32 started = threads.Start(kThreads, Querier, s);
    ktest::ThreadGroup writer;
    if (ktest::TextEquals(c.kind, "renameseq") && writer.Start(1, RenameSequenceWriter, s) != 1)
        report.Check(false, c.name, "no writer thread");
    // A query stuck in a retry loop would keep its thread past the deadline
    // (the joins wait for the threads in any case, and the writer stops).
    const bool joined = threads.Join(seconds * 1000 + kJoinGraceMs);
    writer.Join(seconds * 1000 + kWriterGraceMs + kJoinGraceMs);
    const std::string finished = std::string(c.name) + "_queries_finished";
    report.Check(started == kThreads && joined, finished.c_str(), "started %u of %u, all finished %d", started,
                 kThreads, joined);
    for (u32 q = 0; q < kQueryKinds; ++q) {
        u64 runs = 0, wrong = 0;
        const char* first = "";
        for (u32 t = 0; t < kThreads; ++t) {
            runs += s->tally[t][q].runs;
            if (s->tally[t][q].wrong && !wrong) first = s->tally[t][q].firstWrong;
            wrong += s->tally[t][q].wrong;
        }
        LogInfo("", "pathstorm: %s: %llu %s queries\n", c.name, static_cast<unsigned long long>(runs),
                kQueryNames[q]);
        const std::string name = std::string(c.name) + "_" + kQueryNames[q];
        report.Check(runs > 0 && wrong == 0, name.c_str(), "%llu of %llu queries wrong (first <%s>)",
                     static_cast<unsigned long long>(wrong), static_cast<unsigned long long>(runs), first);
    }
    if (ktest::TextEquals(c.kind, "mountstorm")) gWatchedSuperBlock = s->superBlock;
    hobix::KernelFn<void (*)(KernelPath*)>(hobix::kKPathPut)(&s->path);
    hobix::MemFree(s);
}

void RunCase(const ktest::ArgCase& c, void* context) { RunStorm(c, *static_cast<ktest::Report*>(context)); }

void LoadStorm(ktest::Report& report) { ktest::ForEachArgCase("", RunCase, &report); }

struct Search {
    void* wanted;
    bool found;
};

void FindSuperBlock(void* superBlock, void* context) {
    Search* search = static_cast<Search*>(context);
    if (superBlock == search->wanted) search->found = true;
}

bool SuperBlockAlive(void* superBlock) {
    typedef void (*IterateFn)(void (*)(void*, void*), void*);
    Search search = {superBlock, false};
    hobix::KernelFn<IterateFn>(hobix::kKIterateSupers)(FindSuperBlock, &search);
    return search.found;
}

// The VM test has unmounted every mount of the stormed file system before
// the unload: its superblock goes once the last mount reference does (for
// lazily unmounted mounts through the kernel's delayed put).
void UnloadStorm(ktest::Report& report) {
    if (!gWatchedSuperBlock) return;
    const bool released = ktest::Await(10000, [] { return !SuperBlockAlive(gWatchedSuperBlock); }, 10);
    report.Check(released, "superblock_released", "the superblock of the stormed file system is still alive");
}

}  // namespace

GAZO_KTEST_SUITE("pathstorm", LoadStorm, UnloadStorm);
