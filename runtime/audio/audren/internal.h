#pragma once
// What the renderer's own files share: the limits on repeated diagnostic
// lines, a few helpers and one voice's way into its mix.
#include <atomic>
#include <cmath>

#include "audio/audren/audren.h"
#include "host/types.h"

inline constexpr float audren_inv_sqrt2 = 0.70710677f;

// Process-wide limits on repeated diagnostic lines.
struct AudrenLogLimits {
  std::atomic<i32> strides_logged{0};     // once
  std::atomic<i32> counts_logged{0};      // once
  std::atomic<i32> unsupported_lines{0};  // 8
  std::atomic<i32> start_lines{0};        // 128
  std::atomic<i32> signal_lines{0};       // 128
  std::atomic<i32> unmapped_lines{0};     // 8
};
extern AudrenLogLimits audren_log_limits;

// A game's volume: NaN and infinities are 0, the rest within 0 to 16.
inline float audren_volume(float v) {
  v = audio_finite(v);
  return v < 0.0f ? 0.0f : v > 16.0f ? 16.0f : v;
}

// Not std::fmax: its NaN rules keep it out of line, and peaks are only shown.
inline void audren_raise_peak(float* peak, float v) {
  const float a = std::fabs(v);
  if (a > *peak) *peak = a;
}

// Where one voice's quantum goes.
struct AudrenVoiceRoute {
  i32 mix_index;        // the destination mix record; -1: straight into the block
  float* mix;           // its 24 buffers of 240 samples
  u32 mix_buffers;      // its buffer count
  const u8* resources;  // the update's voice channel resources
  u64 resource_count;
  float* block;  // 240 stereo frames
};

// Decodes, resamples, filters and routes one playing voice for this quantum.
void audren_voice_render(AudioVoiceState* v, const AudrenVoiceRecord& rec, u32 channels, u32 format,
                         const AudrenVoiceRoute& route);
