#include "../BugCheck.h"
#include "../CpuState.h"
#include "../IrqSpinLock.h"
#include "CxxRuntime.h"

namespace hobix {

namespace {

constexpr u32 kBucketCount = 64;

struct Bucket {
    IrqSpinLock lock;
    CxxEntryScope* head;
};

Bucket gBuckets[kBucketCount];

Bucket& BucketOf(const void* task) {
    const u64 key = reinterpret_cast<uptr>(task) >> 6;
    return gBuckets[(key * 0x9E3779B97F4A7C15ull) >> 58];
}

}  // namespace

CxxEntryScope::CxxEntryScope() : task_(CurrentTask()), next_(nullptr), globals_{nullptr, 0} {
    Bucket& bucket = BucketOf(task_);
    IrqSpinGuard guard(bucket.lock);
    next_ = bucket.head;
    bucket.head = this;
}

CxxEntryScope::~CxxEntryScope() {
    Bucket& bucket = BucketOf(task_);
    IrqSpinGuard guard(bucket.lock);
    for (CxxEntryScope** link = &bucket.head; *link; link = &(*link)->next_) {
        if (*link == this) {
            *link = next_;
            return;
        }
    }
}

CxxEntryScope::EhGlobals* FindEhGlobals() {
    void* task = CurrentTask();
    Bucket& bucket = BucketOf(task);
    IrqSpinGuard guard(bucket.lock);
    for (CxxEntryScope* scope = bucket.head; scope; scope = scope->next_) {
        // The first match is the innermost entry of this task.
        if (scope->task_ == task) return &scope->globals_;
    }
    // C++ code entered without a scope: nothing could catch safely.
    BugCheck(kBugCxxRuntime, reinterpret_cast<u64>(task), 1);
}

const void* InnermostEntryScope() {
    void* task = CurrentTask();
    Bucket& bucket = BucketOf(task);
    IrqSpinGuard guard(bucket.lock);
    for (CxxEntryScope* scope = bucket.head; scope; scope = scope->next_) {
        if (scope->task_ == task) return scope;
    }
    return nullptr;
}

}  // namespace hobix

extern "C" {
void* __cxa_get_globals() { return hobix::FindEhGlobals(); }
void* __cxa_get_globals_fast() { return hobix::FindEhGlobals(); }
}
