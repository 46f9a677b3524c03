#pragma once
// The F1 controls window: five settings rows changed with the keyboard or
// the mouse, and the help page. It runs on the window thread in a nested
// loop; while it is open, game input is off.
#include <atomic>

#include "host/types.h"

extern std::atomic<i32> controls_open;
// Window thread: the selected row (0..4, kept between openings) and the
// renderer chosen in this opening (0 OpenGL, 1 the native Vulkan renderer,
// -1 when the row was not changed).
extern i32 controls_row;
extern i32 renderer_pending;
inline constexpr i32 controls_rows = 5;

// Window thread: runs the controls window and returns when it closes.
void controls_window_open();
// Changes one row's setting by `direction` (-1, +1, or 0 for a reset where a
// row has one), publishes it and saves it through the settings menu path.
void controls_change(i32 row, i32 direction);
// The value text of a row.
void controls_value_text(i32 row, char* buffer, u64 size);
// The row under (x, y) of the controls window, or -1.
i32 controls_row_at(int x, int y);

// Start-up: the program to start again after a renderer change (the
// resolved /proc/self/exe) and the arguments it was started with.
void controls_set_restart_command(const char* executable, char* const* argv);
// Saves, starts the program again with the same command line in the same
// folder and ends this process; on failure logs it, tells the player, and
// returns (the game goes on).
void controls_restart_game();
// Start-up: the renderer's shutdown, run before the restart (null skips it).
void controls_set_shutdown_hook(void (*shutdown)());
