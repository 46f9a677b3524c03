// The device as SDL's audio queue: the worker pushes blocks, SDL's own
// thread plays them (and silence when the queue runs dry).
#include <SDL.h>

#include <cstdio>

#include "audio/output.h"

namespace {

SDL_AudioDeviceID sdl_device = 0;

void copy_text(char* out, u64 size, const char* text) {
  if (size) std::snprintf(out, size, "%s", text ? text : "");
}

// The default device's name where the driver reports one.
void default_device_name(char* out, u64 size) {
  char* name = nullptr;
  SDL_AudioSpec format;
  if (SDL_GetDefaultAudioInfo(&name, &format, 0) == 0 && name) {
    copy_text(out, size, name);
    SDL_free(name);
  } else {
    copy_text(out, size, "default");
  }
}

bool sdl_open(char* name, u64 name_size, char* why, u64 why_size) {
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    copy_text(why, why_size, SDL_GetError());
    return false;
  }
  SDL_AudioSpec want{};
  want.freq = static_cast<int>(audio_sample_rate);
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = audio_quantum_frames;
  want.callback = nullptr;  // the queue
  SDL_AudioSpec have{};
  char device_name[256];
  // No changes allowed: SDL converts when the hardware differs.
  sdl_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (sdl_device) {
    default_device_name(device_name, sizeof device_name);
  } else {
    copy_text(why, why_size, SDL_GetError());
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count && !sdl_device; i++) {
      const char* listed = SDL_GetAudioDeviceName(i, 0);
      if (!listed) continue;
      copy_text(device_name, sizeof device_name, listed);
      sdl_device = SDL_OpenAudioDevice(device_name, 0, &want, &have, 0);
    }
  }
  if (!sdl_device) {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    return false;
  }
  std::snprintf(name, name_size, "SDL %s output, device %s", SDL_GetCurrentAudioDriver(), device_name);
  // A dry queue plays silence at once: three silent blocks give the worker's
  // first writes room.
  static const u8 silence[3 * audio_block_bytes] = {};
  SDL_QueueAudio(sdl_device, silence, sizeof silence);
  SDL_PauseAudioDevice(sdl_device, 0);
  return true;
}

i32 sdl_queued_blocks() {
  if (SDL_GetAudioDeviceStatus(sdl_device) == SDL_AUDIO_STOPPED) return -1;  // removed
  return static_cast<i32>(SDL_GetQueuedAudioSize(sdl_device) / audio_block_bytes);
}

bool sdl_write(const void* pcm, u32 bytes, char* why, u64 why_size) {
  if (SDL_QueueAudio(sdl_device, pcm, bytes) == 0) return true;
  copy_text(why, why_size, SDL_GetError());
  return false;
}

void sdl_close() {
  SDL_ClearQueuedAudio(sdl_device);
  SDL_CloseAudioDevice(sdl_device);
  sdl_device = 0;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

}  // namespace

const AudioSink audio_sdl_sink = {sdl_open, sdl_queued_blocks, sdl_write, sdl_close};
