// The callback records of one operation as the adapters build them, inline
// for the adapters that run inside a hook's own frame (the write pair).
#pragma once
#include <utility>

#include "fltmgr/callbacks/MinifilterRecords.h"
#include "kernel/KernelFields.h"
#include "runtime/CpuState.h"

namespace fltmgr {

extern u8 gFltDraining;

namespace records {

constexpr u8 kUserMode = 1;

inline bool Draining() { return __atomic_load_n(&gFltDraining, __ATOMIC_RELAXED) != 0; }

inline u32 PostFlags(u32 flags) {
    return Draining() ? flags | FLTFL_CALLBACK_DATA_POST_OPERATION | FLTFL_CALLBACK_DATA_DRAINING
                      : flags | FLTFL_CALLBACK_DATA_POST_OPERATION;
}
inline u32 PostHandlerFlags() { return Draining() ? FLTFL_POST_OPERATION_DRAINING : 0; }

inline void* SuperBlockOfFile(void* file) {
    void* mnt = file ? hobix::file::Vfsmount(file) : nullptr;
    return mnt ? hobix::ReadField<void*>(mnt, KCONST(VfsmountMntSb)) : nullptr;
}

typedef u64 __attribute__((may_alias)) RecordWord;

template <typename T, unsigned long... I>
inline __attribute__((always_inline)) void ZeroWords(T* record, std::integer_sequence<unsigned long, I...>) {
    RecordWord* words = reinterpret_cast<RecordWord*>(record);
    ((words[I] = 0), ...);
}

// A record zeroed by one store per word, not by the string instruction the
// compiler picks for a memset of this size: under an emulator each of its
// repetitions costs about as much as a taken branch, and every filtered open,
// close and write zeroes several records.
template <typename T>
inline __attribute__((always_inline)) void ZeroRecord(T* record) {
    static_assert(sizeof(T) % sizeof(u64) == 0 && alignof(T) >= alignof(u64), "record of words");
    ZeroWords(record, std::make_integer_sequence<unsigned long, sizeof(T) / sizeof(u64)>{});
}

// The common construction: zeroed records, then who, what and on which file.
inline __attribute__((always_inline)) void BuildRecords(FLT_CALLBACK_DATA* data, FLT_IO_PARAMETER_BLOCK* iopb,
                                                        FLT_RELATED_OBJECTS* related, u32 flags, u8 major, u8 minor,
                                                        void* file, void* superBlock) {
    ZeroRecord(data);
    ZeroRecord(iopb);
    ZeroRecord(related);
    data->Flags = flags;
    data->Thread = hobix::CurrentTask();
    data->Iopb = iopb;
    data->RequestorMode = kUserMode;
    iopb->MajorFunction = major;
    iopb->MinorFunction = minor;
    iopb->TargetFileObject = file;
    iopb->TargetInstance = superBlock;
    related->Size = FLT_RELATED_OBJECTS_SIZE;
    related->Volume = related->Instance = superBlock;
    related->FileObject = file;
}

}  // namespace records

}  // namespace fltmgr
