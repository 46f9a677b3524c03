// Stand-ins until the recorder lands: nothing is recorded.
#include "frontend/recorder.h"

void recorder_watchdog() {}
i32 recorder_failed() { return 0; }
