#include "audio/audio_settings.h"

#include <cstdlib>

#include "core/settings.h"

float audio_music_volume = 0.45f;

void audio_set_music_volume(const char* value) {
  if (!value) return;
  char* end = nullptr;
  double v = std::strtod(value, &end);
  // Written so that NaN fails the range test.
  if (end == value || !(v >= 0.0 && v <= 1.0)) return;
  setting_publish(audio_music_volume, static_cast<float>(v));
}
