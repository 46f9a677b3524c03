// The audio renderer as a game drives it: "audren:u" opens a renderer on a
// work buffer handed over as transfer memory; every 5 ms the game waits for
// the renderer's event, sends one REV8 update (a memory pool, two channel
// resources, two voices, the final mix and a device sink) and reads the
// statuses back. The PCM16 voice plays first and the DSP-ADPCM voice after
// it, with silence before, between and after, so the device output can be
// cut into the parts the test measures.
#include <cmath>
#include <cstring>

#include "guest_calls.h"
#include "sample_adpcm_data.h"

namespace sample {
namespace {

// The heap while these steps run.
constexpr u64 heap_size = 0x200000;
constexpr u64 pcm_address = heap_address;               // voice 0's samples
constexpr u64 adpcm_address = heap_address + 0x10000;   // voice 1's frames
constexpr u64 table_address = heap_address + 0x18000;   // their coefficients
constexpr u64 context_address = heap_address + 0x18040;
constexpr u64 pool_bytes_covered = 0x20000;             // the memory pool: all of the above
constexpr u64 input_address = heap_address + 0x20000;
constexpr u64 output_address = heap_address + 0x30000;
constexpr u64 output_room = 0x1000;
constexpr u64 work_address = heap_address + 0x100000;

constexpr u32 result_invalid = 2201;
constexpr u64 tick_hz = 19'200'000;
constexpr u64 silence_ticks = tick_hz / 5;  // 200 ms before, between and after the voices

// Voice 0: 500 ms of a 500 Hz sine at half scale, sent at 0.5 to both final
// mix buffers through its channel resource. Voice 1: the generator's
// triangle at 0.375 of full scale, at volume 0.8 and resource volume 1.0.
constexpr u32 pcm_samples = 24000;
constexpr float pcm_resource_volume = 0.5f;
constexpr float adpcm_volume = 0.8f;

// The update's sections (no effects) and the answer's size: header, one pool
// status, two voice statuses, one sink status, performance, behaviour and
// the render info of REV5 and later.
constexpr u32 behaviour_size = 16, pool_size = 32, resource_size = 2 * 112, voice_size = 2 * 368, mix_size = 2352,
              sink_size = 320, performance_size = 16;
constexpr u32 input_size =
    64 + behaviour_size + pool_size + resource_size + voice_size + mix_size + sink_size + performance_size;
constexpr u64 pool_at = input_address + 64 + behaviour_size;
constexpr u64 resources_at = pool_at + pool_size;
constexpr u64 voices_at = resources_at + resource_size;
constexpr u64 mix_at = voices_at + voice_size;
constexpr u64 sink_at = mix_at + mix_size;
constexpr u32 output_size = 64 + 16 + 2 * 16 + 32 + 16 + 176 + 16;
constexpr u64 voice_status_at = output_address + 64 + 16;

u32 sm, audren, renderer, event, work_memory;

template <typename T>
void put(GuestContext* ctx, u64 address, T value) {
  std::memcpy(guest(ctx, address), &value, sizeof value);
}
template <typename T>
T get(GuestContext* ctx, u64 address) {
  T value;
  std::memcpy(&value, guest(ctx, address), sizeof value);
  return value;
}

u64 ticks(GuestContext* ctx) { return call(ctx, svc_get_system_tick, 0); }

// The renderer parameter: 48000 Hz, 240 samples, 2 mix buffers, no submix,
// 2 voices, 1 sink, no effects.
struct Parameter {
  u32 words[13] = {48000, 240, 2, 0, 2, 1, 0};
};

bool ok(const Sent& s) { return s.x0 == 0 && s.reply.magic == guest_ipc::sfco && s.reply.result == 0; }
u64 u64_of(const Sent& s) {
  u64 v = 0;
  if (s.reply.data_size >= 8) std::memcpy(&v, s.reply.data, 8);
  return v;
}
u32 u32_of(GuestContext* ctx, u32 command) { return send(ctx, renderer, cmif(command)).data0; }

// A mono voice at 48000 Hz, not yet in use, with one wave buffer in slot 0,
// routed to the final mix through one channel resource.
struct VoiceSetup {
  u32 format;
  float volume;
  u64 data, size;
  i32 end;
  u64 table, table_size, context, context_size;
};
void write_voice(GuestContext* ctx, u32 index, const VoiceSetup& v) {
  const u64 at = voices_at + 368 * index;
  put<u32>(ctx, at, index);        // id
  put<u8>(ctx, at + 10, 0);        // play state: playing
  put<u8>(ctx, at + 11, static_cast<u8>(v.format));
  put<u32>(ctx, at + 12, 48000);
  put<u32>(ctx, at + 24, 1);       // channels
  put<float>(ctx, at + 28, 1.0f);  // pitch
  put<float>(ctx, at + 32, v.volume);
  put<u64>(ctx, at + 72, v.table);
  put<u64>(ctx, at + 80, v.table_size);
  put<u32>(ctx, at + 88, 0);  // destination: the final mix
  const u64 slot = at + 96;
  put<u64>(ctx, slot, v.data);
  put<u64>(ctx, slot + 8, v.size);
  put<i32>(ctx, slot + 16, 0);
  put<i32>(ctx, slot + 20, v.end);
  put<u64>(ctx, slot + 32, v.context);
  put<u64>(ctx, slot + 40, v.context_size);
  put<u32>(ctx, at + 320, index);  // channel 0's resource
}

void write_update(GuestContext* ctx) {
  std::memset(guest(ctx, input_address), 0, input_size);
  const u32 header[11] = {0x38564552,  // "REV8"
                          behaviour_size, pool_size, voice_size, resource_size, 0, mix_size, sink_size,
                          performance_size, 0, 0};
  std::memcpy(guest(ctx, input_address), header, sizeof header);
  put<u64>(ctx, pool_at, heap_address);
  put<u64>(ctx, pool_at + 8, pool_bytes_covered);
  put<u32>(ctx, pool_at + 16, 2);
  const float resource_volumes[2] = {pcm_resource_volume, 1.0f};
  for (u32 r = 0; r < 2; r++) {
    const u64 at = resources_at + 112 * r;
    put<u32>(ctx, at, r);
    put<float>(ctx, at + 4, resource_volumes[r]);  // to final-mix buffers 0 and 1
    put<float>(ctx, at + 8, resource_volumes[r]);
    put<u8>(ctx, at + 100, 1);
  }
  write_voice(ctx, 0, {2, 1.0f, pcm_address, pcm_samples * 2, static_cast<i32>(pcm_samples), 0, 0, 0, 0});
  write_voice(ctx, 1, {6, adpcm_volume, adpcm_address, sizeof adpcm::frames, static_cast<i32>(adpcm::sample_count),
                       table_address, 32, context_address, 6});
  put<float>(ctx, mix_at, 1.0f);
  put<u32>(ctx, mix_at + 8, 2);  // buffers
  put<u8>(ctx, mix_at + 12, 1);
  put<u32>(ctx, mix_at + 16, 0);  // id 0: the final mix
  put<u32>(ctx, mix_at + 2340, 0xFFFFFFFF);
  put<u8>(ctx, sink_at, 1);  // device sink, in use, stereo from buffers 0 and 1
  put<u8>(ctx, sink_at + 1, 1);
  put<u32>(ctx, sink_at + 288, 2);
  put<u8>(ctx, sink_at + 292, 0);
  put<u8>(ctx, sink_at + 293, 1);
}

u32 request_update(GuestContext* ctx, u32 size) {
  guest_ipc::Request q = cmif(4);
  q.a[q.a_count++] = {input_address, size, 0};
  q.b[q.b_count++] = {output_address, output_room, 0};
  const Sent s = send(ctx, renderer, q);
  return s.x0 == 0 && s.reply.magic == guest_ipc::sfco ? s.reply.result : 0xFFFFFFFF;
}

u32 step_count();

void step_audren_open(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (!connect_sm(ctx, &sm)) {
    say(ctx, "ok no \"sm:\" port: the audio renderer steps are skipped");
    ctx->pc = pc + step_stride * step_count();
    return;
  }
  const bool initialized = initialize_sm(ctx, sm);
  const Sent service = get_service(ctx, sm, "audren:u");
  audren = service.reply.move_count ? service.reply.move_handles[0] : 0;
  const bool heap = call(ctx, svc_set_heap_size, 0, heap_size) == 0 && ctx->x[1] == heap_address;
  const Parameter parameter;
  const u64 work_size = u64_of(send(ctx, audren, cmif(1, parameter.words, sizeof parameter.words)));
  const u64 work_room = (work_size + 0xFFF) & ~u64{0xFFF};
  work_memory = call(ctx, svc_create_transfer_memory, 0, work_address, work_room, 0) == 0
                    ? static_cast<u32>(ctx->x[1])
                    : 0;
  // As the console's library sends it: the parameter, the work buffer's
  // size and the applet id, the work buffer and the process as handles.
  struct {
    u32 parameter[13];
    u32 padding;
    u64 work_size;
    u64 applet_resource_user_id;
  } open = {{}, 0, work_size, 0};
  std::memcpy(open.parameter, parameter.words, sizeof open.parameter);
  guest_ipc::Request q = cmif(0, &open, sizeof open);
  q.send_pid = true;
  q.copy_handles[q.copy_count++] = work_memory;
  q.copy_handles[q.copy_count++] = 0xFFFF8001;
  const Sent opened = send(ctx, audren, q);
  renderer = opened.reply.move_count ? opened.reply.move_handles[0] : 0;
  const bool described = renderer && u32_of(ctx, 0) == 48000 && u32_of(ctx, 1) == 240 && u32_of(ctx, 2) == 2;
  const u32 state_at_open = renderer ? u32_of(ctx, 3) : 0xFFFFFFFF;
  const bool started = renderer && ok(send(ctx, renderer, cmif(5))) && u32_of(ctx, 3) == 0;
  const Sent queried = renderer ? send(ctx, renderer, cmif(7)) : Sent{};
  event = queried.reply.copy_count == 1 ? queried.reply.copy_handles[0] : 0;
  if (!check(ctx, {{initialized && audren != 0 && heap, "audren:u through sm, a heap for the voices"},
                   {work_size == 0x44A00 && work_memory != 0,
                    "GetWorkBufferSize 0x44a00 for 2 voices and 1 sink, the work buffer as transfer memory"},
                   {ok(opened) && described && state_at_open == 1,
                    "OpenAudioRenderer: 48000 Hz, 240 samples, 2 mix buffers, stopped"},
                   {started && ok(queried) && event != 0, "Start, and the renderer's event"}}))
    return;
  next_step(ctx, pc);
}

// The game's copy of one voice's status, watched across updates.
struct Watch {
  u64 played = 0;
  u32 consumed = 0;
  u32 rises = 0;       // updates after which played had gone up
  bool steady = true;  // never down, never past the buffer, consumed exactly when it ends, then still
  u64 start_tick = 0, end_tick = 0;
};

void observe(GuestContext* ctx, u32 voice, u64 length, Watch* w) {
  const u64 played = get<u64>(ctx, voice_status_at + 16 * voice);
  const u32 consumed = get<u32>(ctx, voice_status_at + 16 * voice + 8);
  if (played < w->played || played > length || consumed > 1 || (consumed == 1) != (played == length) ||
      (w->consumed && played != w->played))
    w->steady = false;
  if (played > w->played) w->rises++;
  w->played = played;
  w->consumed = consumed;
}

Watch voice_watch[2];

void step_audren_first_update(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  i16* pcm = reinterpret_cast<i16*>(guest(ctx, pcm_address));
  for (u32 n = 0; n < pcm_samples; n++)
    pcm[n] = static_cast<i16>(std::lrint(16384 * std::sin(2 * M_PI * 500.0 * n / 48000.0)));
  std::memcpy(guest(ctx, adpcm_address), adpcm::frames, sizeof adpcm::frames);
  std::memcpy(guest(ctx, table_address), adpcm::coefficients, sizeof adpcm::coefficients);
  std::memcpy(guest(ctx, context_address), adpcm::context, sizeof adpcm::context);
  write_update(ctx);
  std::memset(guest(ctx, output_address), 0xEE, output_room);
  const u32 result = request_update(ctx, input_size);
  u32 words[16];
  std::memcpy(words, guest(ctx, output_address), sizeof words);
  const bool first_answer_ok = result == 0 && words[0] == 0x38564552 && words[1] == 176 && words[3] == 32 &&
                    words[15] == output_size && all_zero(ctx, voice_status_at, 32);
  const bool pool_answered = get<u32>(ctx, output_address + 64) == 3;
  // The pool stays as it was answered, as the console's library keeps it.
  put<u32>(ctx, pool_at + 16, 3);
  if (!check(ctx, {{first_answer_ok, "RequestUpdate REV8: result 0, header words 176, 32 and the total, 352"},
                   {pool_answered, "the memory pool in state 2 answered 3"}}))
    return;
  next_step(ctx, pc);
}

// Voice v starts: in use and new for this update only; its wave buffer is
// marked sent once the renderer has it.
void start_voice(GuestContext* ctx, u32 v) {
  put<u8>(ctx, voices_at + 368 * v + 8, 1);
  put<u8>(ctx, voices_at + 368 * v + 9, 1);
}
void voice_sent(GuestContext* ctx, u32 v) {
  put<u8>(ctx, voices_at + 368 * v + 8, 0);
  put<u8>(ctx, voices_at + 368 * v + 96 + 26, 1);
}

void step_audren_voices(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u64 lengths[2] = {pcm_samples, adpcm::sample_count};
  // Silence, voice 0, silence, voice 1, silence.
  u32 phase = 0;
  u64 phase_start = ticks(ctx);
  bool updates_ok = true;
  for (int n = 0; n < 5000 && phase < 5; n++) {
    wait_one(ctx, event, 100'000'000);
    call(ctx, svc_clear_event, event);
    const bool voice_phase = phase == 1 || phase == 3;
    const u32 v = phase / 2;
    const bool starting = voice_phase && voice_watch[v].start_tick == 0;
    if (starting) {
      start_voice(ctx, v);
      voice_watch[v].start_tick = ticks(ctx);
    }
    updates_ok = request_update(ctx, input_size) == 0 && updates_ok;
    if (starting) voice_sent(ctx, v);
    for (u32 i = 0; i < 2; i++) observe(ctx, i, lengths[i], &voice_watch[i]);
    const u64 now = ticks(ctx);
    if (voice_phase ? voice_watch[v].consumed == 1 : now - phase_start >= silence_ticks) {
      if (voice_phase) voice_watch[v].end_tick = now;
      phase++;
      phase_start = now;
    }
  }
  bool played[2], paced[2];
  for (u32 i = 0; i < 2; i++) {
    const Watch& w = voice_watch[i];
    // Rendered on the guest clock, a quantum or a few per update: step by
    // step, and no faster than the sound lasts.
    played[i] = w.rises >= 10 && w.steady && w.played == lengths[i] && w.consumed == 1;
    paced[i] = w.end_tick - w.start_tick >= lengths[i] * tick_hz / 48000 * 9 / 10;
  }
  if (!check(ctx, {{phase == 5 && updates_ok, "every update answered 0"},
                   {played[0], "PCM16 voice: played samples grew to 24000 and stopped there, one buffer consumed"},
                   {played[1], "DSP-ADPCM voice: played samples grew to 24192 and stopped there, one buffer consumed"},
                   {paced[0] && paced[1], "each voice took its own length on the guest clock"}}))
    return;
  next_step(ctx, pc);
}

void step_audren_close(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  u8 before[output_size];
  std::memcpy(before, guest(ctx, output_address), output_size);
  const u32 short_input = request_update(ctx, 63);
  const bool untouched = std::memcmp(before, guest(ctx, output_address), output_size) == 0;
  const bool stopped = ok(send(ctx, renderer, cmif(6))) && u32_of(ctx, 3) == 1;
  bool closed = true;
  for (const u32 h : {event, renderer, work_memory, audren, sm}) closed = call(ctx, svc_close_handle, h) == 0 && closed;
  if (!check(ctx, {{short_input == result_invalid && untouched, "a 63-byte update: 2201, the statuses left as they were"},
                   {stopped, "Stop: state 1"},
                   {closed && call(ctx, svc_set_heap_size, 0, 0) == 0, "every renderer handle closed, the heap given back"}}))
    return;
  say(ctx, "ok audren: PCM16 and ADPCM voices played, statuses as expected");
  next_step(ctx, pc);
}

const GuestFunction steps[] = {step_audren_open, step_audren_first_update, step_audren_voices, step_audren_close};

u32 step_count() { return sizeof steps / sizeof steps[0]; }

}  // namespace

constinit const StepGroup audren_steps = step_group(steps);

}  // namespace sample
