// Process queries on tasks the VM test started, compared with what /proc
// shows for them (passed in as "name:kind:pid:expected", byte strings as hex).
#include "KernelTest.h"
#include "SuiteArgs.h"
#include "TaskLookup.h"
#include "kernel/KernelFields.h"
#include "kernel/ProcessQueries.h"
#include "runtime/CpuState.h"
#include "runtime/Memory.h"

namespace {



constexpr NTSTATUS kOk = 0;

// The import slot holds the address of the kernel's kthreadd_task variable, not its value, so it
// takes one more read to get the task pointer.
void* Kthreadd() { return *reinterpret_cast<void**>(hobix::BaseImportTable[hobix::kBaseKthreaddTask]); }


// Setting bit 0x20 folds upper case to lower, so 'A' and 'a' both give 10. Nothing is rejected
// here: the caller must pass hex digits only.
u32 HexDigit(char c) { return c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Takes two hex digits per byte, so "6100" matches the two bytes 0x61 0x00. That lets an expected
// value hold NUL bytes, which a plain C string can't. An empty hex text matches only a length of
// zero.
bool SameBytes(const void* data, u32 length, const char* hex) {
    u32 i = 0;
    const u8* bytes = static_cast<const u8*>(data);
    for (; hex[0] && hex[1]; hex += 2, ++i) {
        if (i >= length || bytes[i] != ((HexDigit(hex[0]) << 4) | HexDigit(hex[1]))) return false;
    }
    // The loop ends with the hex text, so data that merely starts with the expected bytes is
    // turned down here.
    return i == length;
}

bool SameText(const STRING* s, const char* text) {
    u32 n = 0;
    while (text[n]) ++n;
    // The length is compared before the bytes, which keeps memcmp inside Buffer. A null string
    // equals nothing, not even "".
    return s && s->Length == n && __builtin_memcmp(s->Buffer, text, n) == 0;
}

// Clears the caller's pointer as well as freeing it, because the queries refuse an output pointer
// that is already set (see the 0xC0000718 cases in CheckArguments). One variable can then serve
// several queries in a row.
void Free(STRING*& s) {
    if (s) hobix::MemFree(s);
    s = nullptr;
}

// kthreadd is the special case among kernel threads: its image and command line are both given as
// its name, while other kernel threads fail the image query (see "kthread" in RunCase).
void CheckKthreadd(ktest::Report& report) {
    void* kthreadd = Kthreadd();
    STRING* s = nullptr;
    NTSTATUS st = hobix::PspQueryProcessImageFileName(kthreadd, nullptr, &s);
    report.Check(st == kOk && SameText(s, "kthreadd"), "kthreadd_image", "status 0x%08x", st);
    Free(s);
    st = hobix::PspQueryProcessCommandLine(kthreadd, &s);
    // The name has 8 characters, so a MaximumLength of 9 means one spare byte after the text. The
    // "cmdline" cases in RunCase expect the opposite, MaximumLength equal to Length.
    report.Check(st == kOk && SameText(s, "kthreadd") && s->MaximumLength == 9, "kthreadd_cmdline", "status 0x%08x",
                 st);
    Free(s);
    u8* env = nullptr;
    u32 length = 0;
    st = hobix::PspQueryProcessEnvironmentVariables(kthreadd, &env, &length);
    report.Check(st == static_cast<NTSTATUS>(0xC0000283) && !env, "kthreadd_environment", "status 0x%08x", st);
    st = hobix::PstTerminateProcessByPid(static_cast<u32>(hobix::task::Pid(kthreadd)));
    report.Check(st == static_cast<NTSTATUS>(0xC0000022), "kthreadd_not_terminated", "status 0x%08x", st);
    // This asks the real routine to end pid 1, so the test itself depends on the refusal: the
    // kernel panics when init dies.
    st = hobix::PstTerminateProcessByPid(1);
    report.Check(st == static_cast<NTSTATUS>(0xC0000022), "init_not_terminated", "status 0x%08x", st);
}

void CheckArguments(ktest::Report& report) {
    void* self = hobix::CurrentTask();
    // Plays an output that is already filled: set, presetBuffer and presetFile all point at it. A
    // query must answer 0xC0000718 instead of overwriting such a pointer, since overwriting would
    // lose what the caller still holds.
    STRING preset = {};
    STRING* set = &preset;
    STRING* none = nullptr;
    u8* buffer = nullptr;
    u8* presetBuffer = reinterpret_cast<u8*>(&preset);
    u32 length = 0;
    void* file = nullptr;
    void* presetFile = &preset;
    // The calls run while the array is being initialised, from top to bottom; the loop below only
    // compares. The wanted status tells which argument was bad: 0xC00000EF for the first,
    // 0xC00000F0 for the second, 0xC00000F1 for the third. Hence image_null_out wants 0xC00000F1,
    // as its output is the third argument, but cmdline_null_out wants 0xC00000F0.
    struct Case {
        const char* name;
        NTSTATUS got;
        u32 want;
    } cases[] = {
        {"file_null_task", hobix::PsReferenceProcessFilePointer(nullptr, &file), 0xC00000EF},
        {"file_null_out", hobix::PsReferenceProcessFilePointer(self, nullptr), 0xC00000F0},
        {"file_out_set", hobix::PsReferenceProcessFilePointer(self, &presetFile), 0xC0000718},
        {"image_null_task", hobix::PspQueryProcessImageFileName(nullptr, nullptr, &none), 0xC00000EF},
        {"image_null_out", hobix::PspQueryProcessImageFileName(self, nullptr, nullptr), 0xC00000F1},
        {"image_out_set", hobix::PspQueryProcessImageFileName(self, nullptr, &set), 0xC0000718},
        {"cmdline_null_task", hobix::PspQueryProcessCommandLine(nullptr, &none), 0xC00000EF},
        {"cmdline_null_out", hobix::PspQueryProcessCommandLine(self, nullptr), 0xC00000F0},
        {"cmdline_out_set", hobix::PspQueryProcessCommandLine(self, &set), 0xC0000718},
        {"cwd_null_task", hobix::PspQueryProcessCurrentDirectory(nullptr, &none), 0xC00000EF},
        {"cwd_null_out", hobix::PspQueryProcessCurrentDirectory(self, nullptr), 0xC00000F0},
        {"cwd_out_set", hobix::PspQueryProcessCurrentDirectory(self, &set), 0xC0000718},
        {"env_null_task", hobix::PspQueryProcessEnvironmentVariables(nullptr, &buffer, &length), 0xC00000EF},
        {"env_null_buffer", hobix::PspQueryProcessEnvironmentVariables(self, nullptr, &length), 0xC00000F0},
        {"env_null_length", hobix::PspQueryProcessEnvironmentVariables(self, &buffer, nullptr), 0xC00000F1},
        {"env_buffer_set", hobix::PspQueryProcessEnvironmentVariables(self, &presetBuffer, &length), 0xC0000718},
    };
    for (const Case& c : cases)
        report.Check(static_cast<u32>(c.got) == c.want, c.name, "status 0x%08x, want 0x%08x", c.got, c.want);
    // The failing calls above borrowed these three outputs, and a failed query must leave its
    // output null.
    report.Check(!none && !buffer && !file, "arguments_leave_outputs", "an output was written");
}

// A sink that keeps what a query wrote.
class KeepSink final : public hobix::TextSink {
public:
    KeepSink() = default;
    // The destructor frees text_, so a copied sink would free the same buffer a second time.
    KeepSink(const KeepSink&) = delete;
    KeepSink& operator=(const KeepSink&) = delete;
    ~KeepSink() { hobix::MemFree(text_); }
    // Drops the previous text first, so one sink can take several queries in turn. The length
    // stays 0 until Commit, so a query that fails after reserving leaves an empty result and not
    // the old one.
    char* Reserve(u32 capacity) override {
        hobix::MemFree(text_);
        length_ = 0;
        // At least one byte is requested, so an empty text doesn't depend on what the allocator
        // does with size 0.
        text_ = static_cast<char*>(hobix::MemAlloc(capacity ? capacity : 1));
        return text_;
    }
    void Commit(u32 length) override { length_ = length; }
    bool Same(const KeepSink& other) const {
        // With two empty sinks memcmp is skipped, as text_ may still be null.
        return length_ == other.length_ && (length_ == 0 || __builtin_memcmp(text_, other.text_, length_) == 0);
    }
    u32 Length() const { return length_; }

private:
    char* text_ = nullptr;
    u32 length_ = 0;
};

// The loading task is settled (nobody else changes its map or fs_struct):
// the short ways give the texts the referenced queries and the walk of its
// map give.
void CheckSettledSelf(ktest::Report& report) {
    void* self = hobix::CurrentTask();
    KeepSink shortWay, referenced;
    NTSTATUS a = hobix::PspQuerySettledTaskImageFileNameInto(self, &shortWay);
    NTSTATUS b = hobix::PspQueryProcessImageFileNameInto(self, nullptr, &referenced);
    // Two empty sinks count as the same, so the length test is what stops this check from passing
    // when neither way wrote anything.
    report.Check(a == kOk && b == kOk && shortWay.Same(referenced) && shortWay.Length() > 0, "settled_image",
                 "status 0x%08x/0x%08x, %u/%u bytes", a, b, shortWay.Length(), referenced.Length());
    a = hobix::PspQuerySettledTaskCurrentDirectoryInto(self, &shortWay);
    b = hobix::PspQueryProcessCurrentDirectoryInto(self, &referenced);
    report.Check(a == kOk && b == kOk && shortWay.Same(referenced) && shortWay.Length() > 0, "settled_cwd",
                 "status 0x%08x/0x%08x, %u/%u bytes", a, b, shortWay.Length(), referenced.Length());
    // Four sinks are needed here because each call fills two, the command line and the
    // environment, and both calls' results are compared together. The last argument picks the way:
    // true for the short one, false for the walk of the map.
    KeepSink ownText, ownBlock, walkedText, walkedBlock;
    a = hobix::PspQueryProcessCommandLineAndEnvironmentInto(self, &ownText, &ownBlock, true);
    b = hobix::PspQueryProcessCommandLineAndEnvironmentInto(self, &walkedText, &walkedBlock, false);
    // Only the command line has to be non-empty; a process may well have an empty environment.
    report.Check(a == kOk && b == kOk && ownText.Same(walkedText) && ownBlock.Same(walkedBlock) &&
                     ownText.Length() > 0,
                 "settled_cmdline_environment", "status 0x%08x/0x%08x, %u/%u and %u/%u bytes", a, b,
                 ownText.Length(), walkedText.Length(), ownBlock.Length(), walkedBlock.Length());
}

// Waits until the task has left its files and memory behind (up to 10 s).
bool WaitForExit(void* task) {
    // The volatile type makes each turn of the loop read the tick counter again.
    const volatile unsigned long* jiffies =
        reinterpret_cast<const volatile unsigned long*>(hobix::BaseImportTable[hobix::kBaseJiffies]);
    // With a tick of 4000000 ns, for example, this gives 250 ticks per second and a deadline 2500
    // ticks ahead.
    const unsigned long ticksPerSecond = 1000000000ul / KCONST(NsecPerTick);
    const unsigned long deadline = *jiffies + 10 * ticksPerSecond;
    // The signed difference keeps the comparison right when the counter wraps past zero.
    while (static_cast<long>(*jiffies - deadline) < 0) {
        // An exiting task gives up its memory and files before its fs_struct, so a null fs pointer
        // shows that all three are gone. The caller's reference keeps the task struct readable
        // meanwhile.
        if (!hobix::task::Fs(task)) return true;
        hobix::BaseFn<void (*)()>(hobix::kBaseYield)();
    }
    // One last look, as the task may have finished during the final yield.
    return !hobix::task::Fs(task);
}

// Ends the task, waits, then queries what is left of it. RunCase must hold a reference to the task
// throughout. If ending or waiting fails the case stops there, because the statuses below are
// meant for a task without memory and files.
void RunExitingCase(const ktest::ArgCase& c, ktest::Report& report, void* task, u32 pid) {
    NTSTATUS st = hobix::PstTerminateProcessByPid(pid);
    if (!report.Check(st == kOk, c.name, "terminate status 0x%08x", st)) return;
    if (!report.Check(WaitForExit(task), c.name, "task did not exit")) return;
    STRING* s = nullptr;
    u8* env = nullptr;
    u32 length = 0;
    const NTSTATUS image = hobix::PspQueryProcessImageFileName(task, nullptr, &s);
    // Failure is expected, but the pointer is still reset after each query. Otherwise one
    // unexpected success would make the next query fail for its set output and blur the report.
    Free(s);
    const NTSTATUS cmdline = hobix::PspQueryProcessCommandLine(task, &s);
    Free(s);
    const NTSTATUS cwd = hobix::PspQueryProcessCurrentDirectory(task, &s);
    Free(s);
    const NTSTATUS environment = hobix::PspQueryProcessEnvironmentVariables(task, &env, &length);
    // The queries don't share one failure status for a task that has exited, so each is compared
    // with its own.
    report.Check(static_cast<u32>(image) == 0xC0000272 && static_cast<u32>(cmdline) == 0xC0000206 &&
                     static_cast<u32>(cwd) == 0xC0000008 && static_cast<u32>(environment) == 0xC0000272 && !env,
                 c.name, "image 0x%08x, cmdline 0x%08x, cwd 0x%08x, environment 0x%08x", image, cmdline, cwd,
                 environment);
}

// Handles one case from the argument list. "sh:cwd:412:/tmp" asks whether the current directory of
// pid 412 is /tmp; a missing expected field reads as "". The kinds "nopid" and "kill" come first
// because they need only the number: for "nopid" there is no task to reference.
void RunCase(const ktest::ArgCase& c, void* context) {
    ktest::Report& report = *static_cast<ktest::Report*>(context);
    const u32 pid = static_cast<u32>(ktest::ParseNumber(c.Field(0)));
    const char* want = c.Field(1);
    if (ktest::TextEquals(c.kind, "nopid")) {
        const NTSTATUS st = hobix::PstTerminateProcessByPid(pid);
        report.Check(static_cast<u32>(st) == 0xC0000225, c.name, "status 0x%08x", st);
        return;
    }
    if (ktest::TextEquals(c.kind, "kill")) {
        const NTSTATUS st = hobix::PstTerminateProcessByPid(pid);
        report.Check(st == kOk, c.name, "status 0x%08x", st);
        return;
    }
    // From here on a task reference is held, so the branches below must run on to the end of the
    // function instead of returning.
    void* task = ktest::ReferenceTaskByPid(pid);
    if (!report.Check(task != nullptr, c.name, "no task %u", pid)) return;
    STRING* s = nullptr;
    if (ktest::TextEquals(c.kind, "image")) {
        const NTSTATUS st = hobix::PspQueryProcessImageFileName(task, nullptr, &s);
        report.Check(st == kOk && SameText(s, want), c.name, "status 0x%08x <%.*s>, want <%s>", st,
                     s ? s->Length : 0, s ? s->Buffer : "", want);
    } else if (ktest::TextEquals(c.kind, "cmdline")) {
        const NTSTATUS st = hobix::PspQueryProcessCommandLine(task, &s);
        // The status is tested first, so s is dereferenced only after a success.
        report.Check(st == kOk && SameBytes(s->Buffer, s->Length, want) && s->MaximumLength == s->Length, c.name,
                     "status 0x%08x, %u bytes", st, s ? s->Length : 0);
    } else if (ktest::TextEquals(c.kind, "cwd")) {
        const NTSTATUS st = hobix::PspQueryProcessCurrentDirectory(task, &s);
        report.Check(st == kOk && SameText(s, want), c.name, "status 0x%08x <%.*s>, want <%s>", st,
                     s ? s->Length : 0, s ? s->Buffer : "", want);
    } else if (ktest::TextEquals(c.kind, "environ")) {
        u8* env = nullptr;
        u32 length = 0;
        const NTSTATUS st = hobix::PspQueryProcessEnvironmentVariables(task, &env, &length);
        report.Check(st == kOk && SameBytes(env, length, want), c.name, "status 0x%08x, %u bytes", st, length);
        if (env) hobix::MemFree(env);
    } else if (ktest::TextEquals(c.kind, "environbig")) {
        u8* env = nullptr;
        u32 length = 0;
        const NTSTATUS st = hobix::PspQueryProcessEnvironmentVariables(task, &env, &length);
        // The query has to give up and hand out no buffer, which is why this branch has nothing to
        // free.
        report.Check(static_cast<u32>(st) == 0xC0000106 && !env, c.name, "status 0x%08x", st);
    } else if (ktest::TextEquals(c.kind, "kthread")) {
        const NTSTATUS image = hobix::PspQueryProcessImageFileName(task, nullptr, &s);
        const NTSTATUS kill = hobix::PstTerminateProcessByPid(pid);
        // An ordinary kernel thread has no image to report, unlike kthreadd, but ending it is
        // refused with the same status.
        report.Check(static_cast<u32>(image) == 0xC00000BB && static_cast<u32>(kill) == 0xC0000022, c.name,
                     "image 0x%08x, terminate 0x%08x", image, kill);
    } else if (ktest::TextEquals(c.kind, "exiting")) {
        RunExitingCase(c, report, task, pid);
    } else {
        // An unknown kind fails the case, so a misspelt one can't pass unnoticed.
        report.Check(false, c.name, "unknown kind %s", c.kind);
    }
    Free(s);
    HobixPutTaskStruct(task);
}

// The three fixed checks need no input. The empty prefix then lets every case through to RunCase;
// without arguments the suite ends after the fixed checks.
void LoadProcess(ktest::Report& report) {
    CheckArguments(report);
    CheckKthreadd(report);
    CheckSettledSelf(report);
    ktest::ForEachArgCase("", RunCase, &report);
}

}  // namespace

GAZO_KTEST_SUITE("process", LoadProcess, nullptr);
