#pragma once
// The video recorder: what the main loop calls.
void recorder_watchdog();
