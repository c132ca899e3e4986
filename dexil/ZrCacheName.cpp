#include "ZrCacheName.h"

namespace {
u32 gCachesNamed;
}  // namespace

void ZrMakeCacheName(const char* tag, char (&name)[ZR_CACHE_NAME_SIZE]) {
    char digits[10];
    u32 digitCount = 0;
    for (u32 n = __atomic_add_fetch(&gCachesNamed, 1, __ATOMIC_RELAXED); n; n /= 10)
        digits[digitCount++] = static_cast<char>('0' + n % 10);
    // The number is never cut off: that is what keeps the names apart.
    const u32 tagRoom = ZR_CACHE_NAME_SIZE - 2 - digitCount;
    u32 length = 0;
    while (tag[length] && length < tagRoom) {
        name[length] = tag[length];
        ++length;
    }
    name[length++] = '-';
    while (digitCount) name[length++] = digits[--digitCount];
    name[length] = '\0';
}
