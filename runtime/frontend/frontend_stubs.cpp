// Stand-ins until the frontend lands: headless, no window, no input.
#include "frontend/input.h"
#include "frontend/recorder.h"
#include "frontend/window.h"

volatile i32 exit_requested = 0;

void window_start(const char*) {}
void window_tick() {}
void window_error_box(const char*) {}
void input_poll() {}
void recorder_watchdog() {}
