// Substring search, name hash, wildcard matcher, TLV buffers, heap sorts.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "DexilFixture.h"
#include "dexil/ZrCacheName.h"
#include "dexil/ZrNameHash.h"
#include "dexil/ZrObjectCache.h"
#include "dexil/ZrSort.h"
#include "dexil/ZrTlvBuffer.h"
#include "dexil/ZrWildcard.h"
#include "dexil/collections/EvStringCollection.h"
#include "dexil/collections/FindSubstring.h"
#include "dexil/process/BufferRefCollection.h"
#include "runtime/NtStatus.h"

namespace {

// Borrows the bytes of s, so the string must outlive the result; a temporary would leave the
// pointer dangling. Lengths are 16 bits wide.
STRING S(const std::string& s) { return {static_cast<u16>(s.size()), static_cast<u16>(s.size()), const_cast<char*>(s.data())}; }

typedef s32 (*SearchFn)(const u8*, u16, const u8*, u16);

s32 Find(SearchFn fn, const std::string& hay, const std::string& needle) {
    return fn(reinterpret_cast<const u8*>(hay.data()), static_cast<u16>(hay.size()),
              reinterpret_cast<const u8*>(needle.data()), static_cast<u16>(needle.size()));
}

// The expected answer comes from std::string::find, with npos turned into the -1 that the searches
// return.
s32 Reference(const std::string& hay, const std::string& needle) {
    size_t at = hay.find(needle);
    return at == std::string::npos ? -1 : static_cast<s32>(at);
}

// Only three letters are used, so that partial matches are frequent. The same seed and length give
// the same text again.
std::string Pattern(size_t n, u32 seed) {
    std::string s;
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 3);
    return s;
}

struct SearchCase {
    const char* name;
    std::string hay;
    std::string needle;
};

// The lengths 255 and 256 lie on both sides of the limit up to which the test calls the Horspool
// search directly. In n255_absent only the last byte is wrong: "q" never occurs in a pattern.
std::vector<SearchCase> SearchCases() {
    std::string n255 = Pattern(255, 1), n256 = Pattern(256, 2);
    return {
        {"one_byte_first", "xabc", "x"},
        {"one_byte_absent", "abc", "z"},
        {"two_bytes", "aaabab", "ab"},
        {"needle_is_haystack", "abcdef", "abcdef"},
        {"needle_longer", "abc", "abcd"},
        {"case_differs", "xxabc", "ABC"},
        {"baaa_last_position", std::string(300, 'a') + "baaa", "baaa"},
        {"n255_at_end", std::string(2000, 'z') + n255, n255},
        {"n255_absent", std::string(2000, 'z') + n255.substr(0, 254) + "q", n255},
        {"n256_at_end", std::string(2000, 'z') + n256, n256},
        {"n256_in_middle", "zz" + n256 + "zz", n256},
        {"n256_whole", n256, n256},
        {"n256_absent", std::string(600, 'a'), n256},
        {"high_bytes", "\x80\xff\xfe\x80", "\xfe\x80"},
    };
}

