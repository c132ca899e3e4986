// The unloading task's priority for the teardown's duration.
#pragma once

namespace hobix {

// Raises the current task (rmmod, or insmod after a failed load) to the
// lowest real-time priority while it lives and gives it back its normal
// policy and nice value when it goes. Under load the teardown's own work and
// its wakes from the drains would otherwise queue behind every runnable task,
// and the release of the hooks' ftrace sets only begins once that work is
// done. A task already at another policy (started with chrt, say) is left
// alone, and so is every task on a kernel that cannot restore the policy.
// Process context; no locks held.
class TeardownPriority {
public:
    TeardownPriority();
    ~TeardownPriority();
    TeardownPriority(const TeardownPriority&) = delete;
    TeardownPriority& operator=(const TeardownPriority&) = delete;

private:
    void* task_;  // the raised task; null when nothing was raised
    int nice_;
};

}  // namespace hobix
