// In-place heap sorts that allocate nothing and never fail, for use under
// locks and where allocation is not allowed. Not stable.
#pragma once
#include "runtime/Types.h"

typedef int (*ZR_SORT_COMPARE)(const void* a, const void* b);

void ZrHeapSort(void* base, u32 count, u32 size, ZR_SORT_COMPARE compare);
// Elements {u64 first, u64 second}, by first then second, unsigned; size is
// the element stride (16).
void ZrHeapSortU64Pairs(void* base, u32 count, u32 size);
// Ascending unsigned u64 values.
void ZrHeapSortU64(u64* values, u32 count);
