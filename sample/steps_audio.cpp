// Sound as a game makes it: an audout session with three PCM16 buffers of a
// sine, played on the guest clock while the game waits on the buffer event
// and collects the tags; then the hardware Opus decoder on packets the data
// generator made, whose PCM must be libopus's to the byte.
#include <cmath>
#include <cstring>

#include "guest_calls.h"
#include "sample_opus_data.h"

namespace sample {
namespace {

// The heap is cut into three areas: 0x100000 bytes for sound, of which the three buffers fill 3 x
// 38400 = 115200, then the records, then 0x200000 for output.
constexpr u64 heap_size = 0x400000;
constexpr u64 pcm_address = heap_address;             // the three audout buffers
constexpr u64 record_address = heap_address + 0x100000;  // append and packet records
constexpr u64 out_address = heap_address + 0x200000;     // what the services write
constexpr u32 result_invalid = 2201;
constexpr u32 result_bad_packet = 532591;

constexpr u32 buffer_frames = 9600;  // 200 ms each
constexpr u32 buffer_count = 3;
constexpr u64 buffer_tags[buffer_count] = {0xA1, 0xA2, 0xA3};

// Handles passed from step to step: each is set by the step that opens it, and the last step
// closes them all, so the steps depend on their order.
u32 sm, audout, out, hwopus, decoder, buffer_event;

u32 step_count();

// A copy of the reply, since the next request is built over the same TLS page.
struct Answer {
  u64 x0;
  u32 result;
  u32 data[8];
  u32 data_size;
  u32 handle;  // the first copy or move handle
};

// One CMIF request with its arguments and up to one A (input) and one B
// (output) buffer, on the TLS page.
Answer request(GuestContext* ctx, u32 session, u32 command, const void* args = nullptr, u32 args_size = 0,
               guest_ipc::Buffer in = {}, guest_ipc::Buffer output = {}) {
  guest_ipc::Request q;
  q.command = command;
  q.args = args;
  q.args_size = args_size;
  // A buffer whose address and size are both zero counts as absent and gets no descriptor; the
  // defaults rely on this.
  if (in.address || in.size) q.a[q.a_count++] = in;
  if (output.address || output.size) q.b[q.b_count++] = output;
  guest_ipc::build(q, tls(ctx), guest_ipc::message_words);
  Answer a = {};
  a.x0 = call(ctx, svc_send_sync_request, session);
  const guest_ipc::Reply r = guest_ipc::read_reply(tls(ctx), false, false);
  // Without the reply magic the result is set to 0xFFFFFFFF, so a stale or malformed message can't
  // pass for result 0.
  a.result = r.magic == guest_ipc::sfco ? r.result : 0xFFFFFFFF;
  a.data_size = r.data_size < sizeof a.data ? r.data_size : sizeof a.data;
  std::memcpy(a.data, r.data, a.data_size);
  // Callers find a service session or an event in the same field, whichever way the reply hands it
  // over; a copy handle wins over a move handle.
  a.handle = r.copy_count ? r.copy_handles[0] : r.move_count ? r.move_handles[0] : 0;
  return a;
}

// The name goes out as eight zero-padded bytes with no terminator needed: "audout:u" fills all
// eight, and a longer name would overrun the array.
u32 service(GuestContext* ctx, const char* name) {
  char bytes[8] = {};
  std::memcpy(bytes, name, std::strlen(name));
  return request(ctx, sm, 1, bytes, 8).handle;
}

// A 1000 Hz tone at 48000 Hz repeats every 48 frames; frame 12 is the peak, 16384, about half the
// i16 range.
i16 sine_sample(u32 frame) {
  return static_cast<i16>(std::lrint(16384 * std::sin(2 * M_PI * 1000.0 * frame / 48000.0)));
}

void step_audout_open(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  if (!connect_sm(ctx, &sm)) {
    say(ctx, "ok no \"sm:\" port: the audio steps are skipped");
    // This is the group's first step, so a stride for each step in the table moves the pc past the
    // last one, and none runs without its handles.
    ctx->pc = pc + step_stride * step_count();
    return;
  }
  const u64 pid = 0;
  const Answer init = request(ctx, sm, 0, &pid, 8);
  // The heap has to exist before the open request, whose name buffer lies inside it, 0x1000 below
  // out_address.
  const bool heap = call(ctx, svc_set_heap_size, 0, heap_size) == 0 && ctx->x[1] == heap_address;
  audout = service(ctx, "audout:u");
  const u32 parameter[4] = {48000, 2, 0, 0};  // rate, then the channel count's u16 at 4
  const Answer opened =
      request(ctx, audout, 1, parameter, sizeof parameter, {}, {out_address - 0x1000, 0x100, 0});
  out = opened.handle;
  // Ten bytes take in the terminator, so a longer name starting the same way fails.
  const bool named = std::memcmp(guest(ctx, out_address - 0x1000), "DeviceOut", 10) == 0;
  if (!check(ctx, {{init.result == 0 && audout != 0, "audout:u through sm"},
                   {opened.result == 0 && opened.data[0] == 48000 && opened.data[1] == 2 && opened.data[2] == 2 &&
                        opened.data[3] == 1 && out != 0 && named,
                    "OpenAudioOut: 48000 Hz, 2 channels, PCM16, stopped, \"DeviceOut\""},
                   {heap, "a heap for the sound"}}))
    return;
  next_step(ctx, pc);
}

// Each slot is a separate 32-byte record, so a later append leaves the earlier records untouched.
u32 append(GuestContext* ctx, u64 tag, u64 data, u64 size, u32 slot) {
  const u64 record[4] = {0, data, size, size};
  std::memcpy(guest(ctx, record_address + 32 * slot), record, sizeof record);
  return request(ctx, out, 3, &tag, 8, {record_address + 32 * slot, 32, 0}).result;
}

void step_audout_append(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  i16* pcm = reinterpret_cast<i16*>(guest(ctx, pcm_address));
  // The sine runs on across all 28800 frames, so the buffers join without a jump; left and right
  // get the same sample.
  for (u32 f = 0; f < buffer_count * buffer_frames; f++) pcm[2 * f] = pcm[2 * f + 1] = sine_sample(f);
  const u64 bytes = buffer_frames * 4;
  bool all = true;
  for (u32 i = 0; i < buffer_count; i++) all = all && append(ctx, buffer_tags[i], pcm_address + i * bytes, bytes, i) == 0;
  const u32 empty = append(ctx, 0xB0, pcm_address, 0, 3);
  // Starts 0x100 bytes below the end of the guest space, so 38400 bytes run far past it.
  const u32 past = append(ctx, 0xB1, guest_space_end - 0x100, bytes, 4);
  // Asked before Start, while nothing has played: a count of 3 also shows that the two refused
  // records were not queued.
  const Answer queued = request(ctx, out, 9);
  if (!check(ctx, {{all, "three PCM16 buffers appended"},
                   {empty == result_invalid && past == result_invalid,
                    "an empty record and one past the guest space: 2201"},
                   {queued.data[0] == buffer_count, "three buffers queued"}}))
    return;
  next_step(ctx, pc);
}

void step_audout_play(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const Answer started = request(ctx, out, 1);
  const Answer event = request(ctx, out, 4);
  buffer_event = event.handle;
  u64 tags[buffer_count] = {};
  u32 got = 0;
  // A second and a half of sound, with room for a slow machine.
  for (int wait = 0; wait < 500 && got < buffer_count; wait++) {
    // The wait's result is ignored: after a timeout the tags are asked for all the same. 500 waits
    // of 20 ms bound the loop at about ten seconds.
    wait_one(ctx, buffer_event, 20'000'000);
    // Cleared before the tags are fetched: a buffer released in between signals again, whereas
    // clearing afterwards could wipe out that signal.
    call(ctx, svc_clear_event, buffer_event);
    const Answer released = request(ctx, out, 5, nullptr, 0, {}, {out_address, 8 * buffer_count, 0});
    // One reply may carry several tags or none; the bound on got keeps the copy inside the array.
    for (u32 i = 0; i < released.data[0] && got < buffer_count; i++)
      std::memcpy(&tags[got++], guest(ctx, out_address + 8 * i), 8);
  }
  bool in_order = got == buffer_count;
  for (u32 i = 0; i < got; i++) in_order = in_order && tags[i] == buffer_tags[i];
  const Answer played = request(ctx, out, 10);
  u64 frames = 0;
  std::memcpy(&frames, played.data, 8);
  const float hundred = 100.0f;
  request(ctx, out, 12, &hundred, 4);
  const Answer volume = request(ctx, out, 13);
  float v = 0;
  std::memcpy(&v, volume.data, 4);
  if (!check(ctx, {{started.result == 0 && buffer_event != 0, "Start, and the buffer event"},
                   {in_order, "GetReleasedAudioOutBuffer: the three tags in order"},
                   {frames == buffer_count * buffer_frames, "played sample count: every frame of the three"},
                   {v == 16.0f, "SetAudioOutVolume(100) reads back 16"}}))
    return;
  say(ctx, "ok audout: 3 buffers played, tags back in order");
  next_step(ctx, pc);
}

// Swaps unconditionally, which gives big-endian bytes on a little-endian host: 0x78 becomes
// 0x78000000.
u32 be32(u32 v) { return __builtin_bswap32(v); }

// Each record is an 8-byte header, the big-endian packet length and a zero word, followed by the
// packet. An Opus decoder carries state between packets, so they go through one decoder in order.
void step_hwopus(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  hwopus = service(ctx, "hwopus");
  const u32 format[2] = {48000, opus::channels};
  const Answer size = request(ctx, hwopus, 1, format, 8);
  const Answer opened = request(ctx, hwopus, 0, format, 8);
  decoder = opened.handle;
  u32 decoded = 0;
  u64 at = 0;
  for (u32 p = 0; p < opus::packet_count; p++) {
    const u32 length = opus::packet_sizes[p];
    const u32 header[2] = {be32(length), 0};
    std::memcpy(guest(ctx, record_address), header, 8);
    std::memcpy(guest(ctx, record_address + 8), opus::packet_bytes + at, length);
    at += length;
    const u64 pcm_bytes = opus::frame_size * opus::channels * 2;
    const Answer a = request(ctx, decoder, 0, nullptr, 0, {record_address, length + 8, 0}, {out_address, 0x10000, 0});
    const bool same = std::memcmp(guest(ctx, out_address), opus::decoded + p * opus::frame_size * opus::channels,
                                  pcm_bytes) == 0;
    // The first reply word must count the header too: a 120-byte packet uses up 128 bytes.
    if (a.result == 0 && a.data[0] == length + 8 && a.data[1] == opus::frame_size && same) decoded++;
  }
  // Just the header is rewritten, to claim one byte more than the buffer holds behind it.
  const u32 overlong[2] = {be32(opus::packet_sizes[0] + 1), 0};
  std::memcpy(guest(ctx, record_address), overlong, 8);
  const Answer refused =
      request(ctx, decoder, 0, nullptr, 0, {record_address, opus::packet_sizes[0] + 8, 0}, {out_address, 0x10000, 0});
  bool closed = true;
  // The call stands left of &&, so a failed close doesn't stop the remaining handles from being
  // closed.
  for (const u32 h : {decoder, hwopus, buffer_event, out, audout, sm}) closed = call(ctx, svc_close_handle, h) == 0 && closed;
  // The heap is released inside this list, after the last read of guest memory, and only if every
  // handle closed.
  if (!check(ctx, {{size.data[0] == 0x10000 && opened.result == 0 && decoder != 0,
                    "hwopus: work buffer size 0x10000, a decoder for 48000 Hz stereo"},
                   {decoded == opus::packet_count, "every packet decoded to libopus's own PCM"},
                   {refused.result == result_bad_packet, "a packet longer than its record: 532591"},
                   {closed && call(ctx, svc_set_heap_size, 0, 0) == 0, "every audio handle closed, the heap given back"}}))
    return;
  say(ctx, "ok hwopus: %d packets decoded as libopus does", static_cast<int>(decoded));
  next_step(ctx, pc);
}

// Table order is running order, and step_count follows the table's size, so the skip in the first
// step adjusts when a step is added.
const GuestFunction steps[] = {step_audout_open, step_audout_append, step_audout_play, step_hwopus};

u32 step_count() { return sizeof steps / sizeof steps[0]; }

}  // namespace

constinit const StepGroup audio_steps = step_group(steps);

}  // namespace sample
