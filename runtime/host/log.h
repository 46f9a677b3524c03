#pragma once
// The log: "<exe_dir><exe_name>.log", opened (truncated) by the first message,
// every line prefixed with the seconds since that message. Levels: 0 errors
// and warnings, 1 information, 2 detail (callers send level 2 only when
// log_level() is 2 or more).
#include <cstdio>

#include "host/host.h"
#include "host/types.h"

#define ABL_PRINTF(fmt_index, args_index) __attribute__((format(printf, fmt_index, args_index)))

// Always returns 0. Text longer than 2047 characters is cut. On a thread in
// a fault handler (host_on_crash_thread) the text is formatted by the
// runtime's own formatter and written with write(2), past log_redirect, and
// the log's lock is only tried.
int log_printf(int level, const char* format, ...) ABL_PRINTF(2, 3);

// Formats into 4096 bytes, logs "FATAL: %s\n", sets `shutdown_flag`, shows the
// error box (when one can be shown), runs the exit handlers and ends the
// process with code 1. On a thread in a fault handler it ends with _exit(1)
// after the box (given at most 120 s), running no exit handler.
[[noreturn]] void fatal_error(const char* format, ...) ABL_PRINTF(1, 2);

// A warning the player must see, after which the process goes on: formats
// into 4096 bytes, shows the error box (when one can be shown, as for
// fatal_error) and logs the text at level 1 followed by a line feed.
void log_error_box(const char* format, ...) ABL_PRINTF(1, 2);

// The detail the log keeps: log_start_level at start, the setting `log` sets
// it. Any thread may read it while the settings reload changes it.
inline constexpr i32 log_start_level = 1;
void log_set_level(i32 level);
i32 log_level();

// The log file's descriptor once it is open, else -1.
int log_descriptor();
// The lock of the log file and standard error (tests of the crash path).
HostLock* log_lock_for_test();

// While set, the calling thread's messages go into this file unchanged.
extern thread_local FILE* log_redirect;

// Set by fatal_error and the crash handlers.
extern volatile i32 shutdown_flag;

// Where the log goes: the directory (with its trailing separator) and base
// name; an empty name gives "ambrelune". Set by start-up before the first message.
void log_set_path(const char* dir, const char* name);

// The error box belongs to the window; the window fills this hook at start-up.
// Without it, or without a display (neither DISPLAY nor WAYLAND_DISPLAY), or
// with ABL_NO_ERROR_BOX in the environment, no box is shown. The hook returns
// quietly when its display cannot be opened after all.
using ErrorBoxHook = void (*)(const char* text);
void log_set_error_box_hook(ErrorBoxHook hook);
