// Stand-in until the keyboard window lands.
#include "frontend/keyboard_window.h"

// Answers as a window that cannot be made: the keyboards give their default text.
i32 keyboard_window_run(const u16*, i32, u16*, i32) { return -1; }
