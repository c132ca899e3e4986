/* A notifier chain and block in the kernel's own layout (notifier_chain.c),
 * for the hook-body tests: the head's spin lock grows with lock debugging, so
 * the C++ side never lays it out itself. C and C++. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* An atomic notifier head made with the kernel's own initialiser. */
void* gazo_test_notifier_chain(void);
/* The test's one notifier block, whose callback becomes call. Before registering it. */
void* gazo_test_notifier_block(int (*call)(void* block, unsigned long action, void* data));
#ifdef __cplusplus
}
#endif
