// Small process helpers of the library: the string copy and the thread-group
// id of a pid.
#pragma once
#include "kernel/CountedString.h"

NTSTATUS ZrCopyString(const STRING* source, STRING* dest);
// 0 for pid 0 or an unknown pid. Any thread that may enter an RCU read
// section; does not sleep.
u32 ZrGetTgidByPid(u64 pid);
