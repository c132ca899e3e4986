// Scrambled storage of kernel symbol names: compile-time records must decode
// back to their names, and the decoder must follow the documented layout.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/SymbolScrambling.h"

namespace {

#define NAME64 "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_."
// Every byte value 1..255 once: the longest name the format allows.
#define ALL_BYTES_255 \
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10" \
    "\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x20" \
    "\x21\x22\x23\x24\x25\x26\x27\x28\x29\x2a\x2b\x2c\x2d\x2e\x2f\x30" \
    "\x31\x32\x33\x34\x35\x36\x37\x38\x39\x3a\x3b\x3c\x3d\x3e\x3f\x40" \
    "\x41\x42\x43\x44\x45\x46\x47\x48\x49\x4a\x4b\x4c\x4d\x4e\x4f\x50" \
    "\x51\x52\x53\x54\x55\x56\x57\x58\x59\x5a\x5b\x5c\x5d\x5e\x5f\x60" \
    "\x61\x62\x63\x64\x65\x66\x67\x68\x69\x6a\x6b\x6c\x6d\x6e\x6f\x70" \
    "\x71\x72\x73\x74\x75\x76\x77\x78\x79\x7a\x7b\x7c\x7d\x7e\x7f\x80" \
    "\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a\x8b\x8c\x8d\x8e\x8f\x90" \
    "\x91\x92\x93\x94\x95\x96\x97\x98\x99\x9a\x9b\x9c\x9d\x9e\x9f\xa0" \
    "\xa1\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xab\xac\xad\xae\xaf\xb0" \
    "\xb1\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xbb\xbc\xbd\xbe\xbf\xc0" \
    "\xc1\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9\xca\xcb\xcc\xcd\xce\xcf\xd0" \
    "\xd1\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xdb\xdc\xdd\xde\xdf\xe0" \
    "\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xeb\xec\xed\xee\xef\xf0" \
    "\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff"

struct StoredName {
    const char* label;
    const u8* record;
    std::string_view plain;
};

std::ostream& operator<<(std::ostream& os, const StoredName& n) { return os << n.label; }

#define STORED(label, literal) StoredName{label, GAZO_SYM(literal), std::string_view(literal, sizeof(literal) - 1)}

const StoredName kStoredNames[] = {
    STORED("OneChar", "x"),
    STORED("Fput", "fput"),
    STORED("Fget", "fget"),
    STORED("Iput", "iput"),
    STORED("MutexLock", "mutex_lock"),
    STORED("MutexUnlock", "mutex_unlock"),
    STORED("KallsymsLookupName", "kallsyms_lookup_name"),
    STORED("LeadingUnderscores", "__kmalloc_noprof"),
    STORED("HighBytes", "\x7f\x80\xfe\xff"),
    STORED("SixtyFourChars", NAME64),
    STORED("MaximumLength", ALL_BYTES_255),
};

static_assert(sizeof(NAME64) - 1 == 64);
static_assert(sizeof(ALL_BYTES_255) - 1 == 255);

class StoredNameTest : public testing::TestWithParam<StoredName> {};

TEST_P(StoredNameTest, DecodesToItsName) {
    char buffer[300];
    std::memset(buffer, 0xCC, sizeof(buffer));
    const std::string_view plain = GetParam().plain;
    ASSERT_EQ(hobix::DescrambleSymbolName(GetParam().record, buffer), buffer);
    EXPECT_EQ(std::string_view(buffer), plain);
    // The terminator is the last byte written.
    EXPECT_EQ(static_cast<unsigned char>(buffer[plain.size() + 1]), 0xCC);
}

INSTANTIATE_TEST_SUITE_P(Names, StoredNameTest, testing::ValuesIn(kStoredNames),
                         [](const testing::TestParamInfo<StoredName>& info) { return info.param.label; });

// The point of scrambling: no stored record carries its name in plain text
// (names shorter than four bytes could match by chance).
TEST(StoredNames, RecordsDoNotCarryThePlainName) {
    for (const StoredName& n : kStoredNames) {
        if (n.plain.size() < 4) continue;
        const std::string_view stored(reinterpret_cast<const char*>(n.record), n.plain.size() + 3);
        EXPECT_EQ(stored.find(n.plain), std::string_view::npos) << n.label;
    }
}

TEST(StoredNames, RecordsOfDifferentNamesDiffer) {
    std::vector<std::string_view> records;
    for (const StoredName& n : kStoredNames)
        records.emplace_back(reinterpret_cast<const char*>(n.record), n.plain.size() + 3);
    for (size_t i = 0; i < records.size(); ++i)
        for (size_t j = i + 1; j < records.size(); ++j)
            EXPECT_NE(records[i], records[j]) << kStoredNames[i].label << " vs " << kStoredNames[j].label;
}

// Records written out by hand from the layout {k0, k1, length ^ k1 ^ k0,
// bytes b with plain = ((b ^ k1) - k1) ^ k0, modulo 256}.
struct HandRecord {
    const char* label;
    std::vector<u8> record;
    std::string plain;
};

std::ostream& operator<<(std::ostream& os, const HandRecord& r) { return os << r.label; }

const HandRecord kHandRecords[] = {
    // Zero keys: the bytes are the name itself.
    {"ZeroKeys", {0x00, 0x00, 0x03, 'a', 'b', 'c'}, "abc"},
    {"EmptyName", {0x5B, 0x7C, 0x5B ^ 0x7C}, ""},
    {"Vfree", {0x5B, 0x7C, 0x22, 0xD5, 0xC5, 0xD9, 0xC6, 0xC6}, "vfree"},
    {"Stext", {0x01, 0x40, 0x47, 0xDE, 0xF2, 0xF5, 0xE4, 0xF9, 0xF5}, "_stext"},
    // Keys whose subtraction wraps below zero for every byte.
    {"AllOnesKeys", {0xFF, 0xFF, 0x01, 0x79}, "x"},
    {"WrappingKeys",
     {0xC3, 0xE1, 0x36, 0x68, 0x62, 0x71, 0x71, 0x70, 0x7A, 0x6E, 0x70, 0x9C, 0x71, 0x6C, 0x6C, 0x68, 0x76, 0x75, 0x9C,
      0x6F, 0x62, 0x6E, 0x66},
     "kallsyms_lookup_name"},
};

class HandRecordTest : public testing::TestWithParam<HandRecord> {};

TEST_P(HandRecordTest, DecodesPerLayout) {
    char buffer[64];
    std::memset(buffer, 0xCC, sizeof(buffer));
    EXPECT_EQ(std::string(hobix::DescrambleSymbolName(GetParam().record.data(), buffer)), GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(Layout, HandRecordTest, testing::ValuesIn(kHandRecords),
                         [](const testing::TestParamInfo<HandRecord>& info) { return info.param.label; });

}  // namespace
