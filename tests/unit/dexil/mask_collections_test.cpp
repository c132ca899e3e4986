// Mask collections (types 8/9, 13, 15) over the mask tree.
#include <set>
#include <string>
#include <vector>

#include "DexilFixture.h"
#include "runtime/NtStatus.h"
#include "dexil/collections/EvMaskCollection.h"

namespace {

constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kDup = STATUS_DUPLICATE_OBJECTID;

// Make records each collection in made_, and TearDown destroys and deletes them, so a test never
// frees one itself. The other helpers turn a std::string into the pointer and 32-bit length that
// the collection calls take, which lets a test pass masks and probes with any bytes in them.
class MaskSet : public DexilTest {
protected:
    void TearDown() override {
        // EvpMaskSetDestroy comes first because delete alone frees only the EV_COLLECTION object.
        // The base TearDown runs last, when no collection of the test is left.
        for (auto* c : made_) {
            EvpMaskSetDestroy(c);
            delete c;
        }
        DexilTest::TearDown();
    }
    // The collection goes into made_ even when creation reports an error, so TearDown calls
    // EvpMaskSetDestroy on it in that case too.
    EV_COLLECTION* Make(u32 flags) {
        auto* c = new EV_COLLECTION{};
        EXPECT_EQ(EvpMaskSetCreate(c, flags), kOk);
        made_.push_back(c);
        return c;
    }
    static NTSTATUS Add(EV_COLLECTION* c, const std::string& m) {
        return EvpMaskSetAddItem(c, m.data(), static_cast<u32>(m.size()));
    }
    // Locked and IrqSafe run the same probe through the two match entry points. They agree on
    // ordinary masks and differ on the directory prefix rule, which only Locked applies.
    static bool Locked(EV_COLLECTION* c, const std::string& p) {
        return EvpMaskSetMatch(c, p.data(), static_cast<u32>(p.size()));
    }
    static bool IrqSafe(EV_COLLECTION* c, const std::string& p) {
        return EvpMaskSetMatchIrqSafe(c, p.data(), static_cast<u32>(p.size()));
    }
    // The first call has no buffer and only asks for the size; the second one fills a buffer of
    // that size. A caller that gives its own size gets a buffer of exactly that many bytes, which
    // may be too small. The multiset ignores the order of the records but keeps repeats, so a mask
    // stored twice would show.
    static std::multiset<std::string> Content(EV_COLLECTION* c, NTSTATUS* status = nullptr, u32 size = ~0u) {
        u32 needed = 0;
        EvpMaskSetGetContent(c, nullptr, 0, &needed);
        std::string out(size == ~0u ? needed : size, '\0');
        NTSTATUS st = EvpMaskSetGetContent(c, out.data(), static_cast<u32>(out.size()), &needed);
        if (status) *status = st;
        // With a caller's size the cut uses that size and not needed, since needed may be larger
        // than the buffer.
        auto records = ParseRecords(out.substr(0, size == ~0u ? needed : size));
        return {records.begin(), records.end()};
    }
    std::vector<EV_COLLECTION*> made_;
};

using MS = std::multiset<std::string>;

TEST_F(MaskSet, AddTwiceRemoveAbsentAndSizes) {
    EV_COLLECTION* c = Make(EV_MASK_SET_PLAIN);
    EXPECT_EQ(Add(c, "a*"), kOk);
    EXPECT_EQ(Add(c, "a*"), kDup);
    // Removing a mask that is not in the set counts as success.
    EXPECT_EQ(EvpMaskSetRemoveItem(c, "never", 5), kOk);
    EXPECT_EQ(Add(c, ""), STATUS_INSUFFICIENT_RESOURCES);
    // 65536 is one more than a 16-bit length can hold. Adding such a mask is refused, and matching
    // such a probe gives false.
    std::string big(65536, 'm');
    EXPECT_EQ(EvpMaskSetAddItem(c, big.data(), 65536), STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(EvpMaskSetMatch(c, big.data(), 65536));
    EXPECT_EQ(Content(c), (MS{"a*"}));
}

TEST_F(MaskSet, PathModeOfType13SurvivesAnUpdate) {
    EV_COLLECTION* plain = Make(EV_MASK_SET_PLAIN);
    EV_COLLECTION* path = Make(EV_MASK_SET_PATH_MODE);
    Add(plain, "/a/*");
    Add(path, "/a/*");
    EXPECT_TRUE(Locked(plain, "/a/b"));
    EXPECT_TRUE(Locked(plain, "/a/b/c"));
    EXPECT_TRUE(Locked(path, "/a/b"));
    EXPECT_FALSE(Locked(path, "/a/b/c"));
    EXPECT_FALSE(IrqSafe(path, "/a/b/c"));
    std::string list = Records({"/x/*", "/y/**"});
    EXPECT_EQ(EvpMaskSetUpdate(path, list.data(), static_cast<u32>(list.size())), kOk);
    EXPECT_TRUE(Locked(path, "/x/b"));
    EXPECT_FALSE(Locked(path, "/x/b/c"));
    EXPECT_TRUE(IrqSafe(path, "/y/b/c"));
    EXPECT_FALSE(Locked(path, "/a/b"));
    EXPECT_EQ(Content(path), (MS{"/x/*", "/y/**"}));
}

TEST_F(MaskSet, DirectoryPrefixRuleOfType15) {
    EV_COLLECTION* c = Make(EV_MASK_SET_PREFIX_RULE);
    Add(c, "/usr/lib/*.so");
    // The probe has no ".so" and does not fit the mask itself. It matches because the mask goes on
    // with '/' right after these 8 bytes.
    EXPECT_TRUE(Locked(c, "/usr/lib"));
    EXPECT_FALSE(IrqSafe(c, "/usr/lib"));
    EXPECT_TRUE(Locked(c, "/usr/lib/x.so"));
    EXPECT_TRUE(IrqSafe(c, "/usr/lib/x.so"));
    EXPECT_FALSE(Locked(c, "/usr/li")) << "ends inside a segment, not at a '/'";
    EXPECT_FALSE(Locked(c, "/usr/libx"));
    EXPECT_TRUE(Locked(c, "/usr")) << "ends where the mask has a '/'";
    EXPECT_FALSE(Locked(c, "/"));
    EXPECT_FALSE(Locked(c, "")) << "an empty probe is not a directory of any mask";
    // After a split the prefix may end exactly at a node's segment end.
    Add(c, "/usr/libexec/*");
    // Both masks begin with "/usr/lib", then one goes on with '/' and the other with 'e'. The
    // probe ends at that fork, so the '/' has to be found beyond the shared part.
    EXPECT_TRUE(Locked(c, "/usr/lib"));
    EXPECT_TRUE(Locked(c, "/usr/libexec"));
    // The plain types have no such rule.
    EV_COLLECTION* plain = Make(EV_MASK_SET_PLAIN);
    Add(plain, "/usr/lib/*.so");
    EXPECT_FALSE(Locked(plain, "/usr/lib"));
}

TEST_F(MaskSet, RemovalKeepsMasksWithASharedPrefix) {
    EV_COLLECTION* c = Make(EV_MASK_SET_PLAIN);
    for (const char* m : {"/etc/*.conf", "/etc/*", "/etc/passwd", "/etc/pass*"}) ASSERT_EQ(Add(c, m), kOk) << m;
    EXPECT_EQ(EvpMaskSetRemoveItem(c, "/etc/*", 6), kOk);
    EXPECT_TRUE(Locked(c, "/etc/a.conf"));
    EXPECT_FALSE(Locked(c, "/etc/hosts"));
    EXPECT_TRUE(Locked(c, "/etc/passwd"));
    EXPECT_EQ(EvpMaskSetRemoveItem(c, "/etc/passwd", 11), kOk);
    EXPECT_TRUE(Locked(c, "/etc/passwd")) << "through /etc/pass*";
    EXPECT_EQ(Content(c), (MS{"/etc/*.conf", "/etc/pass*"}));
}

TEST_F(MaskSet, ContentIsWhatWasInserted) {
    EV_COLLECTION* c = Make(EV_MASK_SET_PATH_MODE);
    // The content must return each text byte for byte, including the backslash after "**" that
    // path mode skips when matching, and a mask of 301 bytes.
    MS masks = {"a*b?c", "x/**\\*.so", "*", "??", "abc", "abd", "ab", "a**", std::string(300, 'q') + "*"};
    for (const auto& m : masks) ASSERT_EQ(Add(c, m), kOk) << m;
    EXPECT_EQ(Content(c), masks);
    NTSTATUS status;
    u32 needed = 0;
    EvpMaskSetGetContent(c, nullptr, 0, &needed);
    u32 total = 0;
    // A record takes 4 bytes besides its text. The nine masks hold 329 bytes of text, so the total
    // is 329 + 9 * 4 = 365.
    for (const auto& m : masks) total += 4 + static_cast<u32>(m.size());
    EXPECT_EQ(needed, total);
    // 20 bytes are far below the 365 needed. Which records fit depends on their order, so the test
    // only asks that each one read back is a stored mask.
    auto partial = Content(c, &status, 20);
    EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
    for (const auto& m : partial) EXPECT_TRUE(masks.count(m)) << m;
}

TEST_F(MaskSet, BulkOperationsStopAtARepeat) {
    EV_COLLECTION* c = Make(EV_MASK_SET_PLAIN);
    Add(c, "old");
    // The second "n1" stops both bulk calls, with different results. EvpMaskSetUpdate leaves the
    // old content as it was, while EvpMaskSetAddRemoveItems keeps "n1" and "n2", added before the
    // repeat, and never reaches "n3".
    std::string twice = Records({"n1", "n2", "n1", "n3"});
    EXPECT_EQ(EvpMaskSetUpdate(c, twice.data(), static_cast<u32>(twice.size())), kDup);
    EXPECT_EQ(Content(c), (MS{"old"}));
    EXPECT_EQ(EvpMaskSetAddRemoveItems(c, nullptr, 0, twice.data(), static_cast<u32>(twice.size())), kDup);
    EXPECT_EQ(Content(c), (MS{"old", "n1", "n2"}));
    std::string rem = Records({"old", "absent"});
    // The empty record makes the whole call fail before anything changes: "old" is not removed and
    // "a" is not added. The next call, with the same removal list alone, removes "old" and passes
    // over "absent".
    std::string bad = Records({"a", ""});
    EXPECT_EQ(EvpMaskSetAddRemoveItems(c, rem.data(), static_cast<u32>(rem.size()), bad.data(),
                                       static_cast<u32>(bad.size())),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Content(c), (MS{"old", "n1", "n2"}));
    EXPECT_EQ(EvpMaskSetAddRemoveItems(c, rem.data(), static_cast<u32>(rem.size()), nullptr, 0), kOk);
    EXPECT_EQ(Content(c), (MS{"n1", "n2"}));
    // An update with no list empties the set.
    EXPECT_EQ(EvpMaskSetUpdate(c, nullptr, 0), kOk);
    EXPECT_TRUE(Content(c).empty());
    Add(c, "z");
    EXPECT_EQ(EvpMaskSetClear(c), kOk);
    EXPECT_FALSE(Locked(c, "z"));
}

TEST_F(MaskSet, StarHeavyMaskCountsAsNoMatchAtTheWorkBound) {
    EV_COLLECTION* c = Make(EV_MASK_SET_PLAIN);
    std::string mask;
    // Each "*a" can stop at any of the 3000 'a' bytes, and no 'b' follows, so every choice fails
    // in the end and the work bound cuts the search short. With a 'b' appended, taking the nearest
    // 'a' each time leads straight to a match.
    for (int i = 0; i < 40; ++i) mask += "*a";
    mask += "*b";
    Add(c, mask);
    std::string probe(3000, 'a');
    EXPECT_FALSE(IrqSafe(c, probe));
    EXPECT_TRUE(IrqSafe(c, probe + "b")) << "the same mask still matches a text it fits quickly";
}

}  // namespace
