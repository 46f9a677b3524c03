#pragma once
// A printf subset that allocates nothing and takes no lock, so a signal
// handler can format with it: flags "-0# +", a width and a precision (given
// or "*"), the lengths hh h l ll z j t, and the conversions d i u x X o c s p
// f %. Wider than this, a conversion prints nothing.
#include <cstdarg>

#include "host/types.h"

// Writes at most capacity - 1 characters and the terminator (none when
// capacity is 0); answers the characters written.
u64 host_vformat(char* out, u64 capacity, const char* format, va_list args);
u64 host_format(char* out, u64 capacity, const char* format, ...) __attribute__((format(printf, 3, 4)));

// write(2) of the whole text, retried over short writes and EINTR; the
// checked form answers whether all of it was written.
void host_write_all(int fd, const char* text, u64 length);
bool host_write_all_checked(int fd, const char* text, u64 length);
