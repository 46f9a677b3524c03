// The output ring with its pre-roll, fades and adaptive slowdown, the peak
// limiter, the PCM16 rounding, and the game's PCM16 into stereo float.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio/output.h"
#include "core/memory.h"

AudioOutputRing audio_ring;
// The functions here change the ring without taking this lock, so threads that share the ring must
// hold it around each call.
HostLock audio_ring_lock = {PTHREAD_MUTEX_INITIALIZER};

namespace {

constexpr double slowdown_full_fill = 4800.0;  // 100 ms of backlog plays at full speed
constexpr double rate_min = 0.02;
constexpr double rate_step = 0.0005;
constexpr float fade_step = 1.0f / 240.0f;

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

i32 audio_ring_init(AudioOutputRing* ring, u32 capacity) {
  *ring = AudioOutputRing{};
  ring->rate = 1.0;
  if (capacity == 0) return 0;
  ring->data = static_cast<float*>(std::calloc(static_cast<u64>(capacity) * 2, sizeof(float)));
  if (!ring->data) return 0;
  // Set only once the buffer exists: with a capacity of 0, writes take nothing and reads give
  // silence.
  ring->capacity = capacity;
  return 1;
}

void audio_ring_free(AudioOutputRing* ring) {
  std::free(ring->data);
  *ring = AudioOutputRing{};
}

u32 audio_ring_write(AudioOutputRing* ring, const float* frames, u32 count) {
  if (ring->capacity == 0) return 0;
  const u32 room = ring->capacity - ring->fill;
  const u32 n = count < room ? count : room;
  for (u32 i = 0; i < n; i++) {
    // The sum is made in 64 bits because it can pass 32 before the modulo. With capacity 8,
    // read_index 6 and fill 3, the first new frame lands at 9 % 8 = 1.
    const u32 at = static_cast<u32>((static_cast<u64>(ring->read_index) + ring->fill + i) % ring->capacity);
    ring->data[2 * at] = finite_or_zero(frames[2 * i]);
    ring->data[2 * at + 1] = finite_or_zero(frames[2 * i + 1]);
  }
  ring->fill += n;
  return n;
}

// The ring must hold a frame, or fill would be counted down past zero. The frame moves to
// previous, which is the left end of the interpolation and the frame held when the ring starves.
void audio_ring_pop(AudioOutputRing* ring) {
  ring->previous[0] = ring->data[2 * ring->read_index];
  ring->previous[1] = ring->data[2 * ring->read_index + 1];
  ring->read_index = (ring->read_index + 1) % ring->capacity;
  ring->fill--;
}

void audio_ring_read(AudioOutputRing* ring, float* out, u32 count, i32 slowdown) {
  double target = 1.0;
  if (slowdown) {
    // A backlog of 2400 frames gives 0.5. The fill is sampled once, so the target stays the same
    // for the whole call.
    target = ring->fill / slowdown_full_fill;
    if (target < rate_min) target = rate_min;
    if (target > 1.0) target = 1.0;
  } else {
    ring->rate = 1.0;
  }
  for (u32 i = 0; i < count; i++) {
    float* o = out + 2 * i;
    if (ring->capacity == 0) {
      o[0] = o[1] = 0.0f;
      continue;
    }
    if (!ring->started) {
      ring->preroll_count++;
      // Playback starts at a full pre-roll, or with a smaller backlog once audio_preroll_frames
      // frames have been asked for. An empty ring keeps waiting, as the pop below needs a frame.
      if (ring->fill == 0 || (ring->fill < audio_preroll_frames && ring->preroll_count < audio_preroll_frames)) {
        o[0] = o[1] = 0.0f;
        continue;
      }
      audio_ring_pop(ring);
      ring->started = 1;
      ring->fade_gain = 1.0f;
      ring->rate = target;
    }
    if (ring->fill == 0) {
      // Starved: the last frame fades out and is held.
      o[0] = ring->previous[0] * ring->fade_gain;
      o[1] = ring->previous[1] * ring->fade_gain;
      ring->fade_gain -= fade_step;
      if (ring->fade_gain < 0.0f) ring->fade_gain = 0.0f;
    } else if (ring->fade_gain < 1.0f) {
      // Sound is back: the held frame fades in before the ring moves.
      ring->fade_gain += fade_step;
      if (ring->fade_gain > 1.0f) ring->fade_gain = 1.0f;
      o[0] = ring->previous[0] * ring->fade_gain;
      o[1] = ring->previous[1] * ring->fade_gain;
    } else {
      const float phase = static_cast<float>(ring->phase);
      const float* next = ring->data + 2 * ring->read_index;
      o[0] = ring->previous[0] + (next[0] - ring->previous[0]) * phase;
      o[1] = ring->previous[1] + (next[1] - ring->previous[1]) * phase;
      ring->rate += (target - ring->rate) * rate_step;
      ring->phase += ring->rate;
      // The rate stays at or below 1.0 and the phase was below 1.0, so one pop is enough. At rate
      // 0.5 each ring frame spans two output frames.
      if (ring->phase >= 1.0) {
        ring->phase -= 1.0;
        audio_ring_pop(ring);
      }
    }
  }
}

float audio_limiter_gain(const float* frames, u32 count, float previous) {
  float peak = 0.0f;
  for (u32 i = 0; i < count * 2; i++) {
    if (!std::isfinite(frames[i])) continue;
    const float a = std::fabs(frames[i]);
    if (a > peak) peak = a;
  }
  const float target = peak > 0.95f ? 0.95f / peak : 1.0f;
  // The gap to full gain shrinks by a factor of e per 4800 frames: from 0.5, a block of 480 allows
  // 1 - 0.5 x 0.905 = 0.548. A lower target wins at once, so the gain drops without delay and
  // recovers slowly.
  const float release = 1.0f - (1.0f - previous) * std::exp(-static_cast<float>(count) / 4800.0f);
  return target < release ? target : release;
}

i16 audio_pcm16(float sample, float gain) {
  float v = sample * gain;
  // Tested before the clamp, whose comparisons would let a NaN through to the rounding.
  if (!std::isfinite(v)) return 0;
  if (v > 1.0f) v = 1.0f;
  if (v < -1.0f) v = -1.0f;
  // The output and every producer run in the default float mode, so this
  // rounds to nearest with ties to even.
  return static_cast<i16>(std::lrintf(32767.0f * v));
}

i32 audout_convert_pcm16(u64 address, u32 frames, u32 channels, float volume, float* out) {
  if (frames > audio_quantum_frames || channels < 1 || channels > 6) return 0;
  // From here a failure leaves silence in out; a bad frame or channel count returns before out is
  // touched.
  std::memset(out, 0, static_cast<u64>(frames) * 2 * sizeof(float));
  const u64 bytes = static_cast<u64>(frames) * channels * 2;
  if (!audio_guest_range_readable(address, bytes)) return 0;
  const u8* in = mem_guest_pointer(address, bytes);
  if (!in) return 0;
  if (!std::isfinite(volume)) volume = 0.0f;
  constexpr float inv_scale = 1.0f / 32768.0f;
  constexpr float side = 0.70710677f;
  for (u32 f = 0; f < frames; f++) {
    const u8* p = in + static_cast<u64>(f) * channels * 2;
    float s[6];
    for (u32 c = 0; c < channels; c++) s[c] = audio_read_s16(p + 2 * c) * inv_scale;
    float left = s[0];
    // Mono goes to both sides; with 3 to 5 channels only the first two are heard.
    float right = channels >= 2 ? s[1] : s[0];
    if (channels == 6) {
      // FL FR C LFE BL BR
      left = s[0] + side * (s[2] + s[4]) + 0.5f * s[3];
      right = s[1] + side * (s[2] + s[5]) + 0.5f * s[3];
    }
    out[2 * f] = left * volume;
    out[2 * f + 1] = right * volume;
  }
  return 1;
}
