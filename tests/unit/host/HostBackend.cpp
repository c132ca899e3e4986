/*
 * Backs the runtime's memory, logging and bug-check calls with malloc, a string and a C++
 * exception. Both allocators enter their blocks in one shared, mutex-guarded record, and the free
 * routines check ownership there before releasing anything, so a mismatched free aborts the test.
 * The Install functions write these fakes into the import tables and must run before the code
 * under test calls through them.
 */
#include <cstring>
#include "host/HostBackend.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "runtime/BugCheck.h"
#include "runtime/Imports.h"

// Written by the assembler file next to this one, in writable data.
extern "C" u64 HostDynSymCountStorage;

namespace {

struct Allocations {
    std::mutex lock;
    std::set<const void*> small;  // from kmalloc
    std::set<const void*> large;  // from HobixVMalloc
    std::vector<u32> flags;
    unsigned failCountdown = 0;
};

Allocations& State() {
    static Allocations state;
    return state;
}

void* FakeKmalloc(u64 size, u32 flags) {
    Allocations& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Logged before the failure check, so a call that is made to fail still leaves its flags in
    // the record.
    s.flags.push_back(flags);
    // With a countdown of 2, the next call lowers it to 1 and succeeds, and the one after reaches
    // 0 and fails. Zero then disables the check, so each request fails one call only.
    if (s.failCountdown && --s.failCountdown == 0) return nullptr;
    // malloc(0) may return null, which callers would take for exhaustion, so an empty request gets
    // one byte.
    void* block = std::malloc(size ? size : 1);
    if (block) s.small.insert(block);
    // __GFP_ZERO, as the kernel's allocator honours it.
    if (block && (flags & 0x100)) std::memset(block, 0, size);
    return block;
}

bool FakeIsVmallocAddr(const void* block) {
    Allocations& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.large.count(block) != 0;
}

// The caller must hold the lock, since owner is one of the shared sets.
void Release(std::set<const void*>& owner, const void* block, const char* who) {
    // A block freed by the wrong routine, or twice, is a runtime bug.
    if (owner.erase(block) != 1) {
        std::fprintf(stderr, "%s(%p): block not owned by this allocator\n", who, block);
        std::abort();
    }
    std::free(const_cast<void*>(block));
}

void FakeVfree(const void* block) {
    if (!block) return;
    Allocations& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    Release(s.large, block, "vfree");
}

}  // namespace

extern "C" {

void kfree(const void* block) {
    if (!block) return;
    Allocations& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    Release(s.small, block, "kfree");
}

void* HobixVMalloc(u64 size) {
    Allocations& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    void* block = std::malloc(size ? size : 1);
    if (block) s.large.insert(block);
    return block;
}

}  // extern "C"

namespace hobix {
// Throwing keeps control from returning to the caller, but the exception must be able to unwind
// through the code that raised it.
void BugCheck(u32 code, u64 arg1, u64 arg2) { throw host::BugCheckRaised{code, arg1, arg2}; }
}  // namespace hobix

namespace host {

void InstallMemoryImports() {
    // As after a completed resolution: Memory.cpp then uses the kernel table.
    hobix::gImportsResolved = true;
    hobix::KernelImportTable[hobix::kKKmalloc] = reinterpret_cast<uptr>(&FakeKmalloc);
    hobix::KernelImportTable[hobix::kKVfree] = reinterpret_cast<uptr>(&FakeVfree);
    hobix::KernelImportTable[hobix::kKIsVmallocAddr] = reinterpret_cast<uptr>(&FakeIsVmallocAddr);
    Allocations& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // Only the flags and the countdown are reset. The ownership sets stay, so blocks allocated
    // earlier still count as outstanding and can still be freed.
    s.flags.clear();
    s.failCountdown = 0;
}

void FailKmallocCall(unsigned nth) {
    Allocations& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.failCountdown = nth;
}

const std::vector<u32>& KmallocFlags() { return State().flags; }

size_t OutstandingBlocks() {
    Allocations& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.small.size() + s.large.size();
}

std::string& CapturedLog() {
    static std::string log;
    return log;
}

int CapturePrintk(const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    // Longer output is cut to 4095 characters plus the terminator, while length reports the full
    // size: a 5000-character message logs 4095 and returns 5000.
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    CapturedLog() += buffer;
    return length;
}

void InstallLogCapture() {
    hobix::BaseImportTable[hobix::kBaseLogPrint] = reinterpret_cast<uptr>(&CapturePrintk);
    CapturedLog().clear();
}

void SetDynSymCount(u64 count) { HostDynSymCountStorage = count; }

}  // namespace host
