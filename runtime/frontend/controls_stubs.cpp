// Stand-in until the controls window lands: F1 opens nothing.
#include "frontend/controls.h"

std::atomic<i32> controls_open{0};

void controls_window_open() {}
