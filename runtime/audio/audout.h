#pragma once
// Audio output sessions: the main loop's pump.
void audout_pump_frontend();
