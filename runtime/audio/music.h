#pragma once
// Background music for one title (program id 0x0100D3A7052C4000): when the
// game reads one of its known music files from a RomFS folder in full, the
// file's Opus packets become the current stream, which the device write
// decodes lazily and adds on the way to the device (never into the
// recorder's copy). The game's first own Opus decode that gives samples ends
// the music for good. For every other title each function does nothing.
//
// The music's lock nests inside audio_device_lock and inside the RomFS lock.
#include "host/host.h"
#include "host/types.h"

inline constexpr u64 audio_music_title = 0x0100D3A7052C4000ull;
inline constexpr u64 audio_music_max_file = 8ull << 20;
inline constexpr u32 audio_music_max_preskip = 5760;
inline constexpr u32 audio_music_max_loop_end = 28'800'000;  // 600 s
inline constexpr u32 audio_music_fade_frames = 960;

extern HostLock audio_music_lock;

// The RomFS reader's hook after a whole-file read in folder mode: the path
// inside the RomFS ("/audio/menu.opus"), the bytes and their count. A known
// name with a valid header replaces the current stream; anything else is
// ignored. The bytes are copied.
void audio_music_queue(const char* path, const u8* bytes, u64 size);
// Adds the stream into count (1 to 240) interleaved stereo frames. 1 when it
// was audible in this block (peak above 0.001).
i32 audio_music_mix(float* frames, u32 count);
// Ends the music for good (the game decodes Opus itself).
void audio_music_disable();

// Whether the file name after "/audio/" is one of the title's music files.
bool audio_music_known_name(const char* name);

// Tests only: no stream, no decoder, not disabled.
void audio_music_reset_for_test();
