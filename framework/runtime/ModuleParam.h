// The module's one parameter, gazo.enable_fs_contexts.
#pragma once
#include "Types.h"

extern "C" {
// The parameter's byte (0 or 1); the kernel finds it through the record.
extern u8 enable_fs_contexts;
// The parameter's set and get routines; record is the kernel's kernel_param.
int ParamSetBool(const char* value, const void* record);
int ParamGetBool(char* buffer, const void* record);
}
