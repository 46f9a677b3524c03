#pragma once
// File writes the GPU thread must not wait for (shader pack appends, dumps):
// queued with a copy of the data and written in order by one background
// thread. When that thread cannot start, every write is done at once.
#include "host/types.h"

// Queues a copy of [data, data + size) for `path`: appended when `append` is
// non-zero, else the file is replaced. A file that does not open is skipped.
void gl_write_file_deferred(const char* path, const void* data, u64 size, i32 append);

// The writer's thread routine (started by the first deferred write).
void gl_file_writer_thread(void* unused);

// Waits until every queued write is on disk, at most timeout_ns: 1 when the
// queue is empty, 0 when the time ran out. For an orderly exit.
i32 gl_write_file_drain(u64 timeout_ns);

// Tests: a thread start that fails (-1), consulted by the first write after a
// reset in place of host_thread_start; null restores the real one.
using DeferredThreadStart = i32 (*)(void (*fn)(void*), void* arg, u64 stack_reserve);
void gl_file_writer_set_thread_start_for_test(DeferredThreadStart start);
// Tests: forgets the writer so the next write starts it again (only once the
// queue is drained; a started thread keeps running and is reused).
void gl_file_writer_reset_for_test();
