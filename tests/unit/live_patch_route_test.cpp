// The per-call choice of a hook's original while it sits in live patches,
// read by handlers on any thread while the live-patch side republishes it.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hooks/LivePatchRoute.h"

namespace {

struct FakeFunc {  // klp_func, layout of host/KernelConstants.S
    const char* oldName;
    void* newFunc;
    bool nop;
    bool patched;
    bool transition;
};

u8 gNewerCode, gOlderCode, gOtherNewerCode, gOtherOlderCode;

// A writer switches between two routes; a reader must see one of them whole:
// the first is patched in (its newest code runs), the second is not yet (the
// code beneath it runs). A torn read would mix one route's code with the
// other's function.
TEST(LivePatchRouteTest, ReadersSeeEachRouteWhole) {
    FakeFunc patchedIn{"f", nullptr, false, true, false};
    FakeFunc notYet{"f", nullptr, false, false, false};
    hobix::HookHolder holder{};
    holder.hook.callOriginalSlot = &holder.callOriginal;
    hobix::PublishLivePatchRoute(&holder.hook, &gNewerCode, &patchedIn, &gOlderCode);

    std::atomic<bool> stop{false};
    std::atomic<long> wrong{0}, reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                void* code = hobix::OriginalForCurrentTask(holder);
                if (code != &gNewerCode && code != &gOtherOlderCode) wrong++;
                reads++;
            }
        });
    for (int i = 0; i < 200000; ++i) {
        if (i % 2)
            hobix::PublishLivePatchRoute(&holder.hook, &gNewerCode, &patchedIn, &gOlderCode);
        else
            hobix::PublishLivePatchRoute(&holder.hook, &gOtherNewerCode, &notYet, &gOtherOlderCode);
    }
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0);
}

}  // namespace
