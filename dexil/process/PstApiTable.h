// The process-tracker table (PST_API): 113 entries, some empty; the indices
// are the binary interface between the library and the driver.
#pragma once

constexpr unsigned PST_API_COUNT = 113;
extern "C" const void* const PST_API[PST_API_COUNT];
