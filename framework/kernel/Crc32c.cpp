/*
 * Computes a CRC-32C byte by byte from a table; data may come in several pieces, the running value
 * passed along.
 */
#include "Crc32c.h"

namespace {

constexpr u32 kPolynomial = 0x82F63B78u;

struct Crc32cTable {
    u32 entries[256];
    constexpr Crc32cTable() : entries{} {
        for (u32 i = 0; i < 256; ++i) {
            u32 crc = i;
            // For i = 0x80 seven shifts leave 1, and the eighth step yields kPolynomial itself.
            for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ kPolynomial : crc >> 1;
            entries[i] = crc;
        }
    }
};

// Computed by the compiler, stored as static data.
constexpr Crc32cTable kTable;

}  // namespace

u32 Crc32cUpdate(u32 crc, const u8* data, u32 length) {
    for (u32 i = 0; i < length; ++i) crc = kTable.entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}
