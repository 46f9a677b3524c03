#pragma once
// Audio output sessions: what start-up, the main loop and the service set-up reach.
#include "host/host.h"

// Guards the audio output session list; the service set-up initialises it.
extern HostLock audio_session_lock;
// The audio renderer's event ticker and the output's timer, started by the
// service set-up on threads of their own.
void audren_event_thread(void* arg);
void audout_timer_thread(void* arg);

// Audio output sessions: the main loop's pump.
void audout_pump_frontend();
