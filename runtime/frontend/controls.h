#pragma once
// The F1 controls window. While it is open, game input is off.
#include <atomic>

#include "host/types.h"

extern std::atomic<i32> controls_open;
// Window thread: runs the controls window and returns when it closes.
void controls_window_open();