class SubstringSearch : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SubstringSearch, EveryMethodFindsTheFirstOccurrence) {
    const SearchCase& c = GetParam();
    s32 want = Reference(c.hay, c.needle);
    EXPECT_EQ(Find(FindSubstring, c.hay, c.needle), want);
    EXPECT_EQ(Find(FindSubstringPlain, c.hay, c.needle), want);
    // The Horspool form is tried for needles of 2 to 255 bytes only; the other two functions get
    // every case.
    if (c.needle.size() >= 2 && c.needle.size() <= 255) {
        EXPECT_EQ(Find(FindSubstringHorspool, c.hay, c.needle), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SubstringSearch, ::testing::ValuesIn(SearchCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SubstringSearchRandom, AgreesWithStdFindOverSmallAlphabets) {
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        // Haystacks of 0 to 299 letters and needles of 1 to 6 give hits and misses alike, the
        // empty haystack included. The order in which the two arguments draw from rng is up to the
        // compiler, so a failure is best repeated from the strings it prints.
        std::string hay = Pattern(rng() % 300, rng());
        std::string needle = Pattern(1 + rng() % 6, rng());
        ASSERT_EQ(Find(FindSubstring, hay, needle), Reference(hay, needle)) << hay << " / " << needle;
    }
}

struct HashCase {
    const char* text;
    bool caseInsensitive;
    u32 algorithm;
    NTSTATUS status;
    u32 hash;
};

class NameHash : public ::testing::TestWithParam<HashCase> {};

// Each step multiplies the hash by 65599 and adds the character, modulo 2^32. "ABC" goes from 65
// to 65 * 65599 + 66 = 4264001 and ends at 0x20440042. "abc" hashed without regard to case gives
// the same value, so letters are folded to upper case. Algorithm 0 and 0x1003F, which is 65599,
// agree.
TEST_P(NameHash, X65599) {
    const HashCase& c = GetParam();
    std::string text = c.text;
    STRING s = S(text);
    // A marker value: a refused algorithm must leave the output as it was.
    u32 hash = 0xDEADBEEF;
    EXPECT_EQ(ZrHashString(&s, c.caseInsensitive, c.algorithm, &hash), c.status);
    EXPECT_EQ(hash, c.hash);
}

INSTANTIATE_TEST_SUITE_P(Vectors, NameHash,
                         ::testing::Values(HashCase{"abc", false, 0, 0, 0x3025F862},
                                           HashCase{"abc", false, 0x1003F, 0, 0x3025F862},
                                           HashCase{"", false, 0, 0, 0},
                                           HashCase{"abc", false, 1, STATUS_INVALID_PARAMETER, 0xDEADBEEF},
                                           HashCase{"abc", true, 0, 0, 0x20440042},
                                           HashCase{"ABC", false, 0, 0, 0x20440042},
                                           // 0xFF adds -1.
                                           HashCase{"\xff", false, 0, 0, 0xFFFFFFFF}));

struct WildcardCase {
    const char* pattern;
    const char* name;
    bool caseInsensitive;
    int direction;  // 0: ZrMatchWildcard
    bool match;
};

class Wildcard : public ::testing::TestWithParam<WildcardCase> {};

TEST_P(Wildcard, Matches) {
    const WildcardCase& c = GetParam();
    std::string p = c.pattern, n = c.name;
    STRING ps = S(p), ns = S(n);
    // Direction 0 chooses the short form; 1 and -1 go to the extended form as its direction
    // argument.
    bool got = c.direction == 0 ? ZrMatchWildcard(&ps, &ns, c.caseInsensitive)
                                : ZrMatchWildcardEx(&ps, &ns, c.caseInsensitive, c.direction);
    EXPECT_EQ(got, c.match) << c.pattern << " vs " << c.name;
}

// The cases fix some rules that are easy to break. An empty name matches an empty pattern only,
// not "*". Ignoring case folds the name but not the pattern, so "A*B" takes "axxb" while "a*b"
// does not even take "AXXB". Two of the patterns with nine or more stars are expected to fail
// although a plain backtracking matcher would accept them.
INSTANTIATE_TEST_SUITE_P(
    Cases, Wildcard,
    ::testing::Values(WildcardCase{"*", "x", false, 0, true}, WildcardCase{"*", "", false, 0, false},
                      WildcardCase{"", "", false, 0, true}, WildcardCase{"", "a", false, 0, false},
                      WildcardCase{"A*B", "axxb", true, 0, true}, WildcardCase{"a*b", "axxb", true, 0, false},
                      WildcardCase{"a*b", "AXXB", true, 0, false}, WildcardCase{"*.so", "lib.so", false, 0, true},
                      WildcardCase{"lib*", "libc.so.6", false, 0, true}, WildcardCase{"a?c", "abc", false, 0, true},
                      WildcardCase{"a?c", "ac", false, 0, false},
                      WildcardCase{"x*a*b*c*d*e*f*g*h*i", "xabcdefghi", false, 0, false},
                      WildcardCase{"*a*b*c*d*e*f*g*h*i", "abcdefghi", false, 0, true},
                      WildcardCase{"a*b*c*d*e*f*g*h*i*j*", "abcdefghij", false, 0, false},
                      WildcardCase{"a*b", "ab", false, 1, true}, WildcardCase{"a*b", "ab", false, -1, true},
                      WildcardCase{"a*b*c", "aXbYc", false, 1, true}, WildcardCase{"a*b*c", "aXbYc", false, -1, true},
                      WildcardCase{"a*bc", "abcbd", false, 1, false}, WildcardCase{"a*bc", "abcbc", false, -1, true},
                      WildcardCase{"*ab*", "xaby", false, 1, true}, WildcardCase{"ab", "abc", false, -1, false}));

// Below eight star runs both directions agree with a plain backtracking matcher.
bool Backtrack(const char* p, const char* n) {
    if (*p == 0) return *n == 0;
    // A star either stands for nothing, or takes one character and stays in place for the next.
    // For "a*b" on "axb" the first way fails at "x", the second takes it, and then "b" matches.
    // The time can grow quickly with the number of stars, which the short inputs below keep in
    // bounds.
    if (*p == '*') return Backtrack(p + 1, n) || (*n && Backtrack(p, n + 1));
    return *n && (*p == '?' || *p == *n) && Backtrack(p + 1, n + 1);
}

TEST(WildcardRandom, BothDirectionsAgreeWithBacktrackingBelowEightStars) {
    std::mt19937 rng(11);
    const char alphabet[] = "ab*?";
    for (int round = 0; round < 20000; ++round) {
        std::string p, n;
        int stars = 0;
        for (u32 i = rng() % 9; i > 0; --i) {
            char c = alphabet[rng() % 4];
            // An eighth star is replaced by "a", so a pattern has seven at most and stays within
            // the range where both directions must agree with Backtrack.
            if (c == '*' && ++stars > 7) c = 'a';
            p += c;
        }
        for (u32 i = rng() % 9; i > 0; --i) n += "ab"[rng() % 2];
        STRING ps = S(p), ns = S(n);
        // Backtrack would let "*" match an empty name, which the library does not, so empty names
        // are decided here: only an empty pattern matches.
        bool want = n.empty() ? p.empty() : Backtrack(p.c_str(), n.c_str());
        ASSERT_EQ(ZrMatchWildcardEx(&ps, &ns, false, 1), want) << p << " / " << n;
        ASSERT_EQ(ZrMatchWildcardEx(&ps, &ns, false, -1), want) << p << " / " << n;
    }
}

// --- Object-cache names ---------------------------------------------------

// Two storages name their caches "tag_string_collection_item"; the fake
// refuses a second cache of a live name, as the kernel does under slab
// debugging.
class CacheNames : public DexilTest {};

// With equal names the fake would refuse the second cache and the second initialisation would
// fail. The number after the dash keeps the names apart, while the tag stays readable at the
// front.
TEST_F(CacheNames, StoragesSharingATagBothStartWithTheTagVisible) {
    const std::string tag = "tag_string_collection_item";
    ASSERT_EQ(EvpInitStringCollectionItems(), STATUS_SUCCESS);
    EXPECT_EQ(InitializeBufferRefCollectionCache(), STATUS_SUCCESS);
    std::vector<std::string> named;
    for (const std::string& name : host::LiveCacheNames())
        if (name.rfind(tag + "-", 0) == 0) named.push_back(name);
    ASSERT_EQ(named.size(), 2u);
    EXPECT_NE(named[0], named[1]);
    UninitializeBufferRefCollectionCache();
    EvpUninitStringCollectionItems();
}

TEST(CacheName, TagAndNumberAndALongTagLosesItsEndNeverTheNumber) {
    char first[ZR_CACHE_NAME_SIZE], second[ZR_CACHE_NAME_SIZE], longName[ZR_CACHE_NAME_SIZE];
    ZrMakeCacheName("tag_wqitem", first);
    ZrMakeCacheName("tag_wqitem", second);
    const std::string a(first), b(second);
    EXPECT_EQ(a.rfind("tag_wqitem-", 0), 0u) << a;
    EXPECT_EQ(b.rfind("tag_wqitem-", 0), 0u) << b;
    // 11 is the length of "tag_wqitem-", so the rest is the number. Consecutive calls must count
    // up by one, which holds only if nothing else makes a cache name in between.
    EXPECT_EQ(std::stoul(b.substr(11)), std::stoul(a.substr(11)) + 1);

    ZrMakeCacheName(std::string(100, 't').c_str(), longName);
    const std::string l(longName);
    // The long tag is cut until dash and number fit, and the result fills the buffer up to the
    // terminating zero. Cutting the number instead could make two names equal.
    EXPECT_EQ(l.size(), ZR_CACHE_NAME_SIZE - 1);
    const size_t dash = l.rfind('-');
    ASSERT_NE(dash, std::string::npos);
    EXPECT_EQ(l.substr(0, dash), std::string(dash, 't'));
    EXPECT_EQ(std::stoul(l.substr(dash + 1)), std::stoul(b.substr(11)) + 1);
}

// --- Cache destructions collected at unload ------------------------------------

// Between the two calls a destruction leaves the debug counters at once but
// the kernel's cache stays until the end call; past the room of 64 a
// destruction is done at once; after the end call every destruction is.
class CollectedCaches : public DexilTest {};

TEST_F(CollectedCaches, DestroyedOnlyAtTheEndCallAndAtOnceBeyondTheRoomOrAfter) {
    const size_t before = host::LiveCaches();
    const u64 counted = Counters().LiveKmemCaches();
    std::vector<ZR_OBJECT_CACHE*> caches;
    // 64 caches fill the room, one more finds it full, and the last is kept for a destruction
    // after the end call.
    for (int i = 0; i < 66; ++i) {
        ZR_OBJECT_CACHE* cache = ZrCreateObjectCache("tag_collected", 32, 8);
        ASSERT_NE(cache, nullptr);
        caches.push_back(cache);
    }
    ZrCollectCacheDestructions();
    for (int i = 0; i < 64; ++i) ZrDestroyObjectCache(caches[i]);
    // The counters have already dropped 64 of the 66 caches, while the kernel side still holds
    // them all.
    EXPECT_EQ(Counters().LiveKmemCaches(), counted + 2);
    EXPECT_EQ(host::LiveCaches(), before + 66);
    ZrDestroyObjectCache(caches[64]);  // no room left
    EXPECT_EQ(host::LiveCaches(), before + 65);
    ZrDestroyCollectedCaches();
    // The end call destroys the 64 that were waiting, which leaves only the last cache on top of
    // those present before.
    EXPECT_EQ(host::LiveCaches(), before + 1);
    ZrDestroyObjectCache(caches[65]);  // collection over
    EXPECT_EQ(host::LiveCaches(), before);
    ZrDestroyCollectedCaches();  // nothing left: a second end call destroys nothing twice
    EXPECT_EQ(host::LiveCaches(), before);
}

// --- TLV buffers ------------------------------------------------------------

class TlvBuffer : public DexilTest {};

// A record is an 8-byte header, type and then length, followed by the data without padding. The
// first takes 8 + 4 = 12 bytes and fits into 16. The second needs 13 more, 25 in all, so the
// buffer grows to one page of 4096 and must carry the first record over.
TEST_F(TlvBuffer, GrowsToWholePagesAndKeepsEarlierRecords) {
    ZR_TLV_BUFFER* buffer;
    ASSERT_EQ(ZrCreateTlvBuffer(&buffer, 16), STATUS_SUCCESS);
    ASSERT_EQ(ZrAppendTlv(buffer, 7, "abcd", 4), STATUS_SUCCESS);
    EXPECT_EQ(buffer->Size, 16u);
    EXPECT_EQ(ZrGetTlvBufferLength(buffer), 12u);
    ASSERT_EQ(ZrAppendTlv(buffer, 9, "vwxyz", 5), STATUS_SUCCESS);
    EXPECT_EQ(buffer->Size, 4096u);
    EXPECT_EQ(ZrGetTlvBufferLength(buffer), 25u);
    const u8* data = ZrGetTlvBufferData(buffer);
    u32 words[2];
    // The words are copied out because records are not padded: one appended after these two would
    // start at offset 25, where a direct u32 read would be misaligned.
    memcpy(words, data, 8);
    EXPECT_EQ(words[0], 7u);
    EXPECT_EQ(words[1], 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + 8), 4), "abcd");
    memcpy(words, data + 12, 8);
    EXPECT_EQ(words[0], 9u);
    EXPECT_EQ(words[1], 5u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data + 20), 5), "vwxyz");
    ASSERT_EQ(ZrResetTlvBuffer(buffer), STATUS_SUCCESS);
    EXPECT_EQ(ZrGetTlvBufferLength(buffer), 0u);
    // Reset drops the records but keeps the grown block, so refilling it needs no new allocation
    // up to that size.
    EXPECT_EQ(buffer->Size, 4096u);
    ZrDestroyTlvBuffer(buffer);
}

