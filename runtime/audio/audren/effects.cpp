// A mix's effects, in processing order, in place on its buffers: the buffer
// mixer, the auxiliary send and return through the game's rings, and the
// biquad filter. Other kinds leave the sound as it is.
#include <cmath>
#include <cstring>

#include "audio/audren/audren.h"
#include "host/log.h"
#include "core/memory.h"

namespace {

constexpr u32 frames = audio_quantum_frames;
// Counted in samples of 4 bytes, so a ring holds 64 MiB at most.
constexpr u64 max_ring_length = 0x1000000;

// Adds each input, scaled, onto its output. A pair whose input and output are the same buffer at
// volume 0.5 leaves it at 1.5 times its level.
void buffer_mixer(AudioEffectState* e, float* buffers, u32 buffer_count) {
  const auto p = audren_load<AudrenBufferMixerParameters>(e->record.parameters);
  if (!e->record.enabled || p.count > audren_mix_buffers) return;
  // In place and in order: a later pair sees what an earlier one added.
  for (u32 i = 0; i < p.count; i++) {
    // An index outside the mix drops this pair only; the others still run.
    if (p.inputs[i] >= buffer_count || p.outputs[i] >= buffer_count) continue;
    const float volume = audio_finite(p.volumes[i]);
    const float* from = buffers + p.inputs[i] * frames;
    float* to = buffers + p.outputs[i] * frames;
    for (u32 t = 0; t < frames; t++) to[t] += from[t] * volume;
  }
}

// A disabled filter still copies its inputs to its outputs, so the routing stays the same.
void biquad_filter(AudioEffectState* e, float* buffers, u32 buffer_count) {
  const auto p = audren_load<AudrenBiquadEffectParameters>(e->record.parameters);
  const u32 channels = p.channel_count;
  if (channels < 1 || channels > 6) return;
  float c[5];
  // The coefficients are fixed point with 16384 as 1.0, so 8192 becomes 0.5.
  for (u32 k = 0; k < 5; k++) c[k] = static_cast<float>(p.coefficients[k]) / 16384.0f;
  // Every input is read before any output is written: they may overlap.
  float copy[6][frames];
  for (u32 j = 0; j < channels; j++) {
    if (p.inputs[j] < buffer_count) {
      std::memcpy(copy[j], buffers + p.inputs[j] * frames, sizeof copy[j]);
    } else {
      // A missing input counts as silence, and the filter's history can still sound in the output.
      std::memset(copy[j], 0, sizeof copy[j]);
    }
  }
  for (u32 l = 0; l < channels; l++) {
    if (p.outputs[l] >= buffer_count) continue;
    float* to = buffers + p.outputs[l] * frames;
    for (u32 t = 0; t < frames; t++) {
      // History is kept by the channel's place in the list, not by buffer index, and does not move
      // while the filter is disabled.
      to[t] = e->record.enabled ? audren_biquad(e->history[l], c, copy[l][t]) : copy[l][t];
    }
  }
}

// 1.0 becomes 32768, so the 32-bit sample has headroom: 2.0 is stored as 65536. The limits are
// tested in double, which holds them exactly, because converting a value out of range to i32 is
// undefined.
i32 to_ring_sample(float v) {
  const double d = static_cast<double>(v) * 32768.0;
  if (!std::isfinite(d)) return 0;
  if (d >= 2147483647.0) return 2147483647;
  if (d <= -2147483648.0) return -2147483647 - 1;
  return static_cast<i32>(d);
}

}  // namespace

