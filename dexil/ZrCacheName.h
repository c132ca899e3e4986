// Names of the library's kernel object caches. A tag may name caches of
// several object sizes, and two storages may use one tag; the kernel refuses a
// second cache of a name once its caches are never merged (slab debugging).
// So every cache is named by its tag and a number of its own: the tag stays
// visible in the kernel's cache lists and no two caches of one load share a
// name.
#pragma once
#include "runtime/Types.h"

// Room for a tag of up to 52 characters, the '-' and ten digits.
constexpr u32 ZR_CACHE_NAME_SIZE = 64;

// Any context; takes no lock. Writes "<tag>-<n>" (n counts the caches named
// since load, from 1), the tag shortened when it does not fit.
void ZrMakeCacheName(const char* tag, char (&name)[ZR_CACHE_NAME_SIZE]);
