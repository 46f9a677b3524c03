// The recorder's arithmetic: the stream's bitrate, where a sound block goes,
// the limiter, the 16-bit conversion and the WAV header.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "frontend/recorder/recorder.h"

// At 1280x720 and 60 fps the product is 6,635,520, so the floor of 8,000,000 applies; 1920x1080 at
// 60 gives 14,929,920 and passes unchanged. Working in double keeps the product clear of i32
// overflow.
i64 recorder_bitrate(i32 width, i32 height, i32 fps) {
  const double bits = static_cast<double>(width) * height * fps * 0.12;
  return static_cast<i64>(std::clamp(bits, 8'000'000.0, 40'000'000.0));
}

u64 recorder_audio_position(u64 elapsed_ns, u32 frames, u64 next) {
  // Split so the product cannot overflow for any elapsed time.
  const u64 p = elapsed_ns / 1'000'000'000 * recorder_rate + elapsed_ns % 1'000'000'000 * recorder_rate / 1'000'000'000;
  // 480 frames are 10 ms at 48 kHz. The first test keeps the unsigned difference from wrapping for
  // the earliest blocks.
  if (frames < p && next + 480 < p - frames) return p - frames;
  return next;
}

float recorder_limiter_gain(const float* samples, u32 frames, float gain) {
  float peak = 0;
  for (u32 i = 0; i < frames * 2; i++)
    if (std::isfinite(samples[i])) peak = std::max(peak, std::fabs(samples[i]));
  const double target = peak > 0.95f ? 0.95 / peak : 1.0;
  // The distance to 1 shrinks by exp(-frames / 4800): from 0.5, a block of 240 frames recovers to
  // about 0.524.
  const double release = 1.0 - (1.0 - gain) * std::exp(-static_cast<double>(frames) / 4800.0);
  return static_cast<float>(std::min(target, release));
}

i16 recorder_sample_to_i16(float x) {
  if (!std::isfinite(x)) return 0;
  // The range is symmetric: -1 gives -32767, so -32768 never appears.
  return static_cast<i16>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
}

void recorder_wav_header(u64 frames, u8 (&out)[recorder_wav_header_size]) {
  const auto put32 = [&](u32 at, u32 v) {
    for (u32 i = 0; i < 4; i++) out[at + i] = static_cast<u8>(v >> (8 * i));
  };
  const auto put16 = [&](u32 at, u16 v) {
    out[at] = static_cast<u8>(v);
    out[at + 1] = static_cast<u8>(v >> 8);
  };
  // Limited before the cast, so the size cannot wrap in 32 bits.
  const u32 data = static_cast<u32>(std::min(frames, recorder_wav_max_frames) * 4);
  std::memcpy(out, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36.
  put32(4, 36 + data);
  std::memcpy(out + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);  // PCM
  put16(22, 2);
  put32(24, recorder_rate);
  put32(28, recorder_rate * 4);
  put16(32, 4);
  put16(34, 16);
  std::memcpy(out + 36, "data", 4);
  put32(40, data);
}
