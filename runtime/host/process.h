#pragma once
// Child processes and the pipes to them: pipes that no child inherits by
// accident, a spawn that hands a child exactly its standard streams, reads
// and writes bounded by a monotonic deadline, and the kill that always reaps.
#include "host/types.h"

// No deadline for host_fd_read_all / host_fd_write_all.
inline constexpr u64 host_no_deadline = ~0ull;

// pipe2 with O_CLOEXEC into fds ([0] read end, [1] write end), both above the
// standard streams, the buffer grown to `buffer_size` where the system allows
// (a refusal is harmless). 0, or -1 with nothing left open.
i32 host_pipe_create(i32 fds[2], u32 buffer_size);
void host_fd_close(i32 fd);
// 0, or -1.
i32 host_fd_set_nonblocking(i32 fd);

// Starts `path` with `argv` (null-terminated) and the caller's environment:
// standard input from `stdin_fd`, output to `stdout_fd`, errors to /dev/null,
// no other descriptor, an empty signal mask and every signal at its default.
// The child's pid, or -1.
i64 host_spawn(const char* path, char* const argv[], i32 stdin_fd, i32 stdout_fd);
// SIGKILL, then waits until the process is reaped.
void host_process_kill(i64 pid);
// Reaps the process if it has ended: 1 with its wait status, 0 still running,
// -1 not a child (already reaped).
i32 host_process_try_reap(i64 pid, i32* status);

// Reads exactly `length` bytes before `deadline_ns` (host_time_ns clock, or
// host_no_deadline). 1 when all came; 0 on the deadline, end of input, a
// hang-up with nothing left to read, or an error.
i32 host_fd_read_all(i32 fd, void* data, u64 length, u64 deadline_ns);
// Writes all `length` bytes before `deadline_ns`. A descriptor in non-blocking
// mode waits for room with poll, so the deadline holds however full the pipe
// is. 1 when all went; 0 on the deadline or an error (EPIPE once the reader is
// gone: SIGPIPE must be ignored, see host_ignore_sigpipe).
i32 host_fd_write_all(i32 fd, const void* data, u64 length, u64 deadline_ns);

// The running executable's path into `buffer`: its length, or -1 when it
// cannot be read or does not fit.
i32 host_executable_path(char* buffer, u64 size);

// A write to a pipe nobody reads fails with EPIPE instead of ending the process.
void host_ignore_sigpipe();
