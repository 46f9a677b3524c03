// A voice's wave buffers: taking them from the game, decoding their samples
// (PCM, float, DSP-ADPCM) and moving past their ends; and the voice biquad.
#include <cmath>
#include <cstring>

#include "audio/audren/audren.h"
#include "core/memory.h"

namespace {

constexpr u64 max_wave_buffer_size = 0x8000000;
constexpr i64 adpcm_frame_bytes = 8;
constexpr i64 adpcm_frame_samples = 14;

u32 bytes_per_sample(u32 format) {
  switch (format) {
    case audren_format_pcm8: return 1;
    case audren_format_pcm16: return 2;
    case audren_format_pcm24: return 3;
    default: return 4;
  }
}

// Host bytes of a buffer checked readable when taken and at every quantum.
const u8* wave_bytes(const AudioWaveBufferEntry& e) { return mem_guest_pointer(e.address, e.size); }

}  // namespace

void audren_voice_queue_buffers(AudioVoiceState* state, const AudrenVoiceRecord& record, u32 channels, u32 format,
                                u64 update_counter) {
  const u32 first = record.first_slot >= 0 && record.first_slot < 4 ? static_cast<u32>(record.first_slot) : 0;
  for (u32 i = 0; i < 4; i++) {
    const u32 slot = (first + i) % 4;
    const AudrenWaveBufferSlot& w = record.slots[slot];
    const u64 hash = w.address ^ (w.size * 31) ^ (static_cast<u64>(static_cast<u32>(w.start)) << 32) ^
                     static_cast<u32>(w.end);
    // Taken earlier in this update: the game has not seen it consumed yet.
    const bool taken_this_update = state->slot_seen[slot] && state->slot_stamp[slot] == update_counter &&
                                   state->slot_last_sent[slot] == 0 && state->slot_last_hash[slot] == hash;
    const bool skip = w.address == 0 || w.size == 0 || w.already_sent || state->slot_taken[slot] ||
                      taken_this_update || state->queued == audren_max_wave_buffers;
    if (!skip) {
      const u64 available = format == audren_format_adpcm ? w.size / adpcm_frame_bytes * adpcm_frame_samples
                                                          : w.size / (channels * bytes_per_sample(format));
      if (w.start >= 0 && w.start < w.end && static_cast<u64>(w.end) <= available && w.size <= max_wave_buffer_size &&
          audio_guest_range_readable(w.address, w.size)) {
        AudioWaveBufferEntry& e = state->queue[state->queued++];
        e = {w.address, w.size, w.context_address, w.context_size, w.start, w.end, w.loop, static_cast<u8>(slot)};
        state->slot_taken[slot] = 1;
        state->slot_stamp[slot] = update_counter;
        if (state->queued == 1) audren_adpcm_reset(state, false);
      }
    }
    state->slot_seen[slot] = 1;
    state->slot_last_sent[slot] = w.already_sent;
    state->slot_last_hash[slot] = hash;
  }
}

void audren_voice_release_head(AudioVoiceState* state) {
  if (state->queued == 0) return;
  state->slot_taken[state->queue[0].slot & 3] = 0;
  state->consumed++;
  std::memmove(&state->queue[0], &state->queue[1], (state->queued - 1) * sizeof state->queue[0]);
  state->queued--;
  audren_adpcm_reset(state, false);
}

void audren_adpcm_reset(AudioVoiceState* state, bool full) {
  AudioAdpcmDecoder& d = state->adpcm;
  d.decoded_frame = state->queued ? state->queue[0].start / adpcm_frame_samples - 1 : -1;
  const bool keep = state->saved_history_valid && !full;
  d.history1 = keep ? state->saved_history1 : 0;
  d.history2 = keep ? state->saved_history2 : 0;
  std::memset(d.current, 0, sizeof d.current);
  std::memset(d.previous, 0, sizeof d.previous);
  if (state->queued) {
    const AudioWaveBufferEntry& head = state->queue[0];
    if (head.context_size >= 6 && audio_guest_range_readable(head.context_address, 6)) {
      const u8* ctx = mem_guest_pointer(head.context_address, 6);
      d.history1 = audio_read_s16(ctx + 2);
      d.history2 = audio_read_s16(ctx + 4);
    }
  }
  d.first_history = d.history1;
}

