/* Room for one text of the kernel's symbol printer, which writes up to its
 * symbol-length limit (KSYM_SYMBOL_LEN: 666 bytes on Debian's 6.1 and 6.12).
 * C and C++: the core sizes its buffer with it, and the installer refuses a
 * target whose limit is larger. */
#pragma once
#define GAZO_SYMBOL_TEXT_CAPACITY 1024
