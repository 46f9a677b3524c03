// The system services as a game asks them at boot: the language, region and
// firmware; the user, its profile and picture; the clocks, the calendar and
// the "time" memory; the performance mode; the shared fonts, mapped and
// checked; and a log packet, random bytes and the network. Each answer is
// checked here and logged with its values.
#include <cstdio>
#include <cstring>

#include "guest_ipc.h"
#include "steps.h"

namespace sample {
namespace {

// Runs seven guest steps in the order of the table near the end, each asking one area of the
// system and moving on through next_step once its checks hold. Requests go through ask, which
// builds a message in the guest's thread-local area, sends it and copies the reply into an Answer;
// open and object turn answers into session handles. step_connect must come first, since it sets
// the session and the heap that the later steps use, and step_small_services gives both back. The
// steps reuse the same heap addresses, so what one leaves there does not outlast the next.
constexpr u32 not_found = 0xF201;

// Buffers in the heap, and the two shared memories' places.
constexpr u64 heap = 0x100000000;
// The steps use only the first 0xA00 bytes; the system call takes heap sizes in multiples of 2
// MiB.
constexpr u64 heap_size = 0x200000;
constexpr u64 time_memory = 0x500000000;
// Passed to both the map and the unmap call, which must name the same range.
constexpr u64 time_memory_size = 0x1000;
constexpr u64 font_memory = 0x501000000;
constexpr u64 font_memory_size = 0x1100000;

// The shared-font format, as the game's own font code knows it.
constexpr u32 font_magic = 0x36F81A1E, font_key = 0x49621806;

// Kept across steps, because each step is a separate call with no locals in common. open sends
// every lookup through it.
u32 sm = 0;
// Goes up with each request, so a reply can be matched to the request that asked for it.
u32 next_token = 0x7000;

struct Buffer {
  char kind;  // 'A' in, 'B' out
  u64 address;
  u64 size;
};

// What a reply carried, kept past the next request.
struct Answer {
  u64 x0;
  u32 result;
  // Longer reply data is cut to this size by ask; the furthest read here is the profile's, which
  // ends at byte 56.
  u8 data[128];
  u32 data_size;
  u32 copy_handle;  // the first of each, or 0
  u32 move_handle;
  bool ok() const { return x0 == 0 && result == 0; }
  // Gives zero when the value would reach past the data received: at<u32>(4) on a 4-byte reply
  // needs 8 bytes and so yields 0. Callers can thus read first and check ok() later. The copy also
  // allows offsets that are not aligned for T.
  template <typename T>
  T at(u32 offset) const {
    T v{};
    if (offset + sizeof v <= data_size) std::memcpy(&v, data + offset, sizeof v);
    return v;
  }
};

// The message area serves for both request and reply and the next request overwrites it, so
// everything needed is copied out before returning. The arguments and buffers only have to live
// until then.
Answer ask(GuestContext* ctx, u32 handle, u32 command, const void* args = nullptr, u32 args_size = 0,
           std::initializer_list<Buffer> buffers = {}) {
  guest_ipc::Request q;
  q.command = command;
  q.token = next_token++;
  q.args = args;
  q.args_size = args_size;
  for (const Buffer& b : buffers) {
    // Buffers of one kind keep their order in the list, which matters to commands that take
    // several, such as the three font tables.
    if (b.kind == 'A')
      q.a[q.a_count++] = {b.address, b.size, 0};
    else
      q.b[q.b_count++] = {b.address, b.size, 0};
  }
  u32* message = reinterpret_cast<u32*>(guest(ctx, ctx->tpidrro_el0));
  Answer a = {};
  if (!guest_ipc::build(q, message, guest_ipc::message_words)) return a;
  a.x0 = call(ctx, svc_send_sync_request, handle);
  const guest_ipc::Reply r = guest_ipc::read_reply(message, false, false);
  // A reply without the expected magic or token gets a result of all ones, so ok() is false even
  // when the system call itself returned 0.
  a.result = r.magic == guest_ipc::sfco && r.token == q.token ? r.result : 0xFFFFFFFF;
  a.data_size = r.data_size < sizeof a.data ? r.data_size : sizeof a.data;
  std::memcpy(a.data, r.data, a.data_size);
  a.copy_handle = r.copy_count ? r.copy_handles[0] : 0;
  a.move_handle = r.move_count ? r.move_handles[0] : 0;
  return a;
}
Answer ask_u32(GuestContext* ctx, u32 handle, u32 command, u32 arg) { return ask(ctx, handle, command, &arg, 4); }

// A session on the named service, or 0.
u32 open(GuestContext* ctx, const char* name) {
  // The name travels as eight bytes padded with zeros, without a terminator of its own, so it may
  // have at most eight characters; "set:sys" has seven.
  char bytes[8] = {};
  std::memcpy(bytes, name, std::strlen(name));
  return ask(ctx, sm, 1, bytes, 8).move_handle;
}
// The interface a command answers, or 0.
u32 object(GuestContext* ctx, u32 handle, u32 command, const void* args = nullptr, u32 args_size = 0) {
  const Answer a = ask(ctx, handle, command, args, args_size);
  return a.ok() ? a.move_handle : 0;
}
// Zeros are skipped, so callers can list handles that were never obtained. Handles close in list
// order, and the callers put an object before the service it came from.
void close_all(GuestContext* ctx, std::initializer_list<u32> handles) {
  for (const u32 h : handles)
    if (h) call(ctx, svc_close_handle, h);
}

// Each byte is widened before its shift, so a high first byte doesn't shift into an int's sign
// bit. Bytes 00 00 10 00 give 0x1000.
u32 be32(const u8* p) { return u32{p[0]} << 24 | u32{p[1]} << 16 | u32{p[2]} << 8 | p[3]; }
u64 read64(GuestContext* ctx, u64 address) {
  u64 v;
  std::memcpy(&v, guest(ctx, address), 8);
  return v;
}

// Declared ahead because step_connect needs the count while the table it is taken from needs
// step_connect.
u32 step_count();

void step_connect(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  // The system call takes a guest address, so the name has to be placed in guest memory first.
  std::memcpy(guest(ctx, tls_text(ctx)), "sm:\0\0\0\0\0", 8);
  if (call(ctx, svc_connect_to_named_port, 0, tls_text(ctx)) == not_found) {
    say(ctx, "ok no \"sm:\" port: the service steps are skipped");
    // Counting from this step's own pc lands just past the group only because this step is the
    // first in the table.
    ctx->pc = pc + step_stride * step_count();
    return;
  }
  // Taken before the next system call, which returns its own value in x1.
  sm = static_cast<u32>(ctx->x[1]);
  const bool initialised = ask(ctx, sm, 0).ok();
  // The address is compared as well as the result, since later steps use the constant and not the
  // address returned.
  const bool heap_set = call(ctx, svc_set_heap_size, 0, heap_size) == 0 && ctx->x[1] == heap;
  if (!check(ctx, {{initialised && heap_set, "services: sm initialised, a heap for the buffers"}})) return;
  next_step(ctx, pc);
}

void step_settings(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 set = open(ctx, "set"), sys = open(ctx, "set:sys");
  const Answer language = ask(ctx, set, 0);
  const Answer region = ask(ctx, set, 4);
  // Filled with a non-zero pattern, so that the zero version byte and the text's end must come
  // from the service and not from untouched memory.
  std::memset(guest(ctx, heap), 0xCD, 0x100);
  const Answer firmware = ask(ctx, sys, 3, nullptr, 0, {{'B', heap, 0x100}});
  const u8* record = guest(ctx, heap);
  char code[9] = {};
  const u64 code_word = language.at<u64>(0);
  // The word's eight bytes are the characters themselves, and the ninth byte of code stays zero to
  // end the string. A failed request leaves code empty, which matches neither language.
  std::memcpy(code, &code_word, 8);
  // The run command's default language and the end-to-end run's French.
  const bool known = std::strcmp(code, "en-US") == 0 || std::strcmp(code, "fr") == 0;
  const bool record_ok = firmware.ok() && record[0] == 12 && record[1] == 1 && record[2] == 0 &&
                         std::strcmp(reinterpret_cast<const char*>(record + 0x68), "12.1.0") == 0;
  close_all(ctx, {set, sys});
  if (!check(ctx, {{language.ok() && known, "set: a language code"},
                   {region.ok() && region.at<u32>(0) == 1, "set: region 1"},
                   {record_ok, "set:sys: firmware 12.1.0"}}))
    return;
  say(ctx, "ok set: language %s, region %u, firmware %s", code, region.at<u32>(0),
      reinterpret_cast<const char*>(record + 0x68));
  next_step(ctx, pc);
}

void step_account(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 acc = open(ctx, "acc:u0");
  const Answer count = ask(ctx, acc, 0);
  // Room for eight 16-byte user ids; the first is the one used below.
  const Answer list = ask(ctx, acc, 2, nullptr, 0, {{'B', heap, 0x80}});
  u8 user[16];
  std::memcpy(user, guest(ctx, heap), 16);
  const u32 profile = object(ctx, acc, 5, user, 16);
  const Answer base = ask(ctx, profile, 0, nullptr, 0, {{'B', heap + 0x100, 0x80}});
  const Answer size = ask(ctx, profile, 10);
  // Cleared so that the end marker found later can't be left over from an earlier use of the heap.
  std::memset(guest(ctx, heap + 0x200), 0, 0x800);
  const Answer image = ask(ctx, profile, 11, nullptr, 0, {{'B', heap + 0x200, 0x800}});
  const u32 bytes = image.at<u32>(0);
  const u8* jpeg = guest(ctx, heap + 0x200);
  char name[33] = {};
  // The name is the 32 bytes from offset 24, ending at 56. A shorter reply copies nothing, and the
  // empty name then fails the check.
  std::memcpy(name, base.data + 24, base.data_size >= 56 ? 32 : 0);
  const bool same_user = base.data_size >= 56 && std::memcmp(base.data, user, 16) == 0;
  close_all(ctx, {profile, acc});
  // The order of the tests matters: bytes > 4 comes before jpeg[bytes - 2], whose index would wrap
  // round for a size of 0.
  if (!check(ctx, {{count.ok() && count.at<u32>(0) == 1 && list.ok(), "acc: one user, listed"},
                   {profile != 0 && base.ok() && same_user && name[0], "acc: its profile"},
                   {size.ok() && image.ok() && bytes == size.at<u32>(0) && bytes > 4 && jpeg[0] == 0xFF &&
                        jpeg[1] == 0xD8 && jpeg[bytes - 2] == 0xFF && jpeg[bytes - 1] == 0xD9,
                    "acc: the picture is a whole JPEG"}}))
    return;
  say(ctx, "ok acc: user \"%s\", picture %u bytes (FF D8 .. FF D9)", name, bytes);
  next_step(ctx, pc);
}

void step_time(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 time = open(ctx, "time:u");
  const u32 clock = object(ctx, time, 0);
  const u32 zone = object(ctx, time, 3);
  const Answer current = ask(ctx, clock, 0);
  const u64 now = current.at<u64>(0);
  const Answer calendar = ask(ctx, zone, 101, &now, 8);
  u8 date[8];
  std::memcpy(date, calendar.data, 8);
  // The reply holds the 8-byte date, then further calendar fields; the signed offset is at byte
  // 28.
  const i32 offset = calendar.at<i32>(8 + 20);
  // The date goes back through the same zone and has to give the very second it came from; the
  // buffer has room for one time.
  const Answer back = ask(ctx, zone, 202, date, 8, {{'B', heap, 8}});
  const bool round_trip = back.ok() && read64(ctx, heap) == now;

  // Two snapshots and the span between them: whole seconds of the steady clock.
  const u8 type = 0;
  const Answer first = ask(ctx, time, 400, &type, 1, {{'B', heap + 0x100, 208}});
  const Answer second = ask(ctx, time, 400, &type, 1, {{'B', heap + 0x200, 208}});
  // The earlier snapshot goes first, so the span counts forward. As ns is unsigned, a negative
  // span would become huge and fail the upper limit; 0 and 1,000,000,000 pass, 500,000,000 does
  // not.
  const Answer span = ask(ctx, time, 501, nullptr, 0, {{'A', heap + 0x100, 208}, {'A', heap + 0x200, 208}});
  const u64 ns = span.at<u64>(0);

  // The "time" memory: its clock is the context's offset plus the seconds since start-up.
  const Answer memory = ask(ctx, time, 20);
  const bool mapped = memory.ok() && memory.copy_handle &&
                      call(ctx, svc_map_shared_memory, memory.copy_handle, time_memory, time_memory_size, 1) == 0;
  // The tick runs at 19,200,000 per second, so an offset of 1,700,000,000 with 96,000,000 ticks
  // gives 1,700,000,005. The read has to come before the unmap below.
  const i64 memory_time = mapped ? static_cast<i64>(read64(ctx, time_memory + 0x40)) +
                                       static_cast<i64>(ctx->services->system_tick() / 19'200'000)
                                 : 0;
  // Signed, because rounding to seconds can put either clock ahead; the margin also covers the
  // requests made since now was read.
  const i64 apart = memory_time - static_cast<i64>(now);
  // Unmapping names the handle, so it comes before the handle is closed.
  if (mapped) call(ctx, svc_unmap_shared_memory, memory.copy_handle, time_memory, time_memory_size);
  close_all(ctx, {memory.copy_handle, zone, clock, time});
  // The year is stored low byte first: E8 07 gives 0x07E8, 2024.
  const u16 year = static_cast<u16>(date[0] | date[1] << 8);
  if (!check(ctx, {{current.ok() && now > 1600000000, "time: GetCurrentTime"},
                   {calendar.ok() && round_trip, "time: the calendar and back"},
                   {first.ok() && second.ok() && span.ok() && ns % 1'000'000'000 == 0 && ns <= 1'000'000'000,
                    "time: a snapshot span"},
                   {mapped && apart >= -2 && apart <= 2, "time: the time memory's clock within 2 s"}}))
    return;
  say(ctx, "time %llu offset %d %04u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned long long>(now), offset, year,
      date[2], date[3], date[4], date[5], date[6]);
  next_step(ctx, pc);
}

void step_performance(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 apm = open(ctx, "apm");
  const Answer mode = ask(ctx, apm, 1);
  const u32 session = object(ctx, apm, 0);
  // The session is asked about the mode just reported, so the expected configuration has to hold
  // for both modes.
  const Answer configuration = ask_u32(ctx, session, 1, mode.at<u32>(0));
  close_all(ctx, {session, apm});
  const u32 m = mode.at<u32>(0);
  if (!check(ctx, {{mode.ok() && m <= 1, "apm: a performance mode"},
                   {configuration.ok() && configuration.at<u32>(0) == 0x20003, "apm: its configuration 0x20003"}}))
    return;
  say(ctx, "ok apm: performance mode %u (%s)", m, m ? "docked" : "handheld");
  next_step(ctx, pc);
}

void step_fonts(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u32 pl = open(ctx, "pl:u");
  const Answer memory = ask(ctx, pl, 4);
  const bool mapped = memory.ok() && memory.copy_handle &&
                      call(ctx, svc_map_shared_memory, memory.copy_handle, font_memory, font_memory_size, 1) == 0;
  const u64 language = 0;
  // Each table is six 32-bit values, 24 bytes, and the tables start 0x20 apart so they don't
  // overlap.
  const Answer order = ask(ctx, pl, 5, &language, 8, {{'B', heap, 24}, {'B', heap + 0x20, 24}, {'B', heap + 0x40, 24}});
  u32 types[6], offsets[6], sizes[6];
  std::memcpy(types, guest(ctx, heap), 24);
  std::memcpy(offsets, guest(ctx, heap + 0x20), 24);
  std::memcpy(sizes, guest(ctx, heap + 0x40), 24);
  // Without a mapping the loop doesn't run, so headers and truetype start from mapped and can't
  // pass untested.
  bool headers = mapped, truetype = mapped, in_order = true;
  for (u32 i = 0; i < 6 && mapped; i++) {
    in_order = in_order && types[i] == i;
    const u8* at = guest(ctx, font_memory + offsets[i]);
    // The eight bytes before a font hold two big-endian words: the magic XOR the key, 0x7F9A0218,
    // and the size XOR the key, so a size of 0x1000 is stored as 0x49620806. The offset is tested
    // first because these words lie before it, and the sum is taken in 64 bits so that it can't
    // wrap.
    headers = headers && offsets[i] >= 8 && sizes[i] > 0 && offsets[i] + u64{sizes[i]} <= font_memory_size &&
              be32(at - 8) == (font_magic ^ font_key) && (be32(at - 4) ^ font_key) == sizes[i];
    truetype = truetype && at[0] == 0x00 && at[1] == 0x01 && at[2] == 0x00 && at[3] == 0x00;
  }
  // Only after the loop, which reads the fonts through this mapping.
  if (mapped) call(ctx, svc_unmap_shared_memory, memory.copy_handle, font_memory, font_memory_size);
  close_all(ctx, {memory.copy_handle, pl});
  if (!check(ctx, {{mapped, "pl: the font memory mapped"},
                   {order.ok() && order.at<u8>(0) == 1 && order.at<u32>(4) == 6 && in_order, "pl: six fonts in order"},
                   {headers, "pl: each font's header"},
                   {truetype, "pl: 00 01 00 00 at each offset"}}))
    return;
  say(ctx, "ok pl: standard font %u bytes at 0x%x, the others %u bytes at 0x%x", sizes[0], offsets[0], sizes[1],
      offsets[1]);
  next_step(ctx, pc);
}

void step_small_services(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  // lm: a packet of one text field after its 24-byte header.
  const char text[] = "the sample game logs through lm";
  u8* packet = guest(ctx, heap);
  std::memset(packet, 0, 24);
  packet[24] = 2;
  // The length is a single byte and leaves out the terminating zero: 31 here, for a packet of 24 +
  // 2 + 31 = 57 bytes.
  packet[25] = sizeof text - 1;
  std::memcpy(packet + 26, text, sizeof text - 1);
  const u32 lm = open(ctx, "lm");
  const u32 logger = object(ctx, lm, 0);
  const Answer logged = ask(ctx, logger, 0, nullptr, 0, {{'A', heap, 26 + sizeof text - 1}});

  const u32 csrng = open(ctx, "csrng");
  std::memset(guest(ctx, heap + 0x100), 0, 16);
  const Answer random = ask(ctx, csrng, 0, nullptr, 0, {{'B', heap + 0x100, 16}});
  const u8* bytes = guest(ctx, heap + 0x100);
  u32 distinct = 0;
  // Counts the bytes that differ from the first. A buffer left at its zeros gives 0 and fails,
  // while 16 equal random bytes are too unlikely to matter.
  for (u32 i = 1; i < 16; i++) distinct += bytes[i] != bytes[0];

  const u32 nifm = open(ctx, "nifm:u");
  const u32 general = object(ctx, nifm, 5);
  const u32 request = object(ctx, general, 4);
  const Answer state = ask(ctx, request, 0);
  const Answer result = ask(ctx, request, 1);
  const Answer profile = ask(ctx, general, 5);
  close_all(ctx, {request, general, nifm, csrng, logger, lm});
  // For nifm the error is the expected answer, so the result codes are compared directly and ok()
  // is not used.
  if (!check(ctx, {{logger && logged.ok(), "lm: a log packet"},
                   {random.ok() && distinct > 0, "csrng: 16 random bytes"},
                   {request && state.at<u32>(0) == 1 && result.result == 0x2586E && profile.result == 0x2586E,
                    "nifm: no connection (0x2586e)"}}))
    return;
#ifdef SAMPLE_FATAL
  // The game gives up through fatal:u: the runtime ends it.
  const u32 fatal = open(ctx, "fatal:u");
  const u64 code[2] = {0x1234, 0};
  ask(ctx, fatal, 1, code, 16);
  // Getting here already means that the request came back, so the check is false outright.
  check(ctx, {{false, "fatal:u returned"}});
  return;
#endif
  // No buffer is used past this point, and sm closes last because open depends on it.
  call(ctx, svc_set_heap_size, 0, 0);
  close_all(ctx, {sm});
  next_step(ctx, pc);
}

// The order is the order of running: step_connect has to stay first and the step that releases the
// heap and sm last.
const GuestFunction steps[] = {step_connect, step_settings, step_account,       step_time,
                               step_performance, step_fonts, step_small_services};

u32 step_count() { return sizeof steps / sizeof steps[0]; }

}  // namespace

constinit const StepGroup service_steps = step_group(steps);

}  // namespace sample
