// The log and the fatal stop.
#include "host/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "host/crash.h"
#include "host/format.h"
#include "host/host.h"

thread_local FILE* log_redirect = nullptr;
volatile i32 shutdown_flag = 0;

namespace {

// Static so the lock needs no first-call set-up.
HostLock log_lock = {PTHREAD_MUTEX_INITIALIZER};
FILE* log_file = nullptr;
bool log_origin_set = false;
u64 log_origin_ns = 0;
bool log_at_line_start = true;
char log_dir[1024] = "";
char log_name[256] = "";
std::atomic<ErrorBoxHook> error_box_hook{nullptr};
std::atomic<i32> current_level{log_start_level};
std::atomic<int> log_fd{-1};

// False when the path does not fit.
bool log_path(char (&path)[1400]) {
  const u64 length = host_format(path, sizeof path, "%s%s.log", log_dir, log_name[0] ? log_name : "ambrelune");
  return length + 1 < sizeof path;
}

void log_open() {
  char path[1400];
  if (!log_path(path)) return;
  // Emptied, then only appended to: a late line of a process that restarted
  // this one cannot land over the new log.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  log_file = fdopen(fd, "a");
  if (!log_file) {
    close(fd);
    return;
  }
  log_fd.store(fd, std::memory_order_release);
}

// The crash path: no stdio, no allocation, the lock only tried.
void log_write_from_fault(int level, const char* format, va_list args) {
  char text[2048];
  const u64 length = host_vformat(text, sizeof text, format, args);
  const u64 now = host_time_ns();
  const bool held = host_crash_lock(&log_lock);
  int fd = log_fd.load(std::memory_order_acquire);
  if (fd < 0) {
    char path[1400];
    if (log_path(path)) fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) log_fd.store(fd, std::memory_order_release);
  }
  if (!log_origin_set) {
    log_origin_set = true;
    log_origin_ns = now;
  }
  if (fd >= 0) {
    if (log_at_line_start) {
      char prefix[32];
      const u64 n = host_format(prefix, sizeof prefix, "[%7.2f] ", static_cast<double>(now - log_origin_ns) / 1e9);
      host_write_all(fd, prefix, n);
    }
    host_write_all(fd, text, length);
    log_at_line_start = length > 0 && text[length - 1] == '\n';
  }
  if (level < 2 || log_level() >= 2) host_write_all(2, text, length);
  if (held) host_unlock(&log_lock);
}

bool error_box_allowed() {
  if (getenv("ABL_NO_ERROR_BOX")) return false;
  // Without a display the box could never be answered.
  const char* x11 = getenv("DISPLAY");
  const char* wayland = getenv("WAYLAND_DISPLAY");
  return (x11 && x11[0]) || (wayland && wayland[0]);
}

}  // namespace

void log_set_path(const char* dir, const char* name) {
  host_lock(&log_lock);
  snprintf(log_dir, sizeof(log_dir), "%s", dir ? dir : "");
  snprintf(log_name, sizeof(log_name), "%s", name ? name : "");
  host_unlock(&log_lock);
}

void log_set_level(i32 value) { current_level.store(value, std::memory_order_relaxed); }
i32 log_level() { return current_level.load(std::memory_order_relaxed); }

void log_set_error_box_hook(ErrorBoxHook hook) { error_box_hook.store(hook, std::memory_order_release); }

int log_descriptor() { return log_fd.load(std::memory_order_acquire); }
HostLock* log_lock_for_test() { return &log_lock; }

int log_printf(int level, const char* format, ...) {
  va_list args;
  if (host_on_crash_thread()) {
    va_start(args, format);
    log_write_from_fault(level, format, args);
    va_end(args);
    return 0;
  }
  char text[2048];
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  const size_t length = strlen(text);

  if (FILE* redirect = log_redirect) {
    fwrite(text, 1, length, redirect);
    return 0;
  }

  const u64 now = host_time_ns();
  host_lock(&log_lock);
  if (!log_origin_set) {
    log_origin_set = true;
    log_origin_ns = now;
  }
  if (!log_file) log_open();  // tried again at every message until it opens
  if (log_file) {
    if (log_at_line_start) fprintf(log_file, "[%7.2f] ", static_cast<double>(now - log_origin_ns) / 1e9);
    fwrite(text, 1, length, log_file);
    log_at_line_start = length > 0 && text[length - 1] == '\n';
    fflush(log_file);
  }
  if (level < 2 || log_level() >= 2) fwrite(text, 1, length, stderr);
  host_unlock(&log_lock);
  return 0;
}

void log_error_box(const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  const ErrorBoxHook hook = error_box_hook.load(std::memory_order_acquire);
  if (hook && error_box_allowed()) hook(text);
  log_printf(1, "%s\n", text);
}

void fatal_error(const char* format, ...) {
  char text[4096];
  const bool crashing = host_on_crash_thread();
  va_list args;
  va_start(args, format);
  if (crashing)
    host_vformat(text, sizeof(text), format, args);
  else
    vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  log_printf(0, "FATAL: %s\n", text);
  shutdown_flag = 1;
  const ErrorBoxHook hook = error_box_hook.load(std::memory_order_acquire);
  if (hook && error_box_allowed()) {
    // A crash inside the window system could hang the box: the report's
    // timer ends the process then.
    if (crashing) alarm(120);
    hook(text);
  }
  // After a crash the report saved what the exit handlers would.
  if (crashing) _exit(1);
  host_exit_process(1);
}
