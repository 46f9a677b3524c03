// One quantum: voices into the mixes (or straight to the block), the mixes
// folded into each other in dependency order, the final mix down-mixed
// through the first device sink, and the diagnostic lines.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "audio/audren/audren.h"
#include "audio/audren/internal.h"
#include "host/log.h"
#include "core/memory.h"

namespace {

// Mixes one quantum of 240 stereo frames from the guest's voice, mix and sink records. audren_mix
// clears the block, builds a MixTable and zeroes the mix buffers. mix_voices then renders each
// playing voice into its mix, or straight into the block when its destination has no usable
// record. mix_in_order applies effects and adds each mix into its destination, and down_mix adds
// the final mix to the block as stereo. The order matters because the stages accumulate into
// shared buffers in AudioMixerState, and the table's record indices address those buffers.
constexpr u32 frames = audio_quantum_frames;
// One mix takes 24 buffers of 240 samples, 5760 floats, whatever its record's own buffer count is,
// so a record index alone locates its buffers.
constexpr u32 mix_floats = audren_mix_buffers * frames;



template <typename T>
T mix_field(const u8* mixes, u32 m, u64 offset) {
  return audren_load<T>(mixes + static_cast<u64>(m) * sizeof(AudrenMixRecord) + offset);
}

// Arrays here are indexed by record position, except map, which is indexed by mix id. Both share
// the same bound, so the two are easy to confuse: destination already holds a record index and
// must not go through map again.
struct MixTable {
  u32 count;
  i32 map[audren_max_mixes];           // mix id -> record index, -1 none
  u32 buffers[audren_max_mixes];       // per record; 0 marks one that is not usable
  u32 id[audren_max_mixes];
  i32 destination[audren_max_mixes];  // record index, -1 none
  u32 valid;
};

void build_mix_table(const u8* mixes, u64 mixes_size, MixTable* t) {
  // The zero fill marks each record unusable through buffers. In map, however, 0 is a real record
  // index, so its entries need -1 for "none".
  std::memset(t, 0, sizeof *t);
  for (i32& m : t->map) m = -1;
  // A section that is not a whole number of 2352-byte records, or holds too many, leaves count at
  // 0. With no mixes in the map, voices then go straight to the block.
  if (mixes_size % sizeof(AudrenMixRecord) == 0 && mixes_size / sizeof(AudrenMixRecord) <= audren_max_mixes) {
    t->count = static_cast<u32>(mixes_size / sizeof(AudrenMixRecord));
  }
  for (u32 m = 0; m < t->count; m++) {
    const u8 in_use = mix_field<u8>(mixes, m, offsetof(AudrenMixRecord, in_use));
    const u32 id = mix_field<u32>(mixes, m, offsetof(AudrenMixRecord, mix_id));
    const u32 buffers = mix_field<u32>(mixes, m, offsetof(AudrenMixRecord, buffer_count));
    t->destination[m] = -1;
    // Skipped records keep buffers at 0, which the later loops test. The range checks also keep id
    // inside map and the buffer count inside the 24 by 24 matrix.
    if (!in_use || id >= audren_max_mixes || buffers < 1 || buffers > audren_mix_buffers) continue;
    t->map[id] = static_cast<i32>(m);  // a later record with the same id wins
    t->buffers[m] = buffers;
    t->id[m] = id;
    t->valid++;
  }
  // Destinations need a second pass, since a mix may feed a record that comes later and map is
  // complete only now. An unknown or unusable destination becomes -1.
  for (u32 m = 0; m < t->count; m++) {
    if (!t->buffers[m]) continue;
    const u32 to = mix_field<u32>(mixes, m, offsetof(AudrenMixRecord, destination_mix_id));
    t->destination[m] = to < audren_max_mixes ? t->map[to] : -1;
  }
}

float* mix_buffer(AudioMixerState* st, u32 m, u32 b) { return st->mix_buffers + (m * audren_mix_buffers + b) * frames; }

// The game may unmap a buffer it handed over; such a buffer counts as played.
void drop_unmapped_buffers(AudioVoiceState* v, u32 id) {
  u32 i = 0;
  while (i < v->queued) {
    // The entry is copied because the log line and the removal below use it while the queue is
    // being shifted.
    const AudioWaveBufferEntry e = v->queue[i];
    if (audio_guest_range_readable(e.address, e.size)) {
      i++;
      continue;
    }
    if (audren_log_limits.unmapped_lines.fetch_add(1) < 8) {
      log_printf(0, "audren: wave buffer %#llx (%llu bytes) of voice %u no longer mapped, released\n",
                 static_cast<unsigned long long>(e.address), static_cast<unsigned long long>(e.size), id);
    }
    // The head may be partly played, so the read position goes back to 0 and the shared release
    // routine handles it. Entries further back have not been started and are cut out by hand
    // below.
    if (i == 0) {
      v->position = 0.0;
      audren_voice_release_head(v);
      continue;
    }
    // Frees the entry's slot and counts it as consumed, which the game sees in the voice status.
    // The mask keeps the index within the four slots. After the shift the next entry sits at i, so
    // i must not advance.
    v->slot_taken[e.slot & 3] = 0;
    v->consumed++;
    std::memmove(&v->queue[i], &v->queue[i + 1], (v->queued - i - 1) * sizeof v->queue[0]);
    v->queued--;
  }
}

struct VoiceContext {
  AudioMixerState* st;
  const MixTable* mixes;
  const u8* resources;
  u64 resource_count;
  float* block;
};

// Empties a voice that is not in use but leaves played_samples and consumed alone, so its status
// still reports the last totals.
void clear_voice(AudioVoiceState* v) {
  v->queued = 0;
  v->position = 0.0;
  v->saved_history_valid = 0;
  std::memset(v->biquad_history, 0, sizeof v->biquad_history);
  std::memset(v->slot_taken, 0, sizeof v->slot_taken);
}

// Step A for every voice record; the voices played.
u32 mix_voices(AudioRenderer* r, const VoiceContext& cx, const u8* voices, u32 voice_count, u32 voice_stride,
               u8* voice_statuses) {
  AudioMixerState* st = cx.st;
  const bool started = r->state == 0;
  u32 played = 0;
  for (u32 i = 0; i < voice_count; i++) {
    const auto rec = audren_load<AudrenVoiceRecord>(voices + static_cast<u64>(i) * voice_stride);
    // The id indexes the voice states. A skipped record gets no status written, so its entry keeps
    // what the caller put there.
    if (rec.id >= audren_max_voices) continue;
    AudioVoiceState* v = &st->voices[rec.id];
    if (rec.is_new) std::memset(v, 0, sizeof *v);
    const u32 channels = rec.channel_count == 0 || rec.channel_count > 6 ? 1 : rec.channel_count;
    const u32 format = rec.sample_format;
    if (!rec.in_use) {
      clear_voice(v);
    } else {
      drop_unmapped_buffers(v, rec.id);
      // Both flags must be read after unmapped buffers are dropped and before new ones are queued,
      // otherwise a voice that just received its first buffer would not count as starting.
      const bool was_empty = v->queued == 0;
      const bool was_stopped = !v->playing;
      audren_voice_queue_buffers(v, rec, channels, format, st->update_counter);
      // A voice starting in a many-quantum update waits for the newest one.
      if (v->queued && rec.play_state == 0 && (rec.is_new || was_empty || was_stopped)) {
        // With 4 quanta left the delay is 3: the voice stays silent for three quanta and is first
        // rendered in the fourth. In those later quanta it is neither new, empty nor stopped, so
        // the delay is not set again.
        v->start_delay = st->quanta_remaining > 1 ? static_cast<i32>(st->quanta_remaining - 1) : 0;
      }
      // Runs once, on the change from playing to stopped, because playing is cleared just after.
      // It rewinds the voice fully, so a later start carries over no position, decoder state or
      // filter history.
      if (rec.play_state == 1 && v->playing) {
        while (v->queued) audren_voice_release_head(v);
        v->position = 0.0;
        v->played_samples = 0;
        v->played_fraction = 0.0;
        v->saved_history_valid = 0;
        audren_adpcm_reset(v, true);
        std::memset(v->biquad_history, 0, sizeof v->biquad_history);
      }
      // Paused voices keep playing set, so resuming one that still has buffers is not taken for a
      // start and gets no delay.
      v->playing = rec.play_state != 1;
      if (rec.play_state == 0 && v->queued && started) {
        // A voice still waiting out its delay counts as played too.
        played++;
        if (v->start_delay > 0) {
          v->start_delay--;
        } else {
          const u32 to = rec.destination_mix_id;
          const i32 m = to < audren_max_mixes ? cx.mixes->map[to] : -1;
          // With m at -1 the mix pointer is null and the buffer count 0, and the voice is rendered
          // into the block instead.
          const AudrenVoiceRoute route{m, m >= 0 ? mix_buffer(st, static_cast<u32>(m), 0) : nullptr,
                                       m >= 0 ? cx.mixes->buffers[m] : 0, cx.resources, cx.resource_count, cx.block};
          audren_voice_render(v, rec, channels, format, route);
        }
      }
    }
    // Written after rendering, so the totals include this quantum. The status goes by record
    // position i, not by voice id.
    const AudrenVoiceStatus status{v->played_samples, v->consumed, 0};
    audren_store(voice_statuses + static_cast<u64>(i) * sizeof status, status);
  }
  return played;
}

// Step B: a mix is processed once every mix feeding it is; cycles never are.
void mix_in_order(AudioRenderer* r, AudioMixerState* st, const u8* mixes, const MixTable& t) {
  // incoming counts the mixes still to be added into each record. A mix that names itself as
  // destination is left out, or it would wait for itself for ever.
  u32 incoming[audren_max_mixes] = {};
  bool done[audren_max_mixes] = {};
  for (u32 m = 0; m < t.count; m++) {
    const i32 d = t.destination[m];
    if (d >= 0 && static_cast<u32>(d) != m) incoming[d]++;
  }
  // Each pass finishes at least one mix as long as any can be finished, so count passes are
  // enough. If record 2 feeds 1 and 1 feeds 0, the passes finish 2, then 1, then 0.
  for (u32 pass = 0; pass < t.count; pass++) {
    for (u32 m = 0; m < t.count; m++) {
      if (!t.buffers[m] || done[m] || incoming[m]) continue;
      done[m] = true;
      // Effects run once the mix has received its inputs and before it is passed on, so the
      // destination gets the processed sound.
      if (r->state == 0) audren_apply_effects(st, m, t.id[m], t.buffers[m]);
      const i32 d = t.destination[m];
      // A mix without a destination ends here and its volume is not applied. For the final mix,
      // down_mix does that.
      if (d < 0 || static_cast<u32>(d) == m) continue;
      const auto rec = audren_load<AudrenMixRecord>(mixes + static_cast<u64>(m) * sizeof(AudrenMixRecord));
      const float volume = audren_volume(rec.volume);
      for (u32 u = 0; u < t.buffers[m]; u++) {
        const float* from = mix_buffer(st, m, u);
        for (u32 b = 0; b < t.buffers[d]; b++) {
          // The gain is the matrix entry for this source and destination buffer times the source
          // mix's volume: 0.5 at volume 0.8 adds the samples at 0.4.
          const float w = audio_finite(rec.matrix[u][b]) * volume;
          if (w == 0.0f) continue;
          float* to = mix_buffer(st, static_cast<u32>(d), b);
          for (u32 s = 0; s < frames; s++) to[s] += from[s] * w;
        }
      }
      incoming[d]--;
    }
  }
}

// Step C. peaks, when given, receive each down-mix input's peak.
void down_mix(AudioMixerState* st, const u8* mixes, const u8* sinks, u64 sinks_size, const MixTable& t,
              float* block, u32* inputs_out, float* peaks) {
  const i32 f = t.map[0];
  // Without a final mix the block keeps just what the voices added directly, and inputs_out and
  // peaks stay untouched.
  if (f < 0) return;
  const u32 buffers = t.buffers[f];
  // Defaults for when no sink qualifies: the first buffers in order, at most six. The first usable
  // device sink replaces the count and the map, and the coefficients if it brings its own.
  u32 k = buffers < 6 ? buffers : 6;
  u32 map[6] = {0, 1, 2, 3, 4, 5};
  float c[4] = {1.0f, audren_inv_sqrt2, 0.5f, audren_inv_sqrt2};
  const u64 sink_count = sinks_size / sizeof(AudrenSinkRecord);
  for (u64 s = 0; s < sink_count; s++) {
    const auto sink = audren_load<AudrenSinkRecord>(sinks + s * sizeof(AudrenSinkRecord));
    if (sink.type != 1 || !sink.in_use || sink.channel_count < 1 || sink.channel_count > 6) continue;
    k = sink.channel_count;
    for (u32 i = 0; i < 6; i++) map[i] = sink.inputs[i];
    if (sink.own_coefficients) {
      for (u32 i = 0; i < 4; i++) c[i] = audio_finite(sink.coefficients[i]);
    }
    break;
  }
  // An input beyond the final mix's buffer count falls back to buffer 0, so unused buffers are not
  // read.
  for (u32& m : map) {
    if (m >= buffers) m = 0;
  }
  const float volume =
      audren_volume(mix_field<float>(mixes, static_cast<u32>(f), offsetof(AudrenMixRecord, volume)));
  const float* in[6];
  for (u32 i = 0; i < 6; i++) in[i] = mix_buffer(st, static_cast<u32>(f), map[i]);
  for (u32 s = 0; s < frames; s++) {
    float left = in[0][s];
    float right = k > 1 ? in[1][s] : in[0][s];
    // Six inputs are left, right, centre, LFE, back left and back right. With the default
    // coefficients, 0.2 in front left and 0.4 in centre give a left sample of about 0.483. Counts
    // of 3 to 5 use just the first two inputs, and one input feeds both sides.
    if (k == 6) {
      left = c[3] * in[4][s] + (c[2] * in[3][s] + (c[0] * in[0][s] + c[1] * in[2][s]));
      right = c[3] * in[5][s] + (c[2] * in[3][s] + (c[0] * in[1][s] + c[1] * in[2][s]));
    }
    // Added rather than stored, because voices without a mix are already in the block.
    block[2 * s] += left * volume;
    block[2 * s + 1] += right * volume;
  }
  *inputs_out = k;
  if (peaks) {
    for (u32 i = 0; i < 6; i++) {
      peaks[i] = 0.0f;
      if (i >= k) continue;
      for (u32 s = 0; s < frames; s++) audren_raise_peak(&peaks[i], in[i][s]);
    }
  }
}

// Taken before the mix's own volume, and after effects and incoming mixes, since audren_mix calls
// it at the end.
float bus_peak(AudioMixerState* st, u32 m, u32 buffers) {
  float peak = 0.0f;
  for (u32 b = 0; b < buffers; b++) {
    const float* p = mix_buffer(st, m, b);
    for (u32 s = 0; s < frames; s++) audren_raise_peak(&peak, p[s]);
  }
  return peak;
}

void log_listing(AudioMixerState* st, const u8* mixes, const MixTable& t) {
  for (u32 m = 0; m < t.count; m++) {
    if (!t.buffers[m]) continue;
    log_printf(1, "audio: mix id=%u buffers=%u volume=%.4f destination=%u\n", t.id[m], t.buffers[m],
               mix_field<float>(mixes, m, offsetof(AudrenMixRecord, volume)),
               mix_field<u32>(mixes, m, offsetof(AudrenMixRecord, destination_mix_id)));
  }
  for (u32 i = 0; i < st->effect_count; i++) {
    const AudrenEffectRecord& e = st->effects[i].record;
    if (!e.type) continue;
    const bool carried = e.type == audren_effect_buffer_mixer || e.type == audren_effect_aux ||
                         e.type == audren_effect_biquad;
    log_printf(1, "audio: effect %u type=%u enabled=%u mix=%u order=%u%s\n", i, e.type, e.enabled, e.mix_id,
               e.processing_order, carried ? "" : " (DSP not implemented)");
  }
}

}  // namespace

