// A voice's wave buffers: taking them from the game, decoding their samples
// (PCM, float, DSP-ADPCM) and moving past their ends; and the voice biquad.
#include <cmath>
#include <cstring>

#include "audio/audren/audren.h"
#include "audio/audren/internal.h"
#include "host/log.h"
#include "core/memory.h"

namespace {

// Entries larger than 128 MiB are refused when a buffer is queued.
constexpr u64 max_wave_buffer_size = 0x8000000;
// An ADPCM frame is one header byte and seven data bytes; each data byte holds two 4-bit samples,
// hence 14 samples in 8 bytes.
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

// Walks the four slots in ring order from first_slot (2 gives 2, 3, 0, 1) and appends the
// acceptable ones to the queue. slot_taken stays set until audren_voice_release_head clears it, so
// a slot whose record is unchanged in later updates is not queued twice.
void audren_voice_queue_buffers(AudioVoiceState* state, const AudrenVoiceRecord& record, u32 channels, u32 format,
                                u64 update_counter) {
  const u32 first = record.first_slot >= 0 && record.first_slot < 4 ? static_cast<u32>(record.first_slot) : 0;
  for (u32 i = 0; i < 4; i++) {
    const u32 slot = (first + i) % 4;
    const AudrenWaveBufferSlot& w = record.slots[slot];
    // Fingerprint of address, size and sample range, used to tell whether the slot still describes
    // the same buffer. Loop and context are not part of it.
    const u64 hash = w.address ^ (w.size * 31) ^ (static_cast<u64>(static_cast<u32>(w.start)) << 32) ^
                     static_cast<u32>(w.end);
    // Taken earlier in this update: the game has not seen it consumed yet.
    const bool taken_this_update = state->slot_seen[slot] && state->slot_stamp[slot] == update_counter &&
                                   state->slot_last_sent[slot] == 0 && state->slot_last_hash[slot] == hash;
    const bool skip = w.address == 0 || w.size == 0 || w.already_sent || state->slot_taken[slot] ||
                      taken_this_update || state->queued == audren_max_wave_buffers;
    if (!skip) {
      // Samples per channel that the buffer can hold. ADPCM counts whole frames only: 20 bytes are
      // 2 frames, so 28 samples. Otherwise 4096 bytes of stereo PCM16 give 4096 / (2 * 2) = 1024;
      // channels must be at least 1 here because it is a divisor.
      const u64 available = format == audren_format_adpcm ? w.size / adpcm_frame_bytes * adpcm_frame_samples
                                                          : w.size / (channels * bytes_per_sample(format));
      // start < end guarantees a positive length, which audren_voice_advance needs for its fmod
      // and for making progress. A buffer refused here leaves slot_taken clear, so a later call
      // considers it again.
      if (w.start >= 0 && w.start < w.end && static_cast<u64>(w.end) <= available && w.size <= max_wave_buffer_size &&
          audio_guest_range_readable(w.address, w.size)) {
        AudioWaveBufferEntry& e = state->queue[state->queued++];
        e = {w.address, w.size, w.context_address, w.context_size, w.start, w.end, w.loop, static_cast<u8>(slot)};
        state->slot_taken[slot] = 1;
        state->slot_stamp[slot] = update_counter;
        // Only a buffer that lands at the head needs the decoder aimed at it now; those behind it
        // get their reset when the head is released.
        if (state->queued == 1) audren_adpcm_reset(state, false);
      }
    }
    // Recorded for skipped slots too, so that the next call compares against what the slot held
    // this time.
    state->slot_seen[slot] = 1;
    state->slot_last_sent[slot] = w.already_sent;
    state->slot_last_hash[slot] = hash;
  }
}

// Frees the head's slot for refilling, counts it as consumed and moves the rest of the queue down
// by one. Does nothing on an empty queue.
void audren_voice_release_head(AudioVoiceState* state) {
  if (state->queued == 0) return;
  // The slot number has to be read before the memmove overwrites entry 0.
  state->slot_taken[state->queue[0].slot & 3] = 0;
  state->consumed++;
  std::memmove(&state->queue[0], &state->queue[1], (state->queued - 1) * sizeof state->queue[0]);
  state->queued--;
  // Must follow the decrement, so that the reset sees the new head or an empty queue.
  audren_adpcm_reset(state, false);
}

// Puts the decoder just before the head buffer's first frame. The two history samples come from
// the buffer's own context if it is readable, else from the values saved off the previous buffer
// unless full is set, else they are zero.
void audren_adpcm_reset(AudioVoiceState* state, bool full) {
  AudioAdpcmDecoder& d = state->adpcm;
  // decoded_frame is the last frame already decoded. A start of 30 lies in frame 2, so this
  // becomes 1 and decoding begins with frame 2; a start of 0 gives -1.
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
      // The history samples sit at bytes 2 and 4 of the context; the first two bytes are not used.
      d.history1 = audio_read_s16(ctx + 2);
      d.history2 = audio_read_s16(ctx + 4);
    }
  }
  // Decoding overwrites history1, so the starting value is kept for audren_voice_advance, which
  // needs it when a buffer is a single sample long.
  d.first_history = d.history1;
}

