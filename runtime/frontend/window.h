#pragma once
// The game window: its thread, its per-tick step and the requests it hands the main loop.
#include "host/types.h"

// Starts the window thread and waits for it, then the GPU thread.
void window_start(const char* title);
void window_tick();
void window_error_box(const char* text);
// Set by the window (Esc, close) to end the main loop.
extern volatile i32 exit_requested;
