// The per-kernel task wrappers that the library's pid lookup calls: host
// tests give every event its ids, so the lookup never reaches a real task.
#include "runtime/KernelWrappers.h"

extern "C" {
void HobixRcuReadLock(void) {}
void HobixRcuReadUnlock(void) {}
void HobixGetTaskStruct(void*) {}
void HobixPutTaskStruct(void*) {}
}
