// Child processes and pipes on POSIX.
#include "host/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "host/host.h"

extern char** environ;

// A descriptor below 3 would be overwritten, or kept open, by the child's own
// standard streams: move it above them.
static i32 above_standard_streams(i32 fd) {
  if (fd > 2) return fd;
  const i32 moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

i32 host_pipe_create(i32 fds[2], u32 buffer_size) {
  int raw[2];
  if (pipe2(raw, O_CLOEXEC) != 0) return -1;
  fds[0] = above_standard_streams(raw[0]);
  fds[1] = above_standard_streams(raw[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    host_fd_close(fds[0]);
    host_fd_close(fds[1]);
    return -1;
  }
  // Past /proc/sys/fs/pipe-max-size only root may grow it; the default then serves.
  if (buffer_size) fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(buffer_size));
  return 0;
}

void host_fd_close(i32 fd) {
  if (fd >= 0) close(fd);
}

i32 host_fd_set_nonblocking(i32 fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  return 0;
}

i64 host_spawn(const char* path, char* const argv[], i32 stdin_fd, i32 stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  // Standard error goes to /dev/null, never closed: a driver would otherwise
  // get descriptor 2 for a file of its own and its warnings would land there.
  bool ok = posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0) == 0 &&
            posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1) == 0 &&
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
            posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  ok = ok && posix_spawnattr_setsigmask(&attr, &empty) == 0 && posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
       posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  pid_t pid = -1;
  if (ok && posix_spawn(&pid, path, &actions, &attr, argv, environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return ok ? pid : -1;
}

void host_process_kill(i64 pid) {
  if (pid <= 0) return;
  kill(static_cast<pid_t>(pid), SIGKILL);
  int status = 0;
  while (waitpid(static_cast<pid_t>(pid), &status, 0) < 0 && errno == EINTR) {
  }
}

i32 host_process_try_reap(i64 pid, i32* status) {
  int st = 0;
  pid_t got;
  do {
    got = waitpid(static_cast<pid_t>(pid), &st, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return -1;
  if (got == 0) return 0;
  if (status) *status = st;
  return 1;
}

// Milliseconds left before the deadline for poll: -1 without one, 0 once past
// (poll then only looks). Rounded up so a wait never ends early.
static int poll_timeout_ms(u64 deadline_ns) {
  if (deadline_ns == host_no_deadline) return -1;
  const u64 now = host_time_ns();
  if (now >= deadline_ns) return 0;
  const u64 ms = (deadline_ns - now + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until `fd` is ready for `events` or the deadline passes. 1 ready (or
// an error or hang-up the next read or write will tell), 0 the deadline passed.
static i32 wait_ready(i32 fd, short events, u64 deadline_ns) {
  for (;;) {
    pollfd p = {fd, events, 0};
    const int timeout = poll_timeout_ms(deadline_ns);
    const int got = poll(&p, 1, timeout);
    if (got > 0) return 1;
    if (got < 0 && errno != EINTR) return 1;
    if (got == 0 && timeout == 0) return 0;
  }
}

// Moves `length` bytes with `step` (read or write of the rest from an offset),
// waiting for `events` between steps until the deadline.
template <typename Step>
static i32 transfer_all(i32 fd, short events, u64 length, u64 deadline_ns, Step step) {
  u64 done = 0;
  while (done < length) {
    if (!wait_ready(fd, events, deadline_ns)) return 0;
    const ssize_t moved = step(done);
    if (moved > 0) {
      done += static_cast<u64>(moved);
      continue;
    }
    if (moved < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return 0;  // end of input (the writer is gone) or a failed call
  }
  return 1;
}

i32 host_fd_read_all(i32 fd, void* data, u64 length, u64 deadline_ns) {
  u8* out = static_cast<u8*>(data);
  return transfer_all(fd, POLLIN, length, deadline_ns, [&](u64 done) { return read(fd, out + done, length - done); });
}

i32 host_fd_write_all(i32 fd, const void* data, u64 length, u64 deadline_ns) {
  const u8* in = static_cast<const u8*>(data);
  return transfer_all(fd, POLLOUT, length, deadline_ns, [&](u64 done) { return write(fd, in + done, length - done); });
}

i32 host_executable_path(char* buffer, u64 size) {
  if (size < 2) return -1;
  const ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
  if (n <= 0 || static_cast<u64>(n) >= size - 1) return -1;
  buffer[n] = 0;
  return static_cast<i32>(n);
}

void host_ignore_sigpipe() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}
