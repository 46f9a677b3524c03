// RequestUpdate: the checks, the statuses, the pacing and the quanta.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "audio/audren/audren.h"
#include "audio/audren/internal.h"
#include "core/guest_clock.h"
#include "host/host.h"
#include "host/log.h"
#include "core/memory.h"

// Answers one renderer update. update checks both guest buffers and the section sizes, fills a
// Layout with counts and pointers into the input, and writes the output header and statuses. For a
// started renderer, pace then sleeps through this pointer until the deadline and says how many
// quanta are due. Each one is mixed and submitted, and moves the deadline on by one quantum, so
// time that was not mixed stays due for the next update.
void (*audren_sleep_ns)(i64 ns) = host_sleep_ns;

AudrenLogLimits audren_log_limits;

void audren_reset_log_limits_for_test() {
  AudrenLogLimits& l = audren_log_limits;
  for (std::atomic<i32>* c : {&l.strides_logged, &l.counts_logged, &l.unsupported_lines, &l.start_lines,
                              &l.signal_lines, &l.unmapped_lines}) {
    c->store(0);
  }
}

namespace {

constexpr u64 max_input_size = 0x4000000;  // 64 MiB
constexpr u32 behaviour_status_size = 176;
constexpr u32 performance_status_size = 16;
constexpr u64 pacing_step_ns = 1'000'000;  // the longest single sleep
constexpr u64 max_quanta = 200;
constexpr u64 aux_backlog_limit = 50;


u32 param_u32(const AudioRenderer* renderer, u32 offset) { return audren_load<u32>(renderer->parameter + offset); }

// The address is checked first so that the subtraction cannot wrap. Adding address and size
// instead could overflow for a huge size.
bool below_guest_space(u64 address, u64 size) {
  return address != 0 && address < guest_space_size && size <= guest_space_size - address;
}

// Where things lie in one update. The record pointers point into the guest's input buffer and own
// nothing.
struct Layout {
  i32 revision;
  u32 pools, voices, voice_stride, effects, effect_stride, sinks;
  const u8* pool_records;
  const u8* resources;
  const u8* voice_records;
  const u8* effect_records;
  const u8* mix_records;
  const u8* sink_records;
  u32 pool_status_size, voice_status_size, effect_status_size, effect_status_stride, sink_status_size;
  u32 render_info_size;
  u64 total;
};

// The counts and strides from the header and the renderer parameter.
void derive_counts(const AudioRenderer* renderer, const AudrenUpdateHeader& h, Layout* l) {
  // These counts assume the known record sizes. The parameter's counts replace them below where
  // they fit the section.
  l->pools = h.pool_size / sizeof(AudrenMemoryPool);
  l->voices = h.voice_size / audren_voice_stride;
  l->voice_stride = audren_voice_stride;
  l->effects = h.effect_size / audren_effect_stride;
  l->effect_stride = audren_effect_stride;
  l->sinks = h.sink_size / sizeof(AudrenSinkRecord);

  const u32 v = param_u32(renderer, 16);
  // The game's records may be longer than the known 368 bytes. A section of 9216 bytes with 24
  // voices gives a stride of 384, where dividing by 368 would find 25 voices. Uneven or too short
  // strides are refused, since whole records are loaded at each step.
  if (v >= 1 && v <= audren_max_voices && h.voice_size != 0 && h.voice_size % v == 0 &&
      h.voice_size / v >= audren_voice_stride) {
    l->voices = v;
    l->voice_stride = h.voice_size / v;
  }
  const u32 e = param_u32(renderer, 24);
  if (e >= 1 && e <= audren_max_effects && h.effect_size != 0 && h.effect_size % e == 0 &&
      h.effect_size / e >= audren_effect_stride) {
    l->effects = e;
    l->effect_stride = h.effect_size / e;
  }
  const u32 s = param_u32(renderer, 20);
  // Zero is accepted and means no sinks; the inner test avoids a remainder by zero. This count
  // sizes the sink statuses, while the mixer works from the section's byte size.
  if (s <= audren_max_sinks && h.sink_size % (s ? s : 1) == 0) l->sinks = s;

  // exchange comes last, so the one-time line is used up only when there is something unusual to
  // print.
  if ((l->voice_stride != audren_voice_stride || l->effect_stride != audren_effect_stride ||
       l->sinks != h.sink_size / sizeof(AudrenSinkRecord)) &&
      !audren_log_limits.strides_logged.exchange(1)) {
    log_printf(1, "audren: input strides voice %#x effect %#x, sinks %u (input %u bytes)\n", l->voice_stride,
               l->effect_stride, l->sinks, h.sink_size);
  }
}

void log_rejected_layout(const AudioRenderer* renderer, const AudrenUpdateHeader& h, const Layout& l,
                         u64 output_size) {
  log_printf(0, "audren: output buffer too small (%u > %llu)\n", static_cast<u32>(l.total),
             static_cast<unsigned long long>(output_size));
  log_printf(1,
             "audren: REV%d header in: %x %x %x %x %x %x %x %x %x %x %x  counts: pools %u voices %u effects %u "
             "sinks %u\n",
             l.revision, h.revision, h.behaviour_size, h.pool_size, h.voice_size, h.channel_resource_size,
             h.effect_size, h.mix_size, h.sink_size, h.performance_size, h.further_size[0], h.further_size[1],
             l.pools, l.voices, l.effects, l.sinks);
  u32 p[13];
  for (u32 i = 0; i < 13; i++) p[i] = param_u32(renderer, i * 4);
  log_printf(1, "audren: params %x %x %x %x %x %x %x %x %x %x %x %x %x\n", p[0], p[1], p[2], p[3], p[4], p[5],
             p[6], p[7], p[8], p[9], p[10], p[11], p[12]);
}

// How many quanta the shortest enabled auxiliary ring holds; -1 without one.
i64 aux_ring_quanta(const Layout& l) {
  bool present = false;
  u64 minimum = 0;
  for (u32 i = 0; i < l.effects; i++) {
    const auto rec = audren_load<AudrenEffectRecord>(l.effect_records + static_cast<u64>(i) * l.effect_stride);
    if (rec.type != audren_effect_aux || !rec.enabled) continue;
    const auto aux = audren_load<AudrenAuxParameters>(rec.parameters);
    // A ring of 4800 samples with 2 channels holds 4800 / (2 * 240) = 10 quanta. The widening
    // keeps a large channel count from overflowing the product.
    const u64 held =
        aux.channel_count ? aux.ring_length / (static_cast<u64>(aux.channel_count) * audio_quantum_frames) : 0;
    present = true;
    if (minimum == 0 || held < minimum) minimum = held;
  }
  return present ? static_cast<i64>(minimum) : -1;
}

bool some_voice_starting(const Layout& l) {
  for (u32 i = 0; i < l.voices; i++) {
    const u8* v = l.voice_records + static_cast<u64>(i) * l.voice_stride;
    const auto rec = audren_load<AudrenVoiceRecord>(v);
    if (rec.is_new && rec.in_use && rec.play_state == 0) return true;
  }
  return false;
}

// Holds the thread until the next quantum is due; the quanta to mix now.
u32 pace(AudioRenderer* r, const Layout& l, u64* block_time) {
  const i64 aux_quanta = aux_ring_quanta(l);
  u64 now = clock_now_ns();
  // A deadline of 0 means pacing has not begun. A voice starting after silence also restarts the
  // clock, so it is not preceded by a backlog of quanta nobody would have heard.
  if (r->deadline_ns == 0 || (r->voices_played == 0 && some_voice_starting(l) && r->deadline_ns < now)) {
    r->deadline_ns = now;
  }
  // Sleeps at most 1 ms at a time and reads the clock again, so the wait follows the clock and not
  // the accuracy of the sleep.
  while (now < r->deadline_ns) {
    const u64 wait = r->deadline_ns - now;
    audren_sleep_ns(static_cast<i64>(wait < pacing_step_ns ? wait : pacing_step_ns));
    now = clock_now_ns();
  }
  // On time gives 1; two and a half quanta late gives 3. The loop above guarantees now is not
  // before the deadline.
  u64 due = (now - r->deadline_ns) / audio_quantum_ns + 1;
  u64 limit = max_quanta;
  if (aux_quanta >= 0) {
    // Never more than the game's ring can hold between two of its reads.
    if (due > aux_backlog_limit) {
      // Too far behind to catch up through the ring: the backlog is dropped and pacing restarts
      // from now.
      r->deadline_ns = now;
      due = 1;
    }
    // A ring of 10 quanta allows 4 per update, one of 4 allows 3, and one of 2 or fewer allows 1,
    // so an update mixes at least one quantum.
    limit = aux_quanta > 5 ? 4 : aux_quanta >= 2 ? static_cast<u64>(aux_quanta) - 1 : 1;
  }
  *block_time = r->deadline_ns + audio_quantum_ns;
  // With 7 due and a limit of 4, the other 3 remain due, as the caller moves the deadline by the
  // mixed quanta only.
  return static_cast<u32>(due < limit ? due : limit);
}

[[gnu::noinline]] u32 update(AudioRenderer* r, const AudioRendererBuffers& b) {
  if (!below_guest_space(b.input_address, b.input_size) || !below_guest_space(b.output_address, b.output_size) ||
      b.input_size < sizeof(AudrenUpdateHeader) || b.input_size > max_input_size) {
    return audren_result_invalid;
  }
  // Unmapped guest pages are inaccessible host pages: nothing is touched
  // before the whole of both buffers is known to be there.
  if (!audio_guest_range_mapped(b.input_address, b.input_size, audio_perm_r) ||
      !audio_guest_range_mapped(b.output_address, b.output_size, audio_perm_rw)) {
    return audren_result_invalid;
  }
  const u8* in = mem_guest_pointer(b.input_address, b.input_size);
  u8* out = mem_guest_pointer(b.output_address, b.output_size);
  if (!in || !out) return audren_result_invalid;

  const auto h = audren_load<AudrenUpdateHeader>(in);
  // Summed in 64 bits, so ten 32-bit sizes cannot wrap. Words 1 to 10 include the performance and
  // further sections, which are not parsed here but must fit too.
  u64 sections = 0;
  for (u32 w = 1; w <= 10; w++) sections += audren_load<u32>(in + w * 4);
  if (sections > b.input_size - sizeof h) return audren_result_invalid;

  Layout l{};
  // The digit is the top byte of the little-endian word, so '5' gives 5. Anything below '0' counts
  // as revision 0.
  const i32 rev_digit = static_cast<i32>((h.revision >> 24) & 0xFF) - '0';
  l.revision = rev_digit < 0 ? 0 : rev_digit;
  derive_counts(r, h, &l);

  // Channel resources come before voices in the data, although the header gives the voice size
  // first.
  const u8* at = in + sizeof h + h.behaviour_size;
  l.pool_records = at;
  at += h.pool_size;
  l.resources = at;
  at += h.channel_resource_size;
  l.voice_records = at;
  at += h.voice_size;
  l.effect_records = at;
  at += h.effect_size;
  l.mix_records = at;
  at += h.mix_size;
  l.sink_records = at;
  if (l.voices > audren_max_voices || l.pools > audren_max_pools || l.effects > audren_max_effects ||
      l.sinks > audren_max_sinks) {
    return audren_result_invalid;
  }

  l.pool_status_size = l.pools * 16;
  l.voice_status_size = l.voices * static_cast<u32>(sizeof(AudrenVoiceStatus));
  l.effect_status_stride = l.revision >= 9 ? 144 : 16;
  l.effect_status_size = l.effects * l.effect_status_stride;
  l.sink_status_size = l.sinks * 32;
  l.render_info_size = l.revision >= 5 ? 16 : 0;
  // The 64-bit constant makes the whole sum 64-bit. The terms are small, because the counts were
  // checked against their limits above.
  l.total = 64ull + l.pool_status_size + l.voice_status_size + l.effect_status_size + l.sink_status_size +
            performance_status_size + behaviour_status_size + l.render_info_size;
  if (b.output_size < l.total) {
    log_rejected_layout(r, h, l, b.output_size);
    return audren_result_invalid;
  }
  if (!audren_log_limits.counts_logged.exchange(1)) {
    log_printf(1, "audren: REV%d, %u pools, %u voices, %u effects, %u sinks\n", l.revision, l.pools, l.voices,
               l.effects, l.sinks);
  }

  // Zeroed once the size is known to fit. The sink, performance and behaviour statuses are not
  // written again, so they are answered as zeros.
  std::memset(out, 0, l.total);
  const u32 words[16] = {h.revision,
                         behaviour_status_size,
                         l.pool_status_size,
                         l.voice_status_size,
                         0,
                         l.effect_status_size,
                         0,
                         l.sink_status_size,
                         performance_status_size,
                         0,
                         l.render_info_size,
                         0,
                         0,
                         0,
                         0,
                         static_cast<u32>(l.total)};
  std::memcpy(out, words, sizeof words);
  // The statuses follow the header as pools, voices, effects, sinks, performance, behaviour and
  // render info, which is not the order of the size words.
  u8* pool_status = out + 64;
  u8* voice_status = pool_status + l.pool_status_size;
  u8* effect_status = voice_status + l.voice_status_size;
  u8* render_info = effect_status + l.effect_status_size + l.sink_status_size + performance_status_size +
                    behaviour_status_size;
  for (u32 i = 0; i < l.pools; i++) {
    u32 state = audren_load<AudrenMemoryPool>(l.pool_records + i * sizeof(AudrenMemoryPool)).state;
    if (state == 2) state = 3;
    else if (state == 4) state = 5;
    audren_store<u32>(pool_status + i * 16, state);
  }

  const bool started = r->state == 0;
  u64 block_time = 0;
  u32 quanta = 1;
  if (started) {
    quanta = pace(r, l, &block_time);
  } else {
    // Makes the next started update begin pacing afresh instead of catching up on the time spent
    // stopped.
    r->deadline_ns = 0;
  }

  // Later quanta of one update must not see a voice as new again.
  u8* voice_copy = nullptr;
  if (quanta > 1 && h.voice_size != 0) {
    voice_copy = static_cast<u8*>(std::malloc(h.voice_size));
    // Leaves before the deadline moves or anything is mixed, so these quanta stay due.
    if (!voice_copy) return audren_result_invalid;
    std::memcpy(voice_copy, l.voice_records, h.voice_size);
    // Byte 8 is is_new. Left set, it would make mix_voices wipe the voice at each quantum, losing
    // its position and start delay.
    for (u32 i = 0; i < l.voices; i++) voice_copy[static_cast<u64>(i) * l.voice_stride + 8] = 0;
  }

  // Called once per update, outside the loop, so an effect marked new loses its history once and
  // not at each quantum.
  audren_mixer_set_effects(r, l.effect_records, l.effects, l.effect_stride);
  audren_mixer_begin(r, quanta);
  float block[audio_quantum_frames * 2];
  for (u32 q = 0; q < quanta; q++) {
    const u8* voices = q == 0 ? l.voice_records : voice_copy;
    // Each quantum overwrites the voice statuses, so the game sees the totals after the last one.
    // A renderer that is not started still gets one pass, which takes in buffers and reports
    // statuses without submitting sound.
    r->voices_played = audren_mix(r, voices, l.voices, l.voice_stride, l.resources, h.channel_resource_size,
                                  l.mix_records, h.mix_size, l.sink_records, h.sink_size, voice_status, block);
    if (started) {
      audio_submit(block, audio_quantum_frames, block_time);
      r->deadline_ns += audio_quantum_ns;
      block_time += audio_quantum_ns;
    }
  }
  std::free(voice_copy);

  // Behind means that the next quantum is already due after this update's quanta were submitted.
  audren_set_behind(started && r->deadline_ns <= clock_now_ns());
  for (u32 i = 0; i < l.effects; i++) {
    // Byte 2 of the record is enabled. The answer is the first byte of each status, 3 for enabled
    // and 4 for disabled, and the rest stays zero.
    const u8 enabled = l.effect_records[static_cast<u64>(i) * l.effect_stride + 2];
    effect_status[i * l.effect_status_stride] = enabled ? 3 : 4;
  }
  if (l.render_info_size) audren_store<u64>(render_info, r->render_info_counter++);
  return 0;
}

}  // namespace

u32 audren_request_update(AudioRenderer* renderer, const AudioRendererBuffers& buffers) {
  return audio_fp_scope([&] { return update(renderer, buffers); });
}
