// Stand-ins until audio output and the audio services land.
#include "audio/audio.h"
#include "audio/audout.h"

void audout_pump_frontend() {}

static std::atomic<AudioRecorderHook> recorder_hook{nullptr};

void audio_set_recorder_hook(AudioRecorderHook hook) { recorder_hook.store(hook); }

// The recorder's copy comes first; without an output device the block then
// goes nowhere and the producer keeps its own guest-clock pacing.
void audio_submit(const float* frames, u32 count, u64 time) {
  if (count == 0 || count > audio_quantum_frames) return;
  if (AudioRecorderHook hook = recorder_hook.load()) hook(frames, count, time);
}

std::atomic<i32> audren_behind{0};

// The renderer's event comes with the services; until then only the flag.
void audren_set_behind(i32 flag) { audren_behind.store(flag); }
