// The live-patch imports depend on the kernel's live-patch generation (a
// per-kernel constant): none needs them, the first needs two, the second all
// four. Built once per generation; each build checks its own column.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "host/ImportFixture.h"
#include "runtime/KernelConstants.h"

namespace {

// Each case removes some live-patch names from the fake kernel, resolves the imports and compares
// the outcome with the column of the generation this build was linked with. Where the column holds
// a name, resolution must stop on exactly that name. Where it is null, the load must succeed and
// the four live-patch slots are read back one by one.
struct LivePatchCase {
    const char* name;
    std::vector<std::string> removed;
    const char* failsNaming[3];  // per generation 0, 1, 2; nullptr: loads
};

std::ostream& operator<<(std::ostream& os, const LivePatchCase& c) { return os << c.name; }

// When several needed names are missing, the one resolved first is expected: with
// klp_transition_patch and klp_target_state both gone, generation 2 names klp_transition_patch,
// while generations 0 and 1 still load.
const LivePatchCase kLivePatchCases[] = {
    {"AllPresent", {}, {nullptr, nullptr, nullptr}},
    {"PatchesMissing", {"klp_patches"}, {nullptr, "klp_patches", "klp_patches"}},
    {"MutexMissing", {"klp_mutex"}, {nullptr, "klp_mutex", "klp_mutex"}},
    {"TransitionPatchMissing", {"klp_transition_patch"}, {nullptr, nullptr, "klp_transition_patch"}},
    {"TargetStateMissing", {"klp_target_state"}, {nullptr, nullptr, "klp_target_state"}},
    {"SecondGenerationPairMissing", {"klp_transition_patch", "klp_target_state"}, {nullptr, nullptr, "klp_transition_patch"}},
    {"AllMissing", {"klp_patches", "klp_mutex", "klp_transition_patch", "klp_target_state"},
     {nullptr, "klp_patches", "klp_patches"}},
};

// The order must match the slots, because name i is compared with slot kFirstLivePatchSlot + i.
const std::vector<std::string> kLivePatchSymbols = {"klp_patches", "klp_mutex", "klp_transition_patch",
                                                    "klp_target_state"};
constexpr int kFirstLivePatchSlot = hobix::kKKlpPatches;

class LivePatchTest : public host::ImportFixture, public testing::WithParamInterface<LivePatchCase> {};

TEST_P(LivePatchTest, RequiredPerGeneration) {
    const u64 generation = KCONST(LivePatchVersion);
    // The generation indexes failsNaming below, so a mismatch ends the test before a wrong column
    // is read.
    ASSERT_EQ(generation, static_cast<u64>(HOST_LIVE_PATCH_VERSION)) << "constant not linked as built";
    const LivePatchCase& c = GetParam();
    for (const std::string& name : c.removed) kernel.Remove(name);

    const std::optional<std::string> missing = Resolve();
    if (const char* expected = c.failsNaming[generation]) {
        EXPECT_EQ(missing.value_or("<loaded>"), expected);
        return;
    }
    ASSERT_FALSE(missing) << "failed on " << *missing;
    // Present names are taken whatever the generation; absent ones stay 0.
    for (size_t i = 0; i < kLivePatchSymbols.size(); ++i) {
        const std::string& symbol = kLivePatchSymbols[i];
        const bool removed = std::find(c.removed.begin(), c.removed.end(), symbol) != c.removed.end();
        // For generation 1 without klp_transition_patch, offset 2 must read "0" while offsets 0, 1
        // and 3 hold their names.
        EXPECT_EQ(KernelEntry(kFirstLivePatchSlot + static_cast<int>(i)), removed ? "0" : symbol);
    }
}

INSTANTIATE_TEST_SUITE_P(Generations, LivePatchTest, testing::ValuesIn(kLivePatchCases),
                         [](const testing::TestParamInfo<LivePatchCase>& info) { return info.param.name; });

}  // namespace
