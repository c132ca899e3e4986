// The wildcard matcher behind the string conditions of filters: '*' any run,
// '?' one byte, whole name against whole pattern, at most eight retry points.
#pragma once
#include "kernel/CountedString.h"

// In the case-insensitive form only the name is upper-cased: the pattern
// must be upper case already.
bool ZrMatchWildcardEx(const STRING* pattern, const STRING* name, bool caseInsensitive, int direction);
// Forward when the pattern ends with '*', else backward (a fixed suffix
// fails on its last bytes first).
bool ZrMatchWildcard(const STRING* pattern, const STRING* name, bool caseInsensitive);
