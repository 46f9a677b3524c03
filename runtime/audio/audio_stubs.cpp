// Stand-ins until the audio services land.
#include "audio/audio.h"
#include "audio/audout.h"

HostLock audio_session_lock;

// Nothing to tick yet: the threads end at once.
void audren_event_thread(void*) {}
void audout_timer_thread(void*) {}
void audout_pump_frontend() {}

std::atomic<i32> audren_behind{0};

// The renderer's event comes with the services; until then only the flag.
void audren_set_behind(i32 flag) { audren_behind.store(flag); }
