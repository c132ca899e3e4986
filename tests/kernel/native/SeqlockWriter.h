/* A write section of a kernel seqlock (seqlock_writer.c; C and C++), for
 * tests whose readers must race with a writer that never pauses. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* Takes and drops the write side of the seqlock once. Process context. */
void gazo_test_seqlock_write_section(void *seqlock);
#ifdef __cplusplus
}
#endif
