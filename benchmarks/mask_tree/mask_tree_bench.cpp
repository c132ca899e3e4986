// Cost of matching one 200-byte path against a mask tree of 10, 1,000 and
// 10,000 masks, and against a naive loop that calls the wildcard matcher once
// per mask, all measured in this run and printed as ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "dexil/ZrWildcard.h"
#include "dexil/collections/MaskTree.h"

namespace {

STRING S(const std::string& s) { return {static_cast<u16>(s.size()), static_cast<u16>(s.size()), const_cast<char*>(s.data())}; }

NTSTATUS Merge(u64, u64) { return static_cast<NTSTATUS>(0xC0000718u); }
bool Release(u64, u64) { return true; }
bool Found(void* context, u64, u8* stop) {
    *static_cast<bool*>(context) = true;
    *stop = 1;
    return true;
}

// Masks of the shape rules usually have: a fixed directory prefix, then
// wildcards further in.
std::string Mask(u32 i) {
    static const char* kinds[] = {"/opt/vendor%05u/**/bin/*", "/usr/lib/pkg%05u/*.so*", "/home/*/app%05u/config?.json",
                                  "/var/log/svc%05u/*.log"};
    char buffer[128];
    std::snprintf(buffer, sizeof(buffer), kinds[i % 4], i);
    return buffer;
}

// Two 200-byte paths: one that enters the tree's "/usr/lib/pkg" branch but
// matches no mask, and one deep inside the subtree of the vendor mask that
// was inserted last (the naive loop then runs through every mask).
std::string MissPath() {
    std::string p = "/usr/lib/pkg99999/";
    while (p.size() < 190) p += "subdir/";
    p.resize(190);
    p += "/libx.so.6";
    return p.substr(0, 200);
}

std::string HitPath(u32 count) {
    u32 last = (count - 1) / 4 * 4;
    char head[64];
    std::snprintf(head, sizeof(head), "/opt/vendor%05u/", last);
    std::string p = head;
    while (p.size() < 188) p += "deeper/";
    p.resize(188);
    p += "/bin/tool-x";
    p.resize(200, 'y');
    return p;
}

template <typename Fn>
double NanosPerCall(Fn fn) {
    using Clock = std::chrono::steady_clock;
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        u32 calls = 0;
        auto start = Clock::now();
        auto end = start;
        do {
            for (int i = 0; i < 16; ++i) fn();
            calls += 16;
            end = Clock::now();
        } while (end - start < std::chrono::milliseconds(60));
        best = std::min(best, std::chrono::duration<double, std::nano>(end - start).count() / calls);
    }
    return best;
}

struct Result {
    u32 masks;
    double tree;
    double naive;
};

}  // namespace

struct Scenario {
    const char* name;
    bool expectHit;
};

int main() {
    for (Scenario scenario : {Scenario{"no mask matches", false}, Scenario{"the last vendor mask matches", true}}) {
        std::vector<Result> results;
        size_t pathLength = 0;
        for (u32 count : {10u, 1000u, 10000u}) {
            std::string path = scenario.expectHit ? HitPath(count) : MissPath();
            pathLength = path.size();
            STRING text = S(path);
            std::vector<std::string> masks;
            for (u32 i = 0; i < count; ++i) masks.push_back(Mask(i));
            MASK_TREE* tree;
            if (MaskTreeCreate(&tree, Merge, Release) != 0) return 1;
            MaskTreeSetFlags(tree, MASK_TREE_FLAG_PATH_MODE);
            for (u32 i = 0; i < count; ++i) {
                STRING m = S(masks[i]);
                if (MaskTreeInsert(tree, &m, i + 1) != 0) return 1;
            }
            bool treeHit = false, naiveHit = false;
            double treeNs = NanosPerCall([&] {
                bool found = false;
                MaskTreeMatch(tree, &text, Found, &found, nullptr);
                treeHit = found;
            });
            std::vector<STRING> patterns;
            for (auto& m : masks) patterns.push_back(S(m));
            double naiveNs = NanosPerCall([&] {
                bool found = false;
                for (auto& p : patterns) {
                    if (ZrMatchWildcard(&p, &text, false)) {
                        found = true;
                        break;
                    }
                }
                naiveHit = found;
            });
            if (treeHit != scenario.expectHit || naiveHit != scenario.expectHit)
                std::printf("warning: unexpected result (tree %d, naive %d)\n", treeHit, naiveHit);
            results.push_back({count, treeNs, naiveNs});
            MaskTreeDestroy(tree);
        }
        std::printf("\n%zu-byte path, path mode, %s; best of 5 runs, ns per match\n", pathLength, scenario.name);
        std::printf("%8s %12s %14s %16s\n", "masks", "tree ns", "naive loop ns", "naive / tree");
        for (auto& r : results)
            std::printf("%8u %12.1f %14.1f %15.1fx\n", r.masks, r.tree, r.naive, r.naive / r.tree);
        std::printf("tree 10000 / tree 10: %.2fx (goal: within 3x)\n", results[2].tree / results[0].tree);
        std::printf("naive / tree at 10000: %.1fx (goal: at least 100x)\n", results[2].naive / results[2].tree);
    }
    // The longest a match may run: a star-heavy mask that backtracks until
    // the work bound ends the walk.
    {
        MASK_TREE* tree;
        if (MaskTreeCreate(&tree, Merge, Release) != 0) return 1;
        std::string heavy;
        for (int i = 0; i < 40; ++i) heavy += "*a";
        heavy += "*b";
        STRING m = S(heavy);
        MaskTreeInsert(tree, &m, 1);
        std::string probe(3000, 'a');
        STRING text = S(probe);
        NTSTATUS status = 0;
        double ns = NanosPerCall([&] {
            bool found = false;
            status = MaskTreeMatch(tree, &text, Found, &found, nullptr);
        });
        std::printf("\nmatch cut off at the work bound (status 0x%08x): %.2f ms\n", static_cast<u32>(status), ns / 1e6);
        MaskTreeDestroy(tree);
    }
    return 0;
}
