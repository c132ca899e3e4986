// The instance identifier of a superblock against an independent reference:
// MurmurHash64A of the superblock's address (one 8-byte key) with the device
// name's hash as seed, XORed into the volume UUID, or for tmpfs without a
// UUID into a second MurmurHash64A of the address with the fixed seed.
#include <gtest/gtest.h>

#include <cstring>

#include "fltmgr/callbacks/SuperBlockId.h"

namespace {

using fltmgr::SuperBlockIdOf;

u64 MurmurHash64A(u64 key, u64 seed) {
    const u64 m = 0xC6A4A7935BD1E995ull;
    const int r = 47;
    u64 h = seed ^ (8 * m);
    u64 k = key;
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
    h ^= h >> r;
    h *= m;
    h ^= h >> r;
    return h;
}

u32 NameHash(const char* name) {
    u32 h = 0;
    for (; *name; ++name) h = h * 0x1003F + static_cast<u8>(*name);
    return h;
}

struct IdCase {
    const char* why;
    u64 address;
    const char* id;
    u8 uuid[16];
    u32 uuidSize;
    u32 magic;
};

const IdCase kCases[] = {
    {"ext4 with a volume UUID", 0xFFFF888012345000ull, "loop0",
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 16, 0xEF53},
    {"tmpfs without a UUID", 0xFFFF888087654000ull, "tmpfs", {}, 16, 0x01021994},
    {"no UUID, not tmpfs: the name's hash is the volume part", 0xFFFF8880AAAA0000ull, "sda1", {}, 16, 0xEF53},
    {"empty device name", 0xFFFF8880BBBB0000ull, "", {}, 16, 0xEF53},
    {"a UUID member of another size is not used", 0xFFFF8880CCCC0000ull, "vda", {9, 9, 9}, 8, 0xEF53},
};

TEST(SuperBlockId, MatchesTheReferenceHash) {
    for (const IdCase& c : kCases) {
        SCOPED_TRACE(c.why);
        const u32 h = NameHash(c.id);
        const u64 f = MurmurHash64A(c.address, h);
        bool uuidSet = false;
        for (u8 b : c.uuid) uuidSet |= b != 0;
        u64 low = h, high = 0;
        if (c.uuidSize == 16 && uuidSet) {
            std::memcpy(&low, c.uuid, 8);
            std::memcpy(&high, c.uuid + 8, 8);
        } else if (c.magic == 0x01021994) {
            high = MurmurHash64A(c.address, 0x78D25694);
        }
        char id[32] = {};
        std::strncpy(id, c.id, sizeof(id) - 1);
        const auto got = SuperBlockIdOf(c.address, id, sizeof(id), c.uuid, c.uuidSize, c.magic);
        EXPECT_EQ(got.Low, low ^ f);
        EXPECT_EQ(got.High, high ^ f);
    }
}

TEST(SuperBlockId, NamesOneMountInstance) {
    const u8 uuid[16] = {7};
    const auto first = SuperBlockIdOf(0xFFFF888000001000ull, "loop0", 32, uuid, 16, 0xEF53);
    const auto second = SuperBlockIdOf(0xFFFF888000002000ull, "loop0", 32, uuid, 16, 0xEF53);
    EXPECT_FALSE(first.Low == second.Low && first.High == second.High);
}

}  // namespace
