// Fixed-width types shared by every layer; no kernel or libc header needed.
#pragma once

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef signed char s8;
typedef short s16;
typedef int s32;
typedef long long s64;
typedef unsigned long uptr;
typedef s32 NTSTATUS;

#define GAZO_NORETURN __attribute__((noreturn))
#define GAZO_NOINLINE __attribute__((noinline))