// A size of 0 makes a buffer that stores nothing and only adds up lengths: 8 + 4 and 8 + 128 give
// 148. Its data pointer stays null, so callers may use the length alone.
TEST_F(TlvBuffer, MeasuringBufferCountsOnly) {
    ZR_TLV_BUFFER* buffer;
    ASSERT_EQ(ZrCreateTlvBuffer(&buffer, 0), STATUS_SUCCESS);
    std::string big(128, 'x');
    ASSERT_EQ(ZrAppendTlv(buffer, 1, "abcd", 4), STATUS_SUCCESS);
    ASSERT_EQ(ZrAppendTlv(buffer, 2, big.data(), 128), STATUS_SUCCESS);
    EXPECT_EQ(ZrGetTlvBufferLength(buffer), 148u);
    EXPECT_EQ(ZrGetTlvBufferData(buffer), nullptr);
    ZrResetTlvBuffer(buffer);
    EXPECT_EQ(ZrGetTlvBufferLength(buffer), 0u);
    ZrDestroyTlvBuffer(buffer);
}

TEST_F(TlvBuffer, LengthNearFourGigabytesDoesNotWrapIntoASmallRecord) {
    ZR_TLV_BUFFER* buffer;
    ASSERT_EQ(ZrCreateTlvBuffer(&buffer, 64), STATUS_SUCCESS);
    ASSERT_EQ(ZrAppendTlv(buffer, 1, "ab", 2), STATUS_SUCCESS);
    // length + 8 would wrap to 4 in 32 bits and the copy would run far past
    // the block; the request is refused and the buffer keeps its record.
    EXPECT_EQ(ZrAppendTlv(buffer, 2, "x", 0xFFFFFFFCu), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ZrGetTlvBufferLength(buffer), 10u);
    EXPECT_EQ(buffer->Size, 64u);
    ZrDestroyTlvBuffer(buffer);
}

