// A sorted search table over the module's own .eh_frame, in the layout of an
// .eh_frame_hdr section, so that the unwinder finds an FDE by binary search
// without locks instead of scanning the whole section on every frame.
#include "CxxRuntime.h"

namespace hobix {

namespace {

enum : u8 {
    kPeAbsPtr = 0x00,
    kPeUleb128 = 0x01,
    kPeUdata2 = 0x02,
    kPeUdata4 = 0x03,
    kPeUdata8 = 0x04,
    kPeSleb128 = 0x09,
    kPeSdata2 = 0x0A,
    kPeSdata4 = 0x0B,
    kPeSdata8 = 0x0C,
    kPePcRel = 0x10,
    kPeDataRel = 0x30,
    kPeIndirect = 0x80,
    kPeOmit = 0xFF,
};

u64 ReadUleb(const u8*& p) {
    u64 value = 0;
    unsigned shift = 0;
    u8 byte;
    do {
        byte = *p++;
        if (shift < 64) value |= static_cast<u64>(byte & 0x7F) << shift;
        shift += 7;
    } while (byte & 0x80);
    return value;
}

s64 ReadSleb(const u8*& p) {
    s64 value = 0;
    unsigned shift = 0;
    u8 byte;
    do {
        byte = *p++;
        if (shift < 64) value |= static_cast<s64>(byte & 0x7F) << shift;
        shift += 7;
    } while (byte & 0x80);
    if (shift < 64 && (byte & 0x40)) value |= -(static_cast<s64>(1) << shift);
    return value;
}

template <typename T>
T Load(const u8* p) {
    T value;
    __builtin_memcpy(&value, p, sizeof(T));
    return value;
}

// Reads a pointer in the given encoding; returns false for ones we cannot
// resolve here (indirect or unknown), which the index then leaves out.
bool ReadEncoded(const u8*& p, u8 encoding, uptr& out) {
    const uptr base = reinterpret_cast<uptr>(p);
    u64 value;
    switch (encoding & 0x0F) {
    case kPeAbsPtr: value = Load<u64>(p); p += 8; break;
    case kPeUleb128: value = ReadUleb(p); break;
    case kPeUdata2: value = Load<u16>(p); p += 2; break;
    case kPeUdata4: value = Load<u32>(p); p += 4; break;
    case kPeUdata8: value = Load<u64>(p); p += 8; break;
    case kPeSleb128: value = static_cast<u64>(ReadSleb(p)); break;
    case kPeSdata2: value = static_cast<u64>(static_cast<s64>(Load<s16>(p))); p += 2; break;
    case kPeSdata4: value = static_cast<u64>(static_cast<s64>(Load<s32>(p))); p += 4; break;
    case kPeSdata8: value = Load<u64>(p); p += 8; break;
    default: return false;
    }
    switch (encoding & 0x70) {
    case 0: break;
    case kPePcRel: value += base; break;
    default: return false;
    }
    if (encoding & kPeIndirect) return false;
    out = static_cast<uptr>(value);
    return true;
}

// The pointer encoding of a CIE's FDEs ('R' in its augmentation).
bool CieFdeEncoding(const u8* cie, u8& encoding) {
    const u8* p = cie + 8;  // length, CIE id
    const u8 version = *p++;
    const char* augmentation = reinterpret_cast<const char*>(p);
    while (*p) ++p;
    ++p;
    ReadUleb(p);  // code alignment
    ReadSleb(p);  // data alignment
    if (version == 1) ++p; else ReadUleb(p);  // return address register
    encoding = kPeAbsPtr;
    if (augmentation[0] != 'z') return augmentation[0] == '\0';
    ReadUleb(p);  // augmentation data length
    for (const char* a = augmentation + 1; *a; ++a) {
        switch (*a) {
        case 'R': encoding = *p++; break;
        case 'L': ++p; break;
        case 'P': {
            const u8 personalityEncoding = *p++;
            uptr ignored;
            if (!ReadEncoded(p, personalityEncoding & 0x7F, ignored)) return false;
            break;
        }
        case 'S': break;
        default: return false;
        }
    }
    return true;
}

struct IndexEntry {
    s32 initialLocation;
    s32 fde;
};

void SiftDown(IndexEntry* entries, u64 root, u64 count) {
    for (;;) {
        u64 child = 2 * root + 1;
        if (child >= count) return;
        if (child + 1 < count && entries[child + 1].initialLocation > entries[child].initialLocation) ++child;
        if (entries[root].initialLocation >= entries[child].initialLocation) return;
        IndexEntry t = entries[root];
        entries[root] = entries[child];
        entries[child] = t;
        root = child;
    }
}

void HeapSort(IndexEntry* entries, u64 count) {
    for (u64 i = count / 2; i-- > 0;) SiftDown(entries, i, count);
    for (u64 end = count; end > 1; --end) {
        IndexEntry t = entries[0];
        entries[0] = entries[end - 1];
        entries[end - 1] = t;
        SiftDown(entries, 0, end - 1);
    }
}

}  // namespace

long BuildUnwindIndex(const u8* ehFrame, const u8* ehFrameEnd, u8* index, u8* indexEnd) {
    constexpr u64 kHeader = 12;
    if (static_cast<u64>(indexEnd - index) < kHeader) return -1;
    IndexEntry* entries = reinterpret_cast<IndexEntry*>(index + kHeader);
    const u64 capacity = (static_cast<u64>(indexEnd - index) - kHeader) / sizeof(IndexEntry);
    const uptr hdr = reinterpret_cast<uptr>(index);
    u64 count = 0;

    for (const u8* record = ehFrame; record + 8 <= ehFrameEnd;) {
        const u32 length = Load<u32>(record);
        if (length == 0) break;               // terminator
        if (length == 0xFFFFFFFFu) return -1; // 64-bit records are never emitted here
        const u8* next = record + 4 + length;
        const u32 id = Load<u32>(record + 4);
        if (id != 0) {
            const u8* cie = record + 4 - id;
            u8 encoding;
            uptr pcBegin;
            const u8* p = record + 8;
            if (CieFdeEncoding(cie, encoding) && ReadEncoded(p, encoding, pcBegin) && pcBegin != 0) {
                if (count == capacity) return -1;
                entries[count].initialLocation = static_cast<s32>(pcBegin - hdr);
                entries[count].fde = static_cast<s32>(reinterpret_cast<uptr>(record) - hdr);
                ++count;
            }
        }
        record = next;
    }

    HeapSort(entries, count);
    index[0] = 1;                       // version
    index[1] = kPePcRel | kPeSdata4;    // eh_frame_ptr
    index[2] = kPeUdata4;               // fde_count
    index[3] = kPeDataRel | kPeSdata4;  // table entries, relative to the header
    const s32 frameOffset = static_cast<s32>(reinterpret_cast<uptr>(ehFrame) - reinterpret_cast<uptr>(index + 4));
    __builtin_memcpy(index + 4, &frameOffset, 4);
    const u32 count32 = static_cast<u32>(count);
    __builtin_memcpy(index + 8, &count32, 4);
    return static_cast<long>(count);
}

}  // namespace hobix
