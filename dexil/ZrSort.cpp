/*
 * Heap sorts an array in place, either over untyped elements with a caller's comparison or over
 * two fixed key layouts with the comparison built in. Each entry point first turns the array into
 * a max-heap by sifting down the parents, from the last one to the root. It then swaps the root
 * behind the shrinking heap and sifts the new root, so the largest elements settle at the end
 * first.
 */
#include "ZrSort.h"

namespace {

typedef void (*SwapRoutine)(void* a, void* b, u32 size);

void ZrpSwapBytes(void* a, void* b, u32 size) {
    u8* x = static_cast<u8*>(a);
    u8* y = static_cast<u8*>(b);
    for (u32 i = 0; i < size; ++i) {
        u8 t = x[i];
        x[i] = y[i];
        y[i] = t;
    }
}

template <typename T>
void ZrpSwapWord(void* a, void* b, u32) {
    T t;
    __builtin_memcpy(&t, a, sizeof(T));
    __builtin_memcpy(a, b, sizeof(T));
    __builtin_memcpy(b, &t, sizeof(T));
}

// Indexed by size - 1. Sizes 3, 5, 6 and 7 have no matching word type and use the byte loop.
const SwapRoutine kSwapBySize[8] = {ZrpSwapWord<u8>,  ZrpSwapWord<u16>, ZrpSwapBytes, ZrpSwapWord<u32>,
                                    ZrpSwapBytes,     ZrpSwapBytes,     ZrpSwapBytes, ZrpSwapWord<u64>};

// Sifts the element at byte offset r down within the first n bytes.
void ZrpSiftDown(u8* base, s64 r, s64 n, s64 size, ZR_SORT_COMPARE compare, SwapRoutine swap) {
    for (;;) {
        // Offsets stand for indexes times size, so the left child 2i + 1 becomes 2r + size. With
        // size 16, r = 32 (index 2) gives 80 (index 5).
        s64 c = 2 * r + size;
        if (c >= n) return;
        // The right sibling is compared only if it lies inside the heap. The larger child must
        // move up, or the heap order would break between the siblings.
        if (c < n - size && compare(base + c, base + c + size) < 0) c += size;
        if (compare(base + r, base + c) >= 0) return;
        swap(base + r, base + c, static_cast<u32>(size));
        r = c;
    }
}

struct Pair {
    u64 First;
    u64 Second;
};

inline bool PairLess(const u8* a, const u8* b) {
    Pair x, y;
    __builtin_memcpy(&x, a, sizeof(x));
    __builtin_memcpy(&y, b, sizeof(y));
    return x.First < y.First || (x.First == y.First && x.Second < y.Second);
}

inline void PairSwap(u8* a, u8* b) {
    Pair t;
    __builtin_memcpy(&t, a, sizeof(t));
    __builtin_memcpy(a, b, sizeof(t));
    __builtin_memcpy(b, &t, sizeof(t));
}

// The same walk as ZrpSiftDown. Here size only spaces the elements: compare and swap touch 16
// bytes.
void ZrpSiftDownPairs(u8* base, s64 r, s64 n, s64 size) {
    for (;;) {
        s64 c = 2 * r + size;
        if (c >= n) return;
        if (c < n - size && PairLess(base + c, base + c + size)) c += size;
        if (!PairLess(base + r, base + c)) return;
        PairSwap(base + r, base + c);
        r = c;
    }
}

}  // namespace

void ZrHeapSort(void* base, u32 count, u32 size, ZR_SORT_COMPARE compare) {
    if (count < 2) return;
    SwapRoutine swap = (size >= 1 && size <= 8) ? kSwapBySize[size - 1] : ZrpSwapBytes;
    u8* bytes = static_cast<u8*>(base);
    s64 stride = static_cast<s64>(size);
    s64 n = static_cast<s64>(count) * size;
    // The offset must be signed, because the loop ends by going below zero. Five elements of 16
    // bytes start at 16, then 0, and stop at -16.
    for (s64 r = (static_cast<s64>(count / 2) - 1) * size; r >= 0; r -= stride)
        ZrpSiftDown(bytes, r, n, stride, compare, swap);
    for (s64 i = n - stride; i >= stride; i -= stride) {
        swap(bytes, bytes + i, size);
        ZrpSiftDown(bytes, 0, i, stride, compare, swap);
    }
}

void ZrHeapSortU64Pairs(void* base, u32 count, u32 size) {
    if (count < 2) return;
    u8* bytes = static_cast<u8*>(base);
    s64 stride = static_cast<s64>(size);
    s64 n = static_cast<s64>(count) * size;
    for (s64 r = (static_cast<s64>(count / 2) - 1) * size; r >= 0; r -= stride) ZrpSiftDownPairs(bytes, r, n, stride);
    for (s64 i = n - stride; i >= stride; i -= stride) {
        PairSwap(bytes, bytes + i);
        ZrpSiftDownPairs(bytes, 0, i, stride);
    }
}

void ZrHeapSortU64(u64* values, u32 count) {
    if (count < 2) return;
    auto sift = [values](u32 r, u32 n) {
        for (;;) {
            u32 c = 2 * r + 1;
            if (c >= n) return;
            if (c + 1 < n && values[c] < values[c + 1]) ++c;
            if (values[r] >= values[c]) return;
            u64 t = values[r];
            values[r] = values[c];
            values[c] = t;
            r = c;
        }
    };
    // The test comes before the decrement, so the unsigned r runs from count / 2 - 1 down to 0
    // without wrapping in the body.
    for (u32 r = count / 2; r-- > 0;) sift(r, count);
    for (u32 i = count - 1; i >= 1; --i) {
        u64 t = values[0];
        values[0] = values[i];
        values[i] = t;
        sift(0, i);
    }
}