TEST_F(TlvBuffer, NullAndFailedGrowth) {
    EXPECT_EQ(ZrAppendTlv(nullptr, 1, "a", 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZrResetTlvBuffer(nullptr), STATUS_INVALID_PARAMETER);
    ZrDestroyTlvBuffer(nullptr);
    ZR_TLV_BUFFER* buffer;
    ASSERT_EQ(ZrCreateTlvBuffer(&buffer, 8), STATUS_SUCCESS);
    // The record needs 8 + 3 = 11 bytes and the buffer has 8, so the append must allocate and
    // fails there. The old block, its size and its length have to survive.
    host::FailKmallocCall(1);
    EXPECT_EQ(ZrAppendTlv(buffer, 1, "abc", 3), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ZrGetTlvBufferLength(buffer), 0u);
    EXPECT_EQ(buffer->Size, 8u);
    ZrDestroyTlvBuffer(buffer);
    host::FailKmallocCall(1);
    // Even a measuring buffer needs memory for its own structure, so its creation can fail.
    EXPECT_EQ(ZrCreateTlvBuffer(&buffer, 0), STATUS_INSUFFICIENT_RESOURCES);
}

// Raised by each CompareInts call and never reset there; a test that reads it must clear it first.
int gCompares;
int CompareInts(const void* a, const void* b) {
    ++gCompares;
    int x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    // Comparing instead of subtracting avoids signed overflow when the two values lie far apart.
    return x < y ? -1 : x > y;
}

template <size_t N>
struct Blob {
    // A bare byte array has size N and no padding, so odd sizes such as 3 and 5 lie packed in the
    // vector, just as the sort is told.
    u8 bytes[N];
};

template <size_t N>
int CompareBlobs(const void* a, const void* b) {
    return memcmp(a, b, N);
}

template <size_t N>
void CheckBlobSort(u32 count, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<Blob<N>> values(count);
    for (auto& v : values)
        for (auto& b : v.bytes) b = static_cast<u8>(rng() % 4);
    auto want = values;
    std::sort(want.begin(), want.end(), [](const Blob<N>& a, const Blob<N>& b) { return memcmp(a.bytes, b.bytes, N) < 0; });
    ZrHeapSort(values.data(), count, N, CompareBlobs<N>);
    // Equal blobs are equal in every byte, so the two sorts may order ties differently and the
    // results can still be compared one by one.
    for (u32 i = 0; i < count; ++i) ASSERT_EQ(memcmp(values[i].bytes, want[i].bytes, N), 0) << "size " << N << " at " << i;
}

TEST(HeapSort, MatchesStdSortForEveryElementSize) {
    // Covers the smallest count that needs sorting, odd and even counts, and a power of two. The
    // count also serves as the seed, so each run uses the same data.
    for (u32 count : {2u, 3u, 17u, 256u, 1001u}) {
        CheckBlobSort<1>(count, count);
        CheckBlobSort<2>(count, count);
        CheckBlobSort<3>(count, count);
        CheckBlobSort<4>(count, count);
        CheckBlobSort<5>(count, count);
        CheckBlobSort<8>(count, count);
        CheckBlobSort<12>(count, count);
    }
}

// With fewer than two elements the sort must return before it compares or moves anything. The
// final call with two elements shows that the same array does get sorted once there is something
// to do.
TEST(HeapSort, CountBelowTwoCallsNoComparison) {
    int values[2] = {5, 1};
    gCompares = 0;
    ZrHeapSort(values, 0, 4, CompareInts);
    ZrHeapSort(values, 1, 4, CompareInts);
    EXPECT_EQ(gCompares, 0);
    EXPECT_EQ(values[0], 5);
    ZrHeapSort(values, 2, 4, CompareInts);
    EXPECT_EQ(values[0], 1);
}

struct U64Pair {
    u64 first, second;
    // The order std::sort uses for the expected result: the second value decides only between
    // equal first values, and both compare as unsigned.
    bool operator<(const U64Pair& o) const { return first < o.first || (first == o.first && second < o.second); }
    bool operator==(const U64Pair& o) const { return first == o.first && second == o.second; }
};

TEST(HeapSort, PairsByFirstThenSecondUnsigned) {
    // The two largest keys have the top bit set; a signed comparison would wrongly put them first.
    std::vector<U64Pair> v = {{2, 1}, {1, 5}, {1, 3}, {~0ull, 0}, {0x8000000000000000ull, 7}};
    // 16 is the size of one element in bytes, two u64 values.
    ZrHeapSortU64Pairs(v.data(), static_cast<u32>(v.size()), 16);
    std::vector<U64Pair> want = {{1, 3}, {1, 5}, {2, 1}, {0x8000000000000000ull, 7}, {~0ull, 0}};
    EXPECT_EQ(v, want);
    std::mt19937_64 rng(3);
    std::vector<U64Pair> r(3000);
    // Only 50 low values are drawn, so among 3000 pairs many share the first key and the second
    // has to decide. The random top bit puts about half of the keys beyond the signed range.
    for (auto& p : r) p = {rng() % 50 | (rng() & 0x8000000000000000ull), rng()};
    auto sorted = r;
    std::sort(sorted.begin(), sorted.end());
    ZrHeapSortU64Pairs(r.data(), static_cast<u32>(r.size()), 16);
    EXPECT_EQ(r, sorted);
}

TEST(HeapSort, U64ValuesUnsigned) {
    std::mt19937_64 rng(5);
    std::vector<u64> v(5000);
    // About half of the random values have the top bit set, so a signed comparison would show up
    // as a wrong order.
    for (auto& x : v) x = rng();
    auto want = v;
    std::sort(want.begin(), want.end());
    ZrHeapSortU64(v.data(), static_cast<u32>(v.size()));
    EXPECT_EQ(v, want);
}

}  // namespace
