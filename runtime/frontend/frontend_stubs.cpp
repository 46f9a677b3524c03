// Stand-ins until the recorder and the keyboard window land.
#include "frontend/keyboard_window.h"
#include "frontend/recorder.h"

// Nothing is recorded.
void recorder_watchdog() {}
i32 recorder_failed() { return 0; }

// Answers as a window that cannot be made: the keyboards give their default text.
i32 keyboard_window_run(const u16*, i32, u16*, i32) { return -1; }
