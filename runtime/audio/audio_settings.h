#pragma once
// Audio's settings: the background-music volume and the output's slowdown.
#include "core/types.h"

// Background-music volume, 0..1 (0.45 at start); read by the mixer.
extern float audio_music_volume;
// 1: the output ring slows live audio when it runs dry; read by the output worker.
extern i32 audio_slowdown;

// The setter of zev_music_volume: a number from 0 to 1 is taken, anything
// else (including NaN and text that is no number) leaves the volume as it is.
void audio_set_music_volume(const char* value);
