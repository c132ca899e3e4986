// The per-task exception records of the C++ runtime, on the host: each host
// thread is a task. A record exists only after a throw asked for it, leaves
// at the end of the entry that made it, survives nested entries and the end
// of an entry with an exception still in flight, and a task that ended inside
// its entry leaves a record that the leak count sees.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "host/HostBackend.h"
#include "runtime/CpuState.h"
#include "runtime/DebugCounters.h"
#include "runtime/cxxrt/CxxRuntime.h"

namespace {

using hobix::CxxEntryScope;
using hobix::EhGlobals;

u64 LiveRecords() { return __atomic_load_n(&hobix::gExceptionRecordCounters.live, __ATOMIC_RELAXED); }

// Each case runs on a fresh thread: a task of its own.
template <typename Fn>
void OnNewTask(Fn fn) {
    std::thread(fn).join();
}

TEST(ExceptionRecords, NoRecordUntilAThrowAsksForOne) {
    OnNewTask([] {
        CxxEntryScope entry;
        EXPECT_EQ(hobix::FindTaskExceptionGlobals(), nullptr);
        EXPECT_EQ(LiveRecords(), 0u);
    });
}

TEST(ExceptionRecords, RecordLeavesWithTheEntryThatMadeIt) {
    OnNewTask([] {
        {
            CxxEntryScope entry;
            EhGlobals* globals = hobix::TaskExceptionGlobals();
            ASSERT_NE(globals, nullptr);
            EXPECT_EQ(hobix::TaskExceptionGlobals(), globals);
            EXPECT_EQ(hobix::FindTaskExceptionGlobals(), globals);
            EXPECT_EQ(LiveRecords(), 1u);
        }
        EXPECT_EQ(LiveRecords(), 0u);
        EXPECT_EQ(hobix::FindTaskExceptionGlobals(), nullptr);
    });
}

// A nested entry (a hooked call from inside a catch block, or an interrupt)
// shares the outer entry's record and must not take it away.
TEST(ExceptionRecords, NestedEntryKeepsTheOuterEntrysRecord) {
    OnNewTask([] {
        int caught;
        CxxEntryScope outer;
        EhGlobals* globals = hobix::TaskExceptionGlobals();
        globals->caughtExceptions = &caught;
        {
            CxxEntryScope inner;
            EXPECT_EQ(hobix::TaskExceptionGlobals(), globals);
        }
        {
            // Even when it holds nothing at the inner end: the outer code may
            // have its address in hand.
            globals->caughtExceptions = nullptr;
            CxxEntryScope inner;
            EXPECT_EQ(hobix::TaskExceptionGlobals(), globals);
        }
        EXPECT_EQ(hobix::FindTaskExceptionGlobals(), globals);
        EXPECT_EQ(LiveRecords(), 1u);
    });
    EXPECT_EQ(LiveRecords(), 0u);
}

// An exception leaving an entry keeps its record for whoever catches it; the
// enclosing entry's end releases it once it holds nothing.
TEST(ExceptionRecords, InFlightExceptionKeepsTheRecord) {
    OnNewTask([] {
        CxxEntryScope outer;
        EhGlobals* globals;
        {
            CxxEntryScope inner;
            globals = hobix::TaskExceptionGlobals();
            globals->uncaughtExceptions = 1;
        }
        EXPECT_EQ(hobix::FindTaskExceptionGlobals(), globals);
        globals->uncaughtExceptions = 0;
    });
    EXPECT_EQ(LiveRecords(), 0u);
}

TEST(ExceptionRecords, TaskEndedInsideItsEntryIsALeakUntilForgotten) {
    const void* task = nullptr;
    OnNewTask([&] {
        alignas(CxxEntryScope) unsigned char space[sizeof(CxxEntryScope)];
        new (space) CxxEntryScope;  // never ends
        hobix::TaskExceptionGlobals();
        task = hobix::CurrentTask();
        // The running task's own record belongs to its entry.
        EXPECT_EQ(hobix::LeftExceptionRecords(), 0u);
    });
    EXPECT_EQ(hobix::LeftExceptionRecords(), 1u);
    EXPECT_TRUE(hobix::ForgetTaskExceptionRecord(task));
    EXPECT_FALSE(hobix::ForgetTaskExceptionRecord(task));
    EXPECT_EQ(hobix::LeftExceptionRecords(), 0u);
}

// More tasks with records at once than the static reserve holds: the rest
// come from memory and go back to it.
TEST(ExceptionRecords, RecordsBeyondTheReserveComeFromMemory) {
    constexpr int kTasks = 300;
    host::InstallMemoryImports();
    const u64 allocationsBefore = hobix::DebugCounters::Instance().LiveAllocations();
    std::atomic<int> made{0};
    std::atomic<bool> release{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> tasks;
    for (int i = 0; i < kTasks; ++i) {
        tasks.emplace_back([&, i] {
            CxxEntryScope entry;
            EhGlobals* globals = hobix::TaskExceptionGlobals();
            globals->uncaughtExceptions = static_cast<unsigned>(i + 1);
            made.fetch_add(1);
            while (!release.load()) std::this_thread::yield();
            if (hobix::FindTaskExceptionGlobals() != globals || globals->uncaughtExceptions != static_cast<unsigned>(i + 1))
                wrong.fetch_add(1);
            globals->uncaughtExceptions = 0;
        });
    }
    while (made.load() < kTasks) std::this_thread::yield();
    EXPECT_EQ(LiveRecords(), static_cast<u64>(kTasks));
    EXPECT_GT(hobix::DebugCounters::Instance().LiveAllocations(), allocationsBefore);
    release.store(true);
    for (auto& t : tasks) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(LiveRecords(), 0u);
    EXPECT_EQ(hobix::DebugCounters::Instance().LiveAllocations(), allocationsBefore);
}

// Many tasks entering, throwing and ending at once: each sees only its own
// state (run again under TSAN).
TEST(ExceptionRecords, ConcurrentTasksKeepTheirOwnRecords) {
    constexpr int kTasks = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> wrong{0};
    std::vector<std::thread> tasks;
    for (int i = 0; i < kTasks; ++i) {
        tasks.emplace_back([&] {
            int mine;
            for (int round = 0; round < kRounds; ++round) {
                CxxEntryScope entry;
                if (round % 3 == 0) continue;  // an entry that never throws
                EhGlobals* globals = hobix::TaskExceptionGlobals();
                if (globals->caughtExceptions) wrong.fetch_add(1);
                globals->caughtExceptions = &mine;
                {
                    CxxEntryScope nested;
                    if (hobix::TaskExceptionGlobals()->caughtExceptions != &mine) wrong.fetch_add(1);
                }
                if (hobix::FindTaskExceptionGlobals() != globals) wrong.fetch_add(1);
                globals->caughtExceptions = nullptr;
            }
        });
    }
    for (auto& t : tasks) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(LiveRecords(), 0u);
}

}  // namespace