void audren_voice_advance(AudioVoiceState* state, u32 format, const i16* coefficients) {
  while (state->queued) {
    const AudioWaveBufferEntry head = state->queue[0];
    const double len = static_cast<double>(head.end - head.start);
    if (len > state->position + 0.00000001) return;
    if (state->position < len) state->position = len;
    if (head.loop) {
      // A looping buffer plays until the voice stops; it is never released.
      state->position = std::fmod(state->position, len);
      audren_adpcm_reset(state, true);
      return;
    }
    if (format == audren_format_adpcm) {
      // The next buffer's decoder carries on from this one's last samples.
      const float last = audren_adpcm_sample(state, head, head.end - 1, coefficients);
      const i16 h1 = static_cast<i16>(std::nearbyint(last * 32768.0f));
      i16 h2 = state->adpcm.first_history;
      if (head.end - head.start >= 2) {
        h2 = static_cast<i16>(std::nearbyint(audren_adpcm_sample(state, head, head.end - 2, coefficients) * 32768.0f));
      }
      state->saved_history1 = h1;
      state->saved_history2 = h2;
      state->saved_history_valid = 1;
    }
    state->position -= len;
    audren_voice_release_head(state);
  }
}

float audren_voice_sample(AudioVoiceState* state, const AudioWaveBufferEntry& head, i64 index, u32 channel,
                          u32 channels, u32 format, const i16* coefficients) {
  if (index < head.start) index = head.start;
  if (index > head.end - 1) index = head.end - 1;
  if (format == audren_format_adpcm) {
    return channels == 1 ? audren_adpcm_sample(state, head, index, coefficients) : 0.0f;
  }
  const u32 bps = bytes_per_sample(format);
  const u64 element = static_cast<u64>(index) * channels + channel;
  if (element >= head.size / bps) return 0.0f;
  const u8* bytes = wave_bytes(head);
  if (!bytes) return 0.0f;
  const u8* p = bytes + element * bps;
  switch (format) {
    case audren_format_pcm8: return static_cast<float>(static_cast<i8>(p[0])) / 128.0f;
    case audren_format_pcm16: return static_cast<float>(audio_read_s16(p)) / 32768.0f;
    case audren_format_pcm24: {
      const i32 v = static_cast<i32>(static_cast<u32>(p[0]) << 8 | static_cast<u32>(p[1]) << 16 |
                                     static_cast<u32>(p[2]) << 24) >>
                    8;
      return static_cast<float>(v) / 8388608.0f;
    }
    case audren_format_pcm32: return static_cast<float>(audren_load<i32>(p)) / 2147483648.0f;
    case audren_format_float: return audio_finite(audren_load<float>(p));
    default: return 0.0f;
  }
}

float audren_adpcm_sample(AudioVoiceState* state, const AudioWaveBufferEntry& head, i64 index,
                          const i16* coefficients) {
  AudioAdpcmDecoder& d = state->adpcm;
  const i64 frame = index / adpcm_frame_samples;
  const u32 at = static_cast<u32>(index % adpcm_frame_samples);
  // Interpolation looks one sample ahead, so the frame before stays at hand.
  if (d.decoded_frame >= 1 && frame == d.decoded_frame - 1) return d.previous[at] / 32768.0f;
  if (frame < d.decoded_frame) audren_adpcm_reset(state, true);
  const u8* bytes = wave_bytes(head);
  if (!bytes) return 0.0f;
  const i64 frames = static_cast<i64>(head.size / adpcm_frame_bytes);
  while (d.decoded_frame < frame) {
    const i64 n = d.decoded_frame + 1;
    if (n >= frames) return 0.0f;
    const u8* f = bytes + n * adpcm_frame_bytes;
    const u32 predictor = f[0] >> 4;
    const u32 shift = f[0] & 15;
    if (predictor >= 8) return 0.0f;
    const i64 c1 = coefficients[2 * predictor];
    const i64 c2 = coefficients[2 * predictor + 1];
    std::memcpy(d.previous, d.current, sizeof d.current);
    // Samples before the buffer's start are never played, so not decoded.
    const i64 skip = head.start - n * adpcm_frame_samples;
    for (i64 j = skip > 0 ? skip : 0; j < adpcm_frame_samples; j++) {
      const u8 byte = f[1 + j / 2];
      const i32 nibble = static_cast<i32>(static_cast<u32>(j % 2 == 0 ? byte >> 4 : byte & 15) << 28) >> 28;
      i64 v = ((static_cast<i64>(nibble) * (1ll << shift)) * 2048 + c1 * d.history1 + c2 * d.history2 + 1024) >> 11;
      if (v > 32767) v = 32767;
      if (v < -32768) v = -32768;
      d.history2 = d.history1;
      d.history1 = static_cast<i16>(v);
      d.current[j] = static_cast<i16>(v);
    }
    d.decoded_frame = n;
  }
  return d.current[at] / 32768.0f;
}

float audren_biquad(float* h, const float* c, float x) {
  float y = c[4] * h[3] + (c[3] * h[2] + (c[2] * h[1] + (c[0] * x + c[1] * h[0])));
  if (!std::isfinite(y)) {
    h[0] = h[1] = h[2] = h[3] = 0.0f;
    y = 0.0f;
  }
  h[1] = h[0];
  h[0] = x;
  h[3] = h[2];
  h[2] = y;
  return y;
}
