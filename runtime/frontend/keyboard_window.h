#pragma once
// The on-screen keyboard window: modal for the calling guest thread.
#include "host/types.h"

// Shows `initial` (UTF-16) and answers the count of units typed into `out`
// (at most `max`), or -1 when cancelled or when no window can be made.
i32 keyboard_window_run(const u16* initial, i32 initial_length, u16* out, i32 max);
