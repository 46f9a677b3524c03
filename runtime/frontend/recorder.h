#pragma once
// The video recorder: what the main loop and the renderer call.
#include "host/types.h"

void recorder_watchdog();
// 1 once the encoder stopped because of a failure.
i32 recorder_failed();