u32 audren_mix(AudioRenderer* renderer, const u8* voices, u32 voice_count, u32 voice_stride,
               const u8* resources, u64 resources_size, const u8* mixes, u64 mixes_size, const u8* sinks,
               u64 sinks_size, u8* voice_statuses, float* block) {
  // Cleared before the checks, so the early returns below leave silence for the caller to submit.
  std::memset(block, 0, frames * 2 * sizeof(float));
  if (voice_count > audren_max_voices || voice_stride < audren_voice_stride) return 0;
  AudioMixerState* st = audren_mixer_state(renderer);
  if (!st) return 0;

  MixTable t;
  build_mix_table(mixes, mixes_size, &t);
  if (t.count) {
    const u64 needed = static_cast<u64>(t.count) * mix_floats;
    // The storage grows and is never shrunk here. If realloc fails, the old block is still valid
    // and still owned by the state.
    if (st->mix_capacity < needed) {
      auto* grown = static_cast<float*>(std::realloc(st->mix_buffers, needed * sizeof(float)));
      if (!grown) return 0;
      st->mix_buffers = grown;
      st->mix_capacity = needed;
    }
    // Voices and mixes add into these buffers, so sound from the previous quantum must be cleared
    // first.
    std::memset(st->mix_buffers, 0, needed * sizeof(float));
  }

  const VoiceContext cx{st, &t, resources, resources_size / sizeof(AudrenChannelResource), block};
  const u32 played = mix_voices(renderer, cx, voices, voice_count, voice_stride, voice_statuses);
  mix_in_order(renderer, st, mixes, t);

  // Decided before active_logged is set below, so the first quantum with a voice is logged at once
  // and later ones at least 400 quanta apart.
  const bool periodic = played > 0 && (!st->active_logged || st->quantum_counter - st->last_log_quantum >= 400);
  float peaks[6];
  u32 inputs = 0;
  down_mix(st, mixes, sinks, sinks_size, t, block, &inputs, periodic ? peaks : nullptr);

  if (periodic) {
    st->last_log_quantum = st->quantum_counter;
    const i32 f = t.map[0];
    if (f >= 0) {
      log_printf(1, "audio: sink inputs=%u final_buffers=%u peaks=%.4f %.4f %.4f %.4f %.4f %.4f volume=%.3f\n",
                 inputs, t.buffers[f], peaks[0], peaks[1], peaks[2], peaks[3], peaks[4], peaks[5],
                 audren_volume(mix_field<float>(mixes, static_cast<u32>(f), offsetof(AudrenMixRecord, volume))));
    }
    for (u32 m = 0; m < t.count; m++) {
      if (!t.buffers[m]) continue;
      log_printf(1, "audio: bus %u peak=%.5f volume=%.4f next=%u\n", t.id[m], bus_peak(st, m, t.buffers[m]),
                 mix_field<float>(mixes, m, offsetof(AudrenMixRecord, volume)),
                 mix_field<u32>(mixes, m, offsetof(AudrenMixRecord, destination_mix_id)));
    }
  }
  if (played > 0 && !st->listing_logged) {
    st->listing_logged = 1;
    log_listing(st, mixes, t);
  }
  if (played > 0 && !st->active_logged) {
    st->active_logged = 1;
    log_printf(1, "audio: audren mixer active (%d voices, %u mixes), PCM/DSP-ADPCM, %s\n", static_cast<i32>(played),
               t.valid, t.valid ? "mix routing" : "direct stereo fallback");
  }

  // Lowered after the voices are mixed, because mix_voices derives the start delay from the quanta
  // left including this one.
  if (st->quanta_remaining > 0) st->quanta_remaining--;
  st->quantum_counter++;
  return played;
}