// Writes the inputs to the send ring and replaces the outputs with what the return ring holds. The
// inputs are copied first, since an output may be the same buffer as a later input.
void audren_aux_effect(AudioEffectState* e, float* buffers, u32 buffer_count) {
  const auto p = audren_load<AudrenAuxParameters>(e->record.parameters);
  const u32 channels = p.channel_count;
  const u64 n = p.ring_length;
  if (channels == 0 || channels > audren_mix_buffers) return;
  float in[audren_mix_buffers][frames];
  for (u32 i = 0; i < channels; i++) {
    if (p.inputs[i] < buffer_count) {
      std::memcpy(in[i], buffers + p.inputs[i] * frames, sizeof in[i]);
    } else {
      std::memset(in[i], 0, sizeof in[i]);
    }
  }
  const u64 block_size = n * 4 + sizeof(AudrenAuxRingBlock);
  // The ring must hold one quantum of every channel, 480 samples for two, so that a quantum never
  // overwrites itself. The mapping is checked before the host pointers are taken.
  const bool usable = n >= static_cast<u64>(channels) * frames && n <= max_ring_length &&
                      audio_guest_range_mapped(p.send_address, block_size, audio_perm_rw) &&
                      audio_guest_range_mapped(p.return_address, block_size, audio_perm_rw);
  u8* send = usable ? mem_guest_pointer(p.send_address, block_size) : nullptr;
  u8* ret = usable ? mem_guest_pointer(p.return_address, block_size) : nullptr;
  constexpr u64 offsets_at = offsetof(AudrenAuxRingBlock, read_offset);
  if (!e->record.enabled) {
    if (send && ret) {
      std::memset(send + offsets_at, 0, 12);
      std::memset(ret + offsets_at, 0, 12);
    }
    for (u32 i = 0; i < channels; i++) {
      // Disabled, the effect passes each input straight to its output, even when the rings are
      // unusable.
      if (p.outputs[i] < buffer_count) std::memcpy(buffers + p.outputs[i] * frames, in[i], sizeof in[i]);
    }
    return;
  }
  if (!send || !ret) {
    // One flag serves all three messages of this function, so the first one logged silences the
    // others.
    if (!e->message_logged) {
      e->message_logged = 1;
      log_printf(0, "audio: auxiliary ring unavailable; preserving dry signal (channels=%u samples=%u)\n", channels,
                 p.ring_length);
    }
    return;
  }
  // While the effect is enabled this side moves only the send ring's write offset and the return
  // ring's read offset. Both count samples, not bytes.
  const u32 w = audren_load<u32>(send + offsetof(AudrenAuxRingBlock, write_offset));
  const u32 r = audren_load<u32>(ret + offsetof(AudrenAuxRingBlock, read_offset));
  if (w >= n || r >= n) {
    if (!e->message_logged) {
      e->message_logged = 1;
      log_printf(0, "audio: auxiliary ring offset outside storage\n");
    }
    return;
  }
  u8* send_ring = send + sizeof(AudrenAuxRingBlock);
  const u8* return_ring = ret + sizeof(AudrenAuxRingBlock);
  for (u32 i = 0; i < channels; i++) {
    float* out = p.outputs[i] < buffer_count ? buffers + p.outputs[i] * frames : nullptr;
    for (u32 t = 0; t < frames; t++) {
      // Channels lie one after another and are not interleaved: sample 5 of channel 1 is at 245.
      const u64 at = i * frames + t;
      // The wrap is done in samples and then scaled to bytes: with n = 1000, w = 900 and at = 245,
      // the sample is 145 and the byte offset 580.
      audren_store<i32>(send_ring + (w + at) % n * 4, to_ring_sample(in[i][t]));
      if (out) out[t] = static_cast<float>(audren_load<i32>(return_ring + (r + at) % n * 4)) / 32768.0f;
    }
  }
  // The offsets move once, after the loop, because every position above counts from their old
  // values. They pass over channels without a valid output too. With n = 1000, two channels take w
  // from 900 to 380.
  const u64 moved = static_cast<u64>(channels) * frames;
  audren_store<u32>(send + offsetof(AudrenAuxRingBlock, write_offset), static_cast<u32>((w + moved) % n));
  audren_store<u32>(ret + offsetof(AudrenAuxRingBlock, read_offset), static_cast<u32>((r + moved) % n));
  if (!e->message_logged) {
    e->message_logged = 1;
    log_printf(1, "audio: auxiliary guest DSP exchange active (%u channels, %u samples)\n", channels, p.ring_length);
  }
}

// mix_index finds the buffers, while mix_id picks the effects. Index 2 starts 2 x 24 x 240 = 11520
// floats in.
void audren_apply_effects(AudioMixerState* state, u32 mix_index, u32 mix_id, u32 buffer_count) {
  if (!state->mix_buffers) return;
  float* buffers = state->mix_buffers + static_cast<u64>(mix_index) * audren_mix_buffers * frames;
  for (u32 i = 0; i < state->effect_count; i++) {
    AudioEffectState* e = state->effect_order[i];
    // The ordered list covers all mixes, so skipping the others keeps this mix's effects in
    // processing order.
    if (e->record.mix_id != mix_id) continue;
    switch (e->record.type) {
      case audren_effect_buffer_mixer: buffer_mixer(e, buffers, buffer_count); break;
      case audren_effect_aux: audren_aux_effect(e, buffers, buffer_count); break;
      case audren_effect_biquad: biquad_filter(e, buffers, buffer_count); break;
      default: break;  // no DSP for this kind: the sound passes unchanged
    }
  }
}
