// Stand-in until the recorder lands: nothing is recorded.
#include "frontend/recorder.h"

void recorder_watchdog() {}
