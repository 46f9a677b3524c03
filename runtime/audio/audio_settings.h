#pragma once
// Audio's settings: the background-music volume. (The output's slowdown is
// the setting `audio_slowdown`.)
#include "host/types.h"

// Background-music volume, 0..1 (0.45 at start); read by the mixer.
extern float audio_music_volume;

// The setter of zev_music_volume: a number from 0 to 1 is taken, anything
// else (including NaN and text that is no number) leaves the volume as it is.
void audio_set_music_volume(const char* value);