// Retires each head buffer that the position has reached the end of and carries the surplus over:
// position 1030.5 in a 1024-sample buffer becomes 6.5 in the next one. One call can release
// several short buffers.
void audren_voice_advance(AudioVoiceState* state, u32 format, const i16* coefficients) {
  while (state->queued) {
    const AudioWaveBufferEntry head = state->queue[0];
    const double len = static_cast<double>(head.end - head.start);
    // Position is a sum of fractional steps, so a tiny shortfall counts as the end. The next line
    // then lifts it to len, which keeps the later subtraction from going below zero.
    if (len > state->position + 0.00000001) return;
    if (state->position < len) state->position = len;
    if (head.loop) {
      // A looping buffer plays until the voice stops; it is never released.
      state->position = std::fmod(state->position, len);
      // A full reset, because the saved history belongs to the buffer played before this one and
      // not to the loop's restart.
      audren_adpcm_reset(state, true);
      return;
    }
    if (format == audren_format_adpcm) {
      // The next buffer's decoder carries on from this one's last samples.
      const float last = audren_adpcm_sample(state, head, head.end - 1, coefficients);
      // Samples come back divided by 32768, so multiplying restores the 16-bit value. This has to
      // happen before the release, whose reset reads the saved history.
      const i16 h1 = static_cast<i16>(std::nearbyint(last * 32768.0f));
      i16 h2 = state->adpcm.first_history;
      if (head.end - head.start >= 2) {
        // Asked for after the last sample on purpose: if the two straddle a frame boundary, as
        // with end 29 (samples 28 and 27), the earlier one is still in the decoder's previous
        // frame and nothing is decoded again.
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

namespace {

// One filter step. h[0] and h[1] are the last two inputs, h[2] and h[3] the last two outputs; c[0]
// to c[2] weigh inputs and c[3], c[4] outputs. The feedback terms are added, so their sign must
// already be in the coefficients.
[[gnu::always_inline]] inline float biquad_step(float* h, const float* c, float x) {
  float y = c[4] * h[3] + (c[3] * h[2] + (c[2] * h[1] + (c[0] * x + c[1] * h[0])));
  // A non-finite output left in the history would feed back into later samples, so the state is
  // cleared and the step yields silence.
  if (!std::isfinite(y)) {
    h[0] = h[1] = h[2] = h[3] = 0.0f;
    y = 0.0f;
  }
  // The older entries move first; storing x or y earlier would lose the values being shifted.
  h[1] = h[0];
  h[0] = x;
  h[3] = h[2];
  h[2] = y;
  return y;
}

// The render loop's fetch, kept inline; the decoded frame and the one before
// it are answered without a call.
[[gnu::always_inline]] inline float fetch_sample(AudioVoiceState* state, const AudioWaveBufferEntry& head, i64 index,
                                                u32 channel, u32 channels, u32 format, const i16* coefficients) {
  // Clamping lets the caller ask for index + 1 on the last sample: it gets that sample again
  // instead of a read past the range.
  if (index < head.start) index = head.start;
  if (index > head.end - 1) index = head.end - 1;
  if (format == audren_format_adpcm) {
    if (channels != 1) return 0.0f;
    const AudioAdpcmDecoder& d = state->adpcm;
    const i64 frame = index / adpcm_frame_samples;
    if (frame == d.decoded_frame) return d.current[index % adpcm_frame_samples] / 32768.0f;
    return audren_adpcm_sample(state, head, index, coefficients);
  }
  const u32 bps = bytes_per_sample(format);
  // Channels are interleaved: sample 10 of channel 1 in stereo is element 21, at byte 42 for
  // PCM16.
  const u64 element = static_cast<u64>(index) * channels + channel;
  // Checks against the size under the format passed now, which need not be the one the buffer was
  // queued with.
  if (element >= head.size / bps) return 0.0f;
  const u8* bytes = wave_bytes(head);
  if (!bytes) return 0.0f;
  const u8* p = bytes + element * bps;
  switch (format) {
    case audren_format_pcm8: return static_cast<float>(static_cast<i8>(p[0])) / 128.0f;
    case audren_format_pcm16: return static_cast<float>(audio_read_s16(p)) / 32768.0f;
    case audren_format_pcm24: {
      // The three bytes fill the top of a 32-bit word, and the arithmetic shift down by 8 spreads
      // the sign: FF FF FF becomes -1.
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

}  // namespace

float audren_voice_sample(AudioVoiceState* state, const AudioWaveBufferEntry& head, i64 index, u32 channel,
                          u32 channels, u32 format, const i16* coefficients) {
  return fetch_sample(state, head, index, channel, channels, format, coefficients);
}

// Each sample depends on the two before it, so frames are decoded in order up to the wanted one
// and only the current and previous frames are kept. head must be the queue's first entry, because
// a rewind resets the decoder from state->queue[0].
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
    // There are eight coefficient pairs, so a larger index would read past the 16 values.
    // decoded_frame does not move, so later requests for this frame stop here too.
    if (predictor >= 8) return 0.0f;
    const i64 c1 = coefficients[2 * predictor];
    const i64 c2 = coefficients[2 * predictor + 1];
    std::memcpy(d.previous, d.current, sizeof d.current);
    // Samples before the buffer's start are never played, so not decoded.
    const i64 skip = head.start - n * adpcm_frame_samples;
    for (i64 j = skip > 0 ? skip : 0; j < adpcm_frame_samples; j++) {
      const u8 byte = f[1 + j / 2];
      // The high half of the byte comes first. Shifting the nibble to the top and back extends its
      // sign, so 15 becomes -1 and 8 becomes -8.
      const i32 nibble = static_cast<i32>(static_cast<u32>(j % 2 == 0 ? byte >> 4 : byte & 15) << 28) >> 28;
      // Coefficients have 11 fractional bits and 1024 rounds. Nibble 3 with shift 4 is 48; with c1
      // 2048, c2 0 and history1 100 the result is 304128 >> 11 = 148. The sum can exceed 32 bits,
      // so it is done in 64.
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

float audren_biquad(float* h, const float* c, float x) { return biquad_step(h, c, x); }

namespace {

constexpr u32 frames = audio_quantum_frames;

void log_voice_start(const AudioVoiceState* v, const AudrenVoiceRecord& rec, u32 channels, u32 rate, float volume,
                     i32 destination, const i16* coefficients, bool table_readable) {
  const AudioWaveBufferEntry& head = v->queue[0];
  log_printf(1, "audio: voice %u start fmt=%u channels=%u rate=%u volume=%.3f queued=%u samples=%d..%d bytes=%llu mix=%d\n",
             rec.id, rec.sample_format, channels, rate, volume, v->queued, head.start, head.end,
             static_cast<unsigned long long>(head.size), destination);
  if (rec.sample_format != audren_format_adpcm) return;
  u8 first[8] = {};
  if (const u8* bytes = mem_guest_pointer(head.address, head.size)) std::memcpy(first, bytes, head.size < 8 ? head.size : 8);
  log_printf(1,
             "audio: ADPCM params=%llu readable=%d co=%d,%d,%d,%d first=%02x%02x%02x%02x%02x%02x%02x%02x "
             "reserved159=%u\n",
             static_cast<unsigned long long>(rec.adpcm_table_size), table_readable ? 1 : 0, coefficients[0],
             coefficients[1], coefficients[2], coefficients[3], first[0], first[1], first[2], first[3], first[4],
             first[5], first[6], first[7], rec.unused5[1]);
}

}  // namespace

// Renders one quantum: settles rate, pitch, gains and filters, fills the per-channel scratch from
// the queue, then adds it to a mix or straight to the stereo block. The scratch and gain tables
// have six rows, so channels must not exceed 6.
void audren_voice_render(AudioVoiceState* v, const AudrenVoiceRecord& rec, u32 channels, u32 format,
                         const AudrenVoiceRoute& route) {
  AudrenLogLimits& limits = audren_log_limits;
  u32 rate = rec.sample_rate;
  if (rate == 0 || rate > 192000) rate = 48000;
  float pitch = rec.pitch;
  // Written as a negated comparison so that NaN also falls back to 1.
  if (!(pitch > 0.0f) || pitch > 8.0f || !std::isfinite(pitch)) pitch = 1.0f;
  float volume = audren_volume(rec.volume);
  // Source samples used per output frame at 48 kHz: a rate of 24000 at pitch 1 gives 0.5, so every
  // other frame falls halfway between two samples.
  const double step = static_cast<double>(rate) * static_cast<double>(pitch) / 48000.0;

  i16 coefficients[16] = {};
  bool table_readable = false;
  // The table is eight pairs of 16-bit coefficients. Without it they stay zero and a sample is
  // just its scaled nibble, with no prediction.
  if (format == audren_format_adpcm && rec.adpcm_table_size >= 32 &&
      audio_guest_range_readable(rec.adpcm_table_address, 32)) {
    table_readable = true;
    const u8* table = mem_guest_pointer(rec.adpcm_table_address, 32);
    for (u32 k = 0; k < 16; k++) coefficients[k] = audio_read_s16(table + 2 * k);
  }
  if (format < audren_format_pcm8 || format > audren_format_adpcm || (format == audren_format_adpcm && channels > 1)) {
    // Kept silent but advanced, so the game sees its buffers finish on time.
    if (!v->format_logged) {
      v->format_logged = 1;
      if (limits.unsupported_lines.fetch_add(1) < 8) {
        log_printf(0, "audio: unsupported voice format %u, channels %u (timing preserved)\n", format, channels);
      }
    }
    volume = 0.0f;
  }

  const i32 destination = route.mix_index;
  float gain[6][audren_mix_buffers] = {};
  const bool mono = channels == 1;
  if (destination >= 0) {
    const u32 dest_buffers = route.mix_buffers;
    for (u32 c = 0; c < channels; c++) {
      const u32 id = rec.channel_resource_ids[c];
      const u8* res =
          id < route.resource_count ? route.resources + static_cast<u64>(id) * sizeof(AudrenChannelResource) : nullptr;
      if (res && audren_load<u8>(res + offsetof(AudrenChannelResource, in_use))) {
        const auto r = audren_load<AudrenChannelResource>(res);
        for (u32 n = 0; n < audren_mix_buffers; n++) gain[c][n] = audio_finite(r.volumes[n]);
      } else {
        // Default routing when the channel has no resource in use: channel c goes to buffer c, or
        // to buffer 0 if the mix is too small, so in a two-buffer mix channels 2 to 5 land in
        // buffer 0. Mono goes equally to the first two buffers.
        gain[c][c < dest_buffers ? c : 0] = mono ? audren_inv_sqrt2 : 1.0f;
        if (mono && dest_buffers > 1) gain[c][1] = audren_inv_sqrt2;
      }
    }
  }

  bool filter_on[2];
  float filter[2][5];
  for (u32 f = 0; f < 2; f++) {
    filter_on[f] = rec.biquads[f].enable != 0;
    // Fixed point with 14 fractional bits: 16384 becomes 1.0.
    for (u32 k = 0; k < 5; k++) filter[f][k] = static_cast<float>(rec.biquads[f].coefficients[k]) / 16384.0f;
    // A filter that is off forgets its past, so enabling it later does not start from stale
    // samples.
    if (!filter_on[f]) std::memset(v->biquad_history[f], 0, sizeof v->biquad_history[f]);
  }

  const bool log_start = !v->start_logged && limits.start_lines.load() < 128;
  if (log_start) {
    v->start_logged = 1;
    limits.start_lines.fetch_add(1);
    log_voice_start(v, rec, channels, rate, volume, destination, coefficients, table_readable);
  }

  float voice[6][frames];
  float source_peak = 0.0f;
  float filtered_peak = 0.0f;
  u32 produced = 0;
  for (u32 t = 0; t < frames; t++) {
    // Most frames stay inside the head buffer.
    if (!v->queued || static_cast<double>(v->queue[0].end - v->queue[0].start) <= v->position + 0.00000001) {
      audren_voice_advance(v, format, coefficients);
    }
    // Once the queue runs dry the rest of the quantum gets nothing from this voice; produced tells
    // the mixing loops where to stop.
    if (!v->queued) break;
    const AudioWaveBufferEntry head = v->queue[0];
    const double whole = std::floor(v->position);
    const i64 index = head.start + static_cast<i64>(whole);
    const float frac = static_cast<float>(v->position - whole);
    for (u32 c = 0; c < channels; c++) {
      float s = fetch_sample(v, head, index, c, channels, format, coefficients);
      // At position 10.25 the result is sample 10 plus a quarter of the step to sample 11. On
      // whole positions the second fetch is skipped.
      if (frac > 0.0f) {
        const float s2 = fetch_sample(v, head, index + 1, c, channels, format, coefficients);
        s = s + (s2 - s) * frac;
      }
      audren_raise_peak(&source_peak, s);
      // The filters run in series, each with its own history per channel.
      for (u32 f = 0; f < 2; f++) {
        if (filter_on[f]) s = biquad_step(v->biquad_history[f][c], filter[f], s);
      }
      audren_raise_peak(&filtered_peak, s);
      voice[c][t] = s * volume;
    }
    produced = t + 1;
    v->position += step;
    v->played_fraction += step;
    // played_samples counts whole source samples and the remainder is carried: steps of 0.5 add 0,
    // then 1. The small bias keeps rounding error from delaying a count.
    const u64 whole_samples = static_cast<u64>(v->played_fraction + 0.000000001);
    v->played_samples += whole_samples;
    v->played_fraction -= static_cast<double>(whole_samples);
  }
  // A buffer that ended exactly with the last frame is released now rather than at the next
  // quantum.
  audren_voice_advance(v, format, coefficients);

  float route_peak = destination >= 0 ? 0.0f : 1.0f;
  if (destination >= 0) {
    for (u32 c = 0; c < channels; c++) {
      for (u32 n = 0; n < audren_mix_buffers; n++) {
        const float g = gain[c][n];
        if (g == 0.0f) continue;
        audren_raise_peak(&route_peak, g);
        // Mix buffers lie one after another, frames samples each, while route.block is interleaved
        // stereo.
        float* to = route.mix + n * frames;
        for (u32 t = 0; t < produced; t++) to[t] += voice[c][t] * g;
      }
    }
  } else if (mono) {
    for (u32 t = 0; t < produced; t++) {
      route.block[2 * t] += audren_inv_sqrt2 * voice[0][t];
      route.block[2 * t + 1] += audren_inv_sqrt2 * voice[0][t];
    }
  } else {
    for (u32 c = 0; c < channels; c++) {
      // Without a mix, channels 1 and 5 go to the right side and the others to the left.
      const u32 side = c == 1 || c == 5 ? 1 : 0;
      for (u32 t = 0; t < produced; t++) route.block[2 * t + side] += voice[c][t];
    }
  }

  if (!v->signal_logged && source_peak > 0.00001f && limits.signal_lines.load() < 128) {
    v->signal_logged = 1;
    limits.signal_lines.fetch_add(1);
    log_printf(1, "audio: voice %u signal source=%.5f filtered=%.5f volume=%.4f route_peak=%.4f played=%llu mix=%d\n",
               rec.id, source_peak, filtered_peak, volume, route_peak,
               static_cast<unsigned long long>(v->played_samples), destination);
  }
}

