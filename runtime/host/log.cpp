// The log and the fatal stop.
#include "host/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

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

void log_open() {
  char path[1400];
  const int length = snprintf(path, sizeof(path), "%s%s.log", log_dir, log_name[0] ? log_name : "ambrelune");
  if (length < 0 || static_cast<u64>(length) >= sizeof(path)) return;
  log_file = fopen(path, "w");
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

int log_printf(int level, const char* format, ...) {
  char text[2048];
  va_list args;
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

void fatal_error(const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  log_printf(0, "FATAL: %s\n", text);
  shutdown_flag = 1;
  const ErrorBoxHook hook = error_box_hook.load(std::memory_order_acquire);
  if (hook && error_box_allowed()) hook(text);
  host_exit_process(1);
}
