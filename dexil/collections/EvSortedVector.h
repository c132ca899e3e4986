// The growable sorted array behind the 32-bit and 16-byte value storages:
// blocks from the no-wait allocator (they grow with interrupts disabled),
// doubling growth, at most 65535 bytes per block.
#pragma once
#include "../ZrMemory.h"
#include "runtime/NtStatus.h"

template <typename T>
struct EV_VECTOR {
    T* First;
    T* Last;
    T* End;
    // Last - First, kept apart for the emptiness check that runs without a
    // lock: one word, so that it never sees half of a swap.
    u32 Count;
};

// Small arrays are scanned, larger ones searched by halving.
constexpr u32 EV_VECTOR_LINEAR_LIMIT = 128;

template <typename T>
inline u32 EvpVectorCount(const EV_VECTOR<T>* v) {
    return static_cast<u32>(v->Last - v->First);
}

// The emptiness check that runs before any lock is taken.
template <typename T>
inline bool EvpVectorIsEmptyUnlocked(const EV_VECTOR<T>* v) {
    return __atomic_load_n(&v->Count, __ATOMIC_RELAXED) == 0;
}

template <typename T>
inline void EvpVectorSetLast(EV_VECTOR<T>* v, T* last) {
    v->Last = last;
    __atomic_store_n(&v->Count, static_cast<u32>(last - v->First), __ATOMIC_RELAXED);
}

// Installs the content of from into v (inside the writer section); from is
// left empty and owns v's old block, which the caller frees afterwards.
template <typename T>
void EvpVectorSwap(EV_VECTOR<T>* v, EV_VECTOR<T>* from) {
    EV_VECTOR<T> old = *v;
    v->First = from->First;
    v->End = from->End;
    EvpVectorSetLast(v, from->Last);
    *from = old;
}

template <typename T>
T* EvpVectorLowerBound(EV_VECTOR<T>* v, const T& probe) {
    T* window = v->First;
    u64 n = static_cast<u64>(v->Last - v->First);
    while (n > 0) {
        u64 half = n / 2;
        if (window[half] < probe) {
            window += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    return window;
}

template <typename T>
T* EvpVectorFind(EV_VECTOR<T>* v, const T& probe) {
    if (EvpVectorCount(v) <= EV_VECTOR_LINEAR_LIMIT) {
        for (T* p = v->First; p != v->Last; ++p)
            if (*p == probe) return p;
        return nullptr;
    }
    T* at = EvpVectorLowerBound(v, probe);
    return (at != v->Last && *at == probe) ? at : nullptr;
}

// Moves the content into a block of capacity entries; the old block is freed.
template <typename T>
NTSTATUS EvpVectorReallocate(EV_VECTOR<T>* v, u64 capacity) {
    u64 bytes = capacity * sizeof(T);
    T* block = static_cast<T*>(ZrAllocNoWait(bytes));
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    u32 count = EvpVectorCount(v);
    if (count) __builtin_memcpy(block, v->First, count * sizeof(T));
    hobix::MemFree(v->First);
    v->First = block;
    EvpVectorSetLast(v, block + count);
    v->End = block + capacity;
    return STATUS_SUCCESS;
}

template <typename T>
NTSTATUS EvpVectorReserve(EV_VECTOR<T>* v, u64 capacity) {
    if (capacity <= static_cast<u64>(v->End - v->First)) return STATUS_SUCCESS;
    return EvpVectorReallocate(v, capacity);
}

template <typename T>
NTSTATUS EvpVectorInsertAt(EV_VECTOR<T>* v, T* at, const T& value) {
    if (v->Last == v->End) {
        u64 index = static_cast<u64>(at - v->First);
        u64 capacity = static_cast<u64>(v->End - v->First);
        u64 grown = capacity * 2 > capacity + 1 ? capacity * 2 : capacity + 1;
        NTSTATUS status = EvpVectorReallocate(v, grown);
        if (!NT_SUCCESS(status)) return status;
        at = v->First + index;
    }
    __builtin_memmove(at + 1, at, static_cast<u64>(v->Last - at) * sizeof(T));
    *at = value;
    EvpVectorSetLast(v, v->Last + 1);
    return STATUS_SUCCESS;
}

// STATUS_OBJECT_NAME_COLLISION when present, STATUS_INSUFFICIENT_RESOURCES
// when the array cannot grow; the content is unchanged in both cases.
template <typename T>
NTSTATUS EvpVectorInsertUnique(EV_VECTOR<T>* v, const T& value) {
    T* at;
    if (v->First == v->Last || v->Last[-1] < value) {
        at = v->Last;
    } else if (value < v->First[0]) {
        at = v->First;
    } else {
        at = EvpVectorLowerBound(v, value);
        if (at != v->Last && *at == value) return STATUS_OBJECT_NAME_COLLISION;
    }
    return EvpVectorInsertAt(v, at, value);
}

template <typename T>
void EvpVectorErase(EV_VECTOR<T>* v, T* at) {
    __builtin_memmove(at, at + 1, static_cast<u64>(v->Last - at - 1) * sizeof(T));
    EvpVectorSetLast(v, v->Last - 1);
}

template <typename T>
void EvpVectorClear(EV_VECTOR<T>* v) {
    EvpVectorSetLast(v, v->First);
}

template <typename T>
void EvpVectorFree(EV_VECTOR<T>* v) {
    hobix::MemFree(v->First);
    v->First = v->Last = v->End = nullptr;
    v->Count = 0;
}

// Copies min(needed, size) bytes of the content; STATUS_BUFFER_TOO_SMALL
// when size is below needed.
template <typename T>
NTSTATUS EvpVectorCopyOut(EV_VECTOR<T>* v, void* buffer, u32 size, u32* needed) {
    u64 bytes = static_cast<u64>(EvpVectorCount(v)) * sizeof(T);
    u64 copy = bytes < size ? bytes : size;
    if (copy) __builtin_memcpy(buffer, v->First, copy);
    *needed = static_cast<u32>(bytes);
    return size < bytes ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}
