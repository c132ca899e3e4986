// Names of the library's kernel object caches. A tag may name caches of
// several object sizes, and two storages may use one tag. Once the kernel's
// caches are never merged (slab debugging), each is listed under its own name
// in /sys/kernel/slab, and a second cache of a name takes the first one's
// entry away (Debian's 6.1 and 6.12 do so without a word). So every cache is
// named by its tag and a number of its own: the tag stays visible in the
// kernel's cache lists and no two caches of one load share a name.
#pragma once
#include "runtime/Types.h"

// Room for a tag of up to 52 characters, the '-' and ten digits.
constexpr u32 ZR_CACHE_NAME_SIZE = 64;

// Any context; takes no lock. Writes "<tag>-<n>" (n counts the caches named
// since load, from 1), the tag shortened when it does not fit.
void ZrMakeCacheName(const char* tag, char (&name)[ZR_CACHE_NAME_SIZE]);
